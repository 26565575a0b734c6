// The channel orders shared by the decoders and the outputs, and the reorder
// that applies them, in place and into a buffer of its own, for every sample
// size and for more channels than an order can hold.
#include "platform/media/channel_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : uint32_t {
    FL = SPEAKER_FRONT_LEFT,
    FR = SPEAKER_FRONT_RIGHT,
    FC = SPEAKER_FRONT_CENTER,
    LFE = SPEAKER_LOW_FREQUENCY,
    BL = SPEAKER_BACK_LEFT,
    BR = SPEAKER_BACK_RIGHT,
    BC = SPEAKER_BACK_CENTER,
    SL = SPEAKER_SIDE_LEFT,
    SR = SPEAKER_SIDE_RIGHT,
};

std::vector<uint32_t> sources(ChannelOrder const& order, size_t channels)
{
    return std::vector<uint32_t>(order.source, order.source + channels);
}

TEST(ChannelLayout, DefaultMasksAndTheSpeakersOfAMask)
{
    struct {
        uint32_t channels;
        uint32_t mask;
    } const masks[] = {
        { 0, 0 }, { 1, FC }, { 2, FL | FR }, { 3, FL | FR | FC }, { 4, FL | FR | BL | BR },
        { 6, FL | FR | FC | LFE | BL | BR }, { 7, FL | FR | FC | LFE | BC | SL | SR },
        { 8, FL | FR | FC | LFE | BL | BR | SL | SR }, { 9, 0 }, { 1000, 0 },
    };
    for (auto const& m : masks)
        EXPECT_EQ(default_channel_mask(m.channels), m.mask) << m.channels << " channels";

    struct {
        char const* name;
        uint32_t mask;
        std::vector<uint32_t> speakers;
    } const cases[] = {
        { "5.1, lowest bit first", FL | FR | FC | LFE | BL | BR, { FL, FR, FC, LFE, BL, BR } },
        { "fewer bits than channels", FL | FR, { FL, FR, 0, 0 } },
        { "more bits than channels", FL | FR | FC, { FL, FR } },
        { "bits that are no speaker", 0x80000000u | FC, { FC, 0 } },
        { "no mask", 0, { 0, 0 } },
    };
    for (auto const& c : cases) {
        std::vector<uint32_t> speakers(c.speakers.size(), 0xDEAD);
        channel_speakers(c.mask, uint32_t(speakers.size()), speakers.data());
        EXPECT_EQ(speakers, c.speakers) << c.name;
    }
}

TEST(ChannelLayout, OrdersPutEachSpeakerInItsSlotAndTheRestAfter)
{
    struct {
        char const* name;
        std::vector<uint32_t> file; // each channel's speaker, in the file's order
        uint32_t mask;
        std::vector<uint32_t> source;
    } const deliveries[] = {
        { "stereo", { FL, FR }, FL | FR, { 0, 1 } },
        { "Vorbis 5.1", { FL, FC, FR, BL, BR, LFE }, FL | FR | FC | LFE | BL | BR, { 0, 2, 1, 5, 3, 4 } },
        { "Vorbis 7.1", { FL, FC, FR, SL, SR, BL, BR, LFE }, FL | FR | FC | LFE | BL | BR | SL | SR,
          { 0, 2, 1, 7, 5, 6, 3, 4 } },
        { "an aux channel first", { 0, FL, FR }, FL | FR, { 1, 2, 0 } },
        { "a speaker twice", { FR, FR, FL }, FL | FR, { 2, 0, 1 } },
        { "two bits for one channel", { FL | FR, FC }, FC, { 1, 0 } },
        { "a bit that is no speaker", { 0x40000000u, FL }, FL, { 1, 0 } },
        { "all aux", { 0, 0, 0 }, 0, { 0, 1, 2 } },
    };
    for (auto const& d : deliveries) {
        SCOPED_TRACE(d.name);
        ChannelOrder const order = delivery_order(d.file.data(), uint32_t(d.file.size()));
        EXPECT_EQ(order.mask, d.mask);
        EXPECT_EQ(sources(order, d.file.size()), d.source);
        bool identity = true;
        for (size_t c = 0; c < d.source.size(); ++c)
            identity = identity && d.source[c] == c;
        EXPECT_EQ(order.identity, identity);
    }

    struct {
        char const* name;
        std::vector<uint32_t> from, to;
        std::vector<uint32_t> source;
    } const orders[] = {
        { "WAV 5.1 to ALSA's order", { FL, FR, FC, LFE, BL, BR }, { FL, FR, BL, BR, FC, LFE }, { 0, 1, 4, 5, 2, 3 } },
        { "a slot of no speaker takes what is left", { FL, FR, FC }, { FL, FR, 0 }, { 0, 1, 2 } },
        { "a speaker the other order lacks", { FC, FL }, { FL, FR }, { 1, 0 } },
        { "left over, in order", { 0, FL, 0, FR }, { FR, 0, FL, 0 }, { 3, 0, 1, 2 } },
    };
    for (auto const& o : orders) {
        SCOPED_TRACE(o.name);
        ChannelOrder const order = channel_order(o.from.data(), o.to.data(), uint32_t(o.from.size()));
        EXPECT_EQ(sources(order, o.from.size()), o.source);
    }

    // More channels than an order holds: as many as it holds, none of them
    // moved, and no slot past them touched.
    std::vector<uint32_t> const many(AUDIO_RANGE.max_channels + 6, 0);
    ChannelOrder const order = delivery_order(many.data(), uint32_t(many.size()));
    EXPECT_TRUE(order.identity);
    EXPECT_EQ(order.mask, 0u);
}

// A buffer of `frames` frames whose every byte says which frame, channel
// and byte of the sample it is, so that any sample out of place shows.
std::vector<uint8_t> samples(size_t frames, uint32_t channels, uint32_t bytes)
{
    std::vector<uint8_t> out;
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t b = 0; b < bytes; ++b)
                out.push_back(uint8_t(f * 131 + c * 17 + b * 3 + 1));
    return out;
}

// What `order` should make of `in`: each slot's sample from its source.
std::vector<uint8_t> reordered(std::vector<uint8_t> const& in, ChannelOrder const& order, size_t frames,
                               uint32_t channels, uint32_t bytes)
{
    std::vector<uint8_t> out(in.size());
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t slot = 0; slot < channels; ++slot)
            for (uint32_t b = 0; b < bytes; ++b)
                out[(f * channels + slot) * bytes + b] = in[(f * channels + order.source[slot]) * bytes + b];
    return out;
}

TEST(ChannelLayout, ReorderWritesEverySampleInPlaceAndIntoABufferOfItsOwn)
{
    uint32_t const vorbis51[] = { FL, FC, FR, BL, BR, LFE };
    ChannelOrder const surround = delivery_order(vorbis51, 6);
    ASSERT_FALSE(surround.identity);
    ChannelOrder const identity;
    // The order of an ordinary count, given more channels than an order can
    // hold, copies them as they come.
    uint32_t const many = AUDIO_RANGE.max_channels + 3;

    struct {
        char const* name;
        ChannelOrder const* order;
        uint32_t channels;
        uint32_t bytes;
        bool moves; // false: the samples come out as they went in
    } const cases[] = {
        { "8-bit 5.1", &surround, 6, 1, true },
        { "16-bit 5.1", &surround, 6, 2, true },
        { "24-bit packed 5.1", &surround, 6, 3, true },
        { "32-bit 5.1", &surround, 6, 4, true },
        { "64-bit 5.1", &surround, 6, 8, true },
        { "samples of 5 bytes", &surround, 6, 5, false },
        { "samples of 16 bytes", &surround, 6, 16, false },
        { "more channels than an order holds", &surround, many, 2, false },
        { "more channels, 4 bytes", &surround, many, 4, false },
        { "identity", &identity, 6, 4, false },
    };
    size_t const frames = 37;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> const in = samples(frames, c.channels, c.bytes);
        std::vector<uint8_t> const expected = c.moves ? reordered(in, *c.order, frames, c.channels, c.bytes) : in;

        // Into a buffer of its own that starts out as something else, at an
        // odd address as neither buffer need be aligned.
        std::vector<uint8_t> out(in.size() + 1, 0xEE);
        reorder_channels(*c.order, in.data(), out.data() + 1, frames, c.channels, c.bytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 1)) << "copied";

        std::vector<uint8_t> in_place(in.size() + 1);
        std::copy(in.begin(), in.end(), in_place.begin() + 1);
        reorder_channels(*c.order, in_place.data() + 1, in_place.data() + 1, frames, c.channels, c.bytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in_place.begin() + 1)) << "in place";
    }

    // No frames: nothing written.
    std::vector<uint8_t> untouched(8, 0xEE);
    uint8_t const none[1] = {};
    reorder_channels(surround, none, untouched.data(), 0, 6, 2);
    EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xEE));
}

} // namespace
