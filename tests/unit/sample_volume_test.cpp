// Samples in the other byte order than the host's are scaled as those in its
// own are (the end-to-end tests check the host's order sample by sample).
#include "platform/media/sample_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

RawAudioFormat format_of(uint32_t code, uint32_t byte_order)
{
    RawAudioFormat format;
    format.format = code;
    format.channel_count = 2;
    format.frame_rate = 48000;
    format.byte_order = byte_order;
    return format;
}

// Each sample of `bytes` with its bytes reversed, `size` bytes a sample.
std::vector<uint8_t> swapped(std::vector<uint8_t> bytes, size_t size)
{
    // Works in place on the by-value copy, so the caller's samples stay as they were. With size 4,
    // bytes 0 and 3 trade places, then 1 and 2; swapping twice restores the input.
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        for (size_t i = 0; i < size / 2; ++i)
            std::swap(bytes[at + i], bytes[at + size - 1 - i]);
    }
    return bytes;
}

// Copies the samples as they lie in memory, hence in the host's byte order.
std::vector<uint8_t> bytes_of(void const* data, size_t size)
{
    auto const* p = static_cast<uint8_t const*>(data);
    return std::vector<uint8_t>(p, p + size);
}

TEST(SampleScaler, TheOtherByteOrderScalesAsTheHostsOwn)
{
    uint32_t const other = AUDIO_HOST_ENDIAN == AUDIO_LITTLE_ENDIAN ? AUDIO_BIG_ENDIAN : AUDIO_LITTLE_ENDIAN;
    // Zero, the smallest steps and both extremes of the range. At 3.375, 12345 becomes about
    // 41664, past the 16-bit maximum of 32767, so out-of-range results are compared too.
    int16_t const shorts[] = { 0, 1, -1, 12345, -32768, 32767, 20000, -20000 };
    int32_t const ints[] = { 0, 1, -1, 123456789, INT32_MIN, INT32_MAX, 1 << 30, -(1 << 30) };
    float const floats[] = { 0.0f, 0.25f, -0.25f, 0.9f, -0.9f, 1.0f, -1.0f, 0.5f };
    struct {
        char const* what;
        uint32_t code;
        std::vector<uint8_t> samples;
        size_t size;
    } const cases[] = {
        { "16-bit", AUDIO_SHORT, bytes_of(shorts, sizeof shorts), 2 },
        { "32-bit", AUDIO_INT, bytes_of(ints, sizeof ints), 4 },
        { "float", AUDIO_FLOAT, bytes_of(floats, sizeof floats), 4 },
    };
    for (auto const& c : cases) {
        // One factor that attenuates and one that amplifies.
        for (double amplitude : { 0.064, 3.375 }) {
            SCOPED_TRACE(testing::Message() << c.what << " at " << amplitude);
            std::vector<uint8_t> host = c.samples;
            SampleScaler(format_of(c.code, AUDIO_HOST_ENDIAN), amplitude).Scale(host.data(), host.size());
            // Without this, a scaler that left both buffers untouched would pass the comparison
            // below.
            ASSERT_NE(host, c.samples);
            std::vector<uint8_t> away = swapped(c.samples, c.size);
            SampleScaler(format_of(c.code, other), amplitude).Scale(away.data(), away.size());
            // Swapped back to the host's order, the result must match byte for byte, with no
            // tolerance for rounding.
            EXPECT_EQ(swapped(away, c.size), host);
        }
    }
}

} // namespace
