// The format checks every output backend shares, in a file of their own so
// that the ALSA module links them without the list of backends.
#include "output_backends.h"

bool OutputBackend::Accepts(OutputEntry const&, RawAudioFormat const& format) const
{
    return raw_audio_in_range(format, 1, 768000, 64);
}

bool raw_audio_in_range(RawAudioFormat const& format, float min_rate, float max_rate, uint32_t max_channels)
{
    if (format.frame_rate != 0 && (format.frame_rate < min_rate || format.frame_rate > max_rate))
        return false;
    if (format.channel_count > max_channels)
        return false;
    switch (format.format) {
    case AUDIO_FORMAT_WILDCARD:
    case AUDIO_UCHAR:
    case AUDIO_SHORT:
    case AUDIO_INT:
    case AUDIO_FLOAT:
        return true;
    default:
        return false;
    }
}

bool raw_audio_playable(RawAudioFormat const& format)
{
    return format.frame_rate != 0 && format.channel_count != 0 && format.format != AUDIO_FORMAT_WILDCARD
        && raw_audio_in_range(format, 1000, 384000, 32);
}
