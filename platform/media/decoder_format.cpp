#include "decoder.h"
// Placeholder.
void negotiate_raw_audio(RawAudioFormat const& native, RawAudioFormat& format) { format = native; }
