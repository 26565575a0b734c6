// What every output backend shares, in a file of its own so that the ALSA
// module links it without the list of backends.
#include "output_backend.h"
#include "../sample_formats.h"

bool OutputBackend::Accepts(OutputEntry const&, RawAudioFormat const& format) const
{
    return raw_audio_playable(format);
}
