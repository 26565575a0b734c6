/*
 * Scales raw audio samples in place by one amplitude. The constructor turns the format and
 * amplitude into a fixed-point factor, a float factor and two flags, and Scale then uses these to
 * pick the loop for the sample type, byte order and saturation. Scale changes no member, so one
 * scaler can serve buffer after buffer.
 */
#include "sample_volume.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Integer samples are scaled in fixed point, which keeps every bit of a
// 32-bit sample (a float has 24) and rounds the same on every machine.
constexpr int FIXED_BITS = 24;

uint16_t swap_bytes(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }

// Signed integer samples of type S, whose bytes travel as U. The byte order
// and the saturation of floats are template arguments, so that the loops
// test nothing but their samples.
template <typename S, typename U, bool swapped>
void scale_integers(uint8_t* data, size_t count, int64_t fixed)
{
    constexpr int64_t low = std::numeric_limits<S>::min();
    constexpr int64_t high = std::numeric_limits<S>::max();
    for (size_t i = 0; i < count; ++i) {
        U bits;
        // Copying through memcpy lets `data` have any alignment.
        memcpy(&bits, data + i * sizeof bits, sizeof bits);
        if constexpr (swapped)
            bits = swap_bytes(bits);
        // Adding half a unit before the shift rounds to nearest, with ties going up: at amplitude
        // 0.125 a sample of 100 (12.5) becomes 13 and -100 becomes -12. For 32-bit samples the
        // product fits int64_t while the amplitude is below 256.
        int64_t const scaled = (int64_t(S(bits)) * fixed + (int64_t(1) << (FIXED_BITS - 1))) >> FIXED_BITS;
        // Clamping must come before the narrowing: 30000 at amplitude 2 is 60000, held at 32767,
        // where the bare cast would wrap to -5536.
        bits = U(S(std::clamp(scaled, low, high)));
        if constexpr (swapped)
            bits = swap_bytes(bits);
        memcpy(data + i * sizeof bits, &bits, sizeof bits);
    }
}

void scale_unsigned_bytes(uint8_t* data, size_t count, int64_t fixed)
{
    for (size_t i = 0; i < count; ++i) {
        // Silence is 128 here, so the distance from 128 is what gets scaled: at 0.125, 192 is 64
        // above and becomes 136.
        int64_t const scaled = ((int64_t(data[i]) - 128) * fixed + (int64_t(1) << (FIXED_BITS - 1))) >> FIXED_BITS;
        data[i] = uint8_t(std::clamp<int64_t>(scaled, -128, 127) + 128);
    }
}

template <bool swapped, bool saturates>
void scale_floats(uint8_t* data, size_t count, float amplitude)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        memcpy(&bits, data + i * sizeof bits, sizeof bits);
        // The swap works on the integer bits; they are a meaningful float only in host order.
        if constexpr (swapped)
            bits = swap_bytes(bits);
        float sample;
        memcpy(&sample, &bits, sizeof sample);
        sample *= amplitude;
        if constexpr (saturates)
            sample = std::clamp(sample, -1.0f, 1.0f);
        memcpy(&bits, &sample, sizeof bits);
        if constexpr (swapped)
            bits = swap_bytes(bits);
        memcpy(data + i * sizeof bits, &bits, sizeof bits);
    }
}

} // namespace

// A byte order of 0 counts as the host's. Amplitude 0.125 gives m_fixed 2097152, an eighth of
// 2^24.
SampleScaler::SampleScaler(RawAudioFormat const& format, double amplitude)
    : m_format(format.format)
    , m_swapped(format.byte_order != 0 && format.byte_order != AUDIO_HOST_ENDIAN)
    , m_fixed(std::llround(amplitude * double(int64_t(1) << FIXED_BITS)))
    , m_float(float(amplitude))
    , m_saturates(amplitude > 1)
{
}

// The divisions below drop a trailing partial sample, which stays as it was.
void SampleScaler::Scale(void* data, size_t bytes) const
{
    auto* const samples = static_cast<uint8_t*>(data);
    switch (m_format) {
    case AUDIO_UCHAR:
        scale_unsigned_bytes(samples, bytes, m_fixed);
        break;
    case AUDIO_SHORT:
        (m_swapped ? scale_integers<int16_t, uint16_t, true>
                   : scale_integers<int16_t, uint16_t, false>)(samples, bytes / 2, m_fixed);
        break;
    case AUDIO_INT:
        (m_swapped ? scale_integers<int32_t, uint32_t, true>
                   : scale_integers<int32_t, uint32_t, false>)(samples, bytes / 4, m_fixed);
        break;
    case AUDIO_FLOAT:
        if (m_swapped)
            (m_saturates ? scale_floats<true, true> : scale_floats<true, false>)(samples, bytes / 4, m_float);
        else
            (m_saturates ? scale_floats<false, true> : scale_floats<false, false>)(samples, bytes / 4, m_float);
        break;
    // Samples of a format not listed above are left untouched.
    default:
        break;
    }
}
