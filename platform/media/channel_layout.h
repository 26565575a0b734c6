// Where each channel of a raw format goes: the speaker bits of
// RawAudioFormat::channel_mask, and the one way the decoders and the outputs
// put channels in the order something else expects. Free of every audio
// library's headers: the program and both modules use it, and each keeps its
// own library's names for the speakers in its own file.
//
// The rule, WAVE_FORMAT_EXTENSIBLE's: the channels of a buffer come in the
// order of the mask's bits, lowest first. A channel that has no speaker
// position (an aux channel, a second channel claiming a position another one
// already has, a speaker the mask has no bit for, or a file of more channels
// than its layout names) comes after all those that have one, in the file's
// own order, and has no bit in the mask; an output gives it a position of
// its own that no speaker has (an aux channel) or the first slot left over.
// A mask of 0 says nothing of the channels at all.
#pragma once

#include "sample_formats.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    SPEAKER_FRONT_LEFT = 0x1,
    SPEAKER_FRONT_RIGHT = 0x2,
    SPEAKER_FRONT_CENTER = 0x4,
    SPEAKER_LOW_FREQUENCY = 0x8,
    SPEAKER_BACK_LEFT = 0x10,
    SPEAKER_BACK_RIGHT = 0x20,
    SPEAKER_FRONT_LEFT_OF_CENTER = 0x40,
    SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80,
    SPEAKER_BACK_CENTER = 0x100,
    SPEAKER_SIDE_LEFT = 0x200,
    SPEAKER_SIDE_RIGHT = 0x400,
    SPEAKER_TOP_CENTER = 0x800,
    SPEAKER_TOP_FRONT_LEFT = 0x1000,
    SPEAKER_TOP_FRONT_CENTER = 0x2000,
    SPEAKER_TOP_FRONT_RIGHT = 0x4000,
    SPEAKER_TOP_BACK_LEFT = 0x8000,
    SPEAKER_TOP_BACK_CENTER = 0x10000,
    SPEAKER_TOP_BACK_RIGHT = 0x20000,
    // Every bit above that has a speaker; a mask's other bits are ignored.
    SPEAKER_ALL = 0x3FFFF,
};
// How many speaker bits there are.
constexpr unsigned SPEAKER_COUNT = 18;

// The layout of a file that says nothing of its own, by channel count: WAV
// without a mask and FLAC (mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1);
// 0 for counts that have none.
uint32_t default_channel_mask(uint32_t channels);

// Which channel goes to which slot of a buffer. `source[slot]` is the channel
// of the other order that lands in `slot`.
struct ChannelOrder {
    uint32_t mask = 0;     // the speakers of the slots that have one
    bool identity = true;  // every channel stays where it is: nothing to do
    uint8_t source[AUDIO_RANGE.max_channels] = {};
};

// The speaker of each channel of `channels` channels delivered with `mask`
// (by the rule above): one bit each, 0 for a channel without a position.
void channel_speakers(uint32_t mask, uint32_t channels, uint32_t* speakers);

// The order that takes channels whose speakers are `from` (one bit or 0
// each) to slots whose speakers are `to`: each slot with a speaker gets the
// channel of that speaker, and the channels left over fill the slots left
// over, both in order. The mask is that of `to`.
ChannelOrder channel_order(uint32_t const* from, uint32_t const* to, uint32_t channels);

// The order in which a decoder delivers a file whose channels are on the
// speakers `file` (one bit or 0 each, in the file's order), by the rule above.
ChannelOrder delivery_order(uint32_t const* file, uint32_t channels);

// Puts `frames` frames of `channels` samples of `sample_bytes` bytes each
// from `in` into `out` in `order`; `in` and `out` may be the same buffer.
// More channels than an order holds, or samples of other than 1, 2, 3, 4
// or 8 bytes, are copied in the order they come.
void reorder_channels(ChannelOrder const& order, void const* in, void* out, size_t frames, uint32_t channels,
                      uint32_t sample_bytes);
