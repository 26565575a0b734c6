// What every output backend shares, in a file of its own so that the ALSA
// module links it without the list of backends.
#include "output_backend.h"

bool OutputBackend::Accepts(OutputEntry const& output, RawAudioFormat const& format) const
{
    return raw_audio_playable(format, Range(output));
}

AudioRange OutputBackend::Range(OutputEntry const&) const
{
    return AUDIO_RANGE;
}

Status check_output_format(RawAudioFormat const& format, AudioRange const& range)
{
    if (format.channel_count > range.max_channels)
        return STATUS_TOO_MANY_CHANNELS;
    if (format.frame_rate != 0 && !(format.frame_rate >= range.min_rate && format.frame_rate <= range.max_rate))
        return STATUS_RATE_NOT_SUPPORTED;
    return raw_audio_playable(format, range) ? STATUS_OK : STATUS_BAD_FORMAT;
}
