// The only list of output backends, in probe order, and what every backend
// shares.
#include "output_backends.h"

namespace {

using BackendFactory = std::unique_ptr<OutputBackend> (*)();

// Live backends first: the roster asks the sound server before ALSA.
BackendFactory const kBackends[] = { make_pulse_backend, make_alsa_backend };

} // namespace

std::vector<std::unique_ptr<OutputBackend>> make_output_backends()
{
    std::vector<std::unique_ptr<OutputBackend>> backends;
    for (BackendFactory make : kBackends) {
        // A factory that returns null is skipped, so the list holds no null entries and keeps the
        // order of kBackends.
        if (auto backend = make())
            backends.push_back(std::move(backend));
    }
    return backends;
}

// The default for a backend that does not override it; the output entry plays no part in the
// answer.
bool OutputBackend::Accepts(OutputEntry const&, RawAudioFormat const& format) const
{
    return raw_audio_in_range(format, 1, 768000, 64);
}

bool raw_audio_in_range(RawAudioFormat const& format, float min_rate, float max_rate, uint32_t max_channels)
{
    // Both bounds are inclusive. A rate of 0 is a wildcard and must skip the test, or min_rate
    // would reject it.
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
    // Wildcards are refused first because the range check lets them through: 44100 Hz stereo
    // AUDIO_SHORT passes, the same with rate 0 does not.
    return format.frame_rate != 0 && format.channel_count != 0 && format.format != AUDIO_FORMAT_WILDCARD
        && raw_audio_in_range(format, 1000, 384000, 32);
}
