// Scaling samples by a volume, for outputs that have no volume of their own
// (an ALSA PCM). Free of every audio library's headers.
#pragma once

#include "media_defs.h"

#include <cstddef>
#include <cstdint>

// The amplitude of a volume as mixers show it (1 for 100%): the sound
// server's scale, where 50% is an eighth of the amplitude (-18 dB).
inline double volume_amplitude(double volume) { return volume * volume * volume; }

// Multiplies samples by one amplitude, in every sample format the platform
// has and either byte order. A result beyond the format's range saturates
// at its end (floating-point samples at -1 and 1 once the amplitude is above
// 1). An amplitude of exactly 1 is never given one: the caller leaves the
// samples alone.
class SampleScaler {
public:
    SampleScaler() = default;
    SampleScaler(RawAudioFormat const& format, double amplitude);

    // Any thread. Scales the whole samples of `bytes` bytes at `data` in place.
    void Scale(void* data, size_t bytes) const;

private:
    uint32_t m_format = 0;
    bool m_swapped = false;   // the samples are in the other byte order than the host's
    int64_t m_fixed = 0;      // the amplitude for integer samples, in units of 2^-FIXED_BITS
    float m_float = 1;        // for floating-point samples
    bool m_saturates = false; // floating-point samples are held within [-1, 1]
};
