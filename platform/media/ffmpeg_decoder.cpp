#include "decoder.h"
// Placeholder.
extern "C" Status sonvey_ffmpeg_open(char const*, std::unique_ptr<DecodedFile>&) { return STATUS_UNSUPPORTED_FILE; }
