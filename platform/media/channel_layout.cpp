// The channel layouts every decoder and output shares, so that a channel
// lands on the same speaker whichever of them handles it.
#include "channel_layout.h"

#include <cstring>

// Any thread; pure.
uint32_t default_channel_mask(uint32_t channels)
{
    static uint32_t const masks[] = {
        0,
        SPEAKER_FRONT_CENTER,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT
            | SPEAKER_BACK_RIGHT,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY
            | SPEAKER_BACK_CENTER | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT,
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT
            | SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT,
    };
    return channels < sizeof masks / sizeof masks[0] ? masks[channels] : 0;
}

// Any thread; pure.
void channel_speakers(uint32_t mask, uint32_t channels, uint32_t* speakers)
{
    mask &= SPEAKER_ALL;
    for (uint32_t c = 0; c < channels; ++c) {
        speakers[c] = mask & -mask; // the lowest bit left, or 0
        mask &= mask - 1;
    }
}

// Any thread; pure.
ChannelOrder channel_order(uint32_t const* from, uint32_t const* to, uint32_t channels)
{
    ChannelOrder order;
    if (channels > AUDIO_RANGE.max_channels)
        channels = AUDIO_RANGE.max_channels;
    bool used[AUDIO_RANGE.max_channels] = {};
    bool filled[AUDIO_RANGE.max_channels] = {};
    for (uint32_t slot = 0; slot < channels; ++slot) {
        if (!to[slot])
            continue;
        order.mask |= to[slot];
        for (uint32_t c = 0; c < channels; ++c) {
            if (!used[c] && from[c] == to[slot]) {
                order.source[slot] = uint8_t(c);
                used[c] = filled[slot] = true;
                break;
            }
        }
    }
    uint32_t next = 0;
    for (uint32_t slot = 0; slot < channels; ++slot) {
        if (filled[slot])
            continue;
        while (used[next])
            ++next;
        order.source[slot] = uint8_t(next);
        used[next] = true;
    }
    for (uint32_t slot = 0; slot < channels; ++slot)
        order.identity = order.identity && order.source[slot] == slot;
    return order;
}

// Any thread; pure.
ChannelOrder delivery_order(uint32_t const* file, uint32_t channels)
{
    if (channels > AUDIO_RANGE.max_channels)
        channels = AUDIO_RANGE.max_channels;
    // A speaker that an earlier channel has taken, or that has no bit, is no
    // position at all.
    uint32_t from[AUDIO_RANGE.max_channels];
    uint32_t taken = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t const speaker = file[c] & SPEAKER_ALL;
        bool const single = speaker != 0 && (speaker & (speaker - 1)) == 0;
        from[c] = single && !(taken & speaker) ? speaker : 0;
        taken |= from[c];
    }
    uint32_t to[AUDIO_RANGE.max_channels];
    channel_speakers(taken, channels, to);
    return channel_order(from, to, channels);
}

namespace {

// A sample of `N` bytes, copied as it is.
template <size_t N>
struct SampleBytes {
    uint8_t bytes[N];
};

template <typename Sample>
void reorder_samples(ChannelOrder const& order, uint8_t const* in, uint8_t* out, size_t frames, uint32_t channels)
{
    Sample frame[AUDIO_RANGE.max_channels];
    size_t const frame_bytes = size_t(channels) * sizeof(Sample);
    for (size_t f = 0; f < frames; ++f, in += frame_bytes, out += frame_bytes) {
        // Through a copy of the frame, so that `in` may be `out`; sample by
        // sample, since the buffers need not be aligned for Sample.
        for (uint32_t c = 0; c < channels; ++c)
            memcpy(&frame[c], in + c * sizeof(Sample), sizeof(Sample));
        for (uint32_t slot = 0; slot < channels; ++slot)
            memcpy(out + slot * sizeof(Sample), &frame[order.source[slot]], sizeof(Sample));
    }
}

} // namespace

// The thread that reads or writes the samples. Channels that no order can
// describe (more than an order holds) and samples of a size it does not
// know are copied as they come, so that `out` is always written.
void reorder_channels(ChannelOrder const& order, void const* in, void* out, size_t frames, uint32_t channels,
                      uint32_t sample_bytes)
{
    auto const* from = static_cast<uint8_t const*>(in);
    auto* to = static_cast<uint8_t*>(out);
    if (!order.identity && channels <= AUDIO_RANGE.max_channels) {
        switch (sample_bytes) {
        case 1: return reorder_samples<uint8_t>(order, from, to, frames, channels);
        case 2: return reorder_samples<uint16_t>(order, from, to, frames, channels);
        case 3: return reorder_samples<SampleBytes<3>>(order, from, to, frames, channels);
        case 4: return reorder_samples<uint32_t>(order, from, to, frames, channels);
        case 8: return reorder_samples<uint64_t>(order, from, to, frames, channels);
        default: break;
        }
    }
    if (from != to)
        memmove(to, from, frames * channels * sample_bytes);
}
