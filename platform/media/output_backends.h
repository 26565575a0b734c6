// The registry of output backends.
#pragma once

#include "output_backend.h"

// Every backend this build has, in probe order.
std::vector<std::unique_ptr<OutputBackend>> make_output_backends();

// Whether the set fields of `format` lie in the given ranges and its sample
// format is one the platform knows (wildcards pass).
bool raw_audio_in_range(RawAudioFormat const& format, float min_rate, float max_rate, uint32_t max_channels);

// Whether some output of the platform can play `format`: a known sample
// format, 1 to 32 channels and 1 kHz to 384 kHz, what both the sound server
// and ALSA's plug layer take.
bool raw_audio_playable(RawAudioFormat const& format);
