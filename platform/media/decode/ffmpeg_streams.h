// What the FFmpeg module reads of a file's streams besides their packets:
// their sample formats and channel layouts as the platform names them, and
// the file's tags. Inside the module only: FFmpeg's types stay here and in
// ffmpeg_decoder.cpp.
#pragma once

#include "../channel_layout.h"
#include "decoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

// FFmpeg's name for each row of SAMPLE_FORMATS, interleaved and in host order.
constexpr AVSampleFormat AV_SAMPLE_FORMATS[] = { AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32,
                                                 AV_SAMPLE_FMT_FLT };

// The sample format of the platform for one of FFmpeg's, planar or not.
// 64-bit samples become the 32-bit ones of their kind.
uint32_t platform_sample_format(AVSampleFormat format);

// A channel layout swresample can work with: one of unspecified order
// becomes the usual layout of that many channels.
void usable_layout(AVChannelLayout const& from, AVChannelLayout& to);

// Where the channels of `layout` go, and how they come in the order of their
// speaker bits.
ChannelOrder layout_order(AVChannelLayout const& layout);

// The file's `tag`: the container's (MP4 and Matroska keep them there), else
// that of its first audio stream (Ogg keeps them with each stream); null
// where neither has one. Valid as long as the file is open.
char const* ffmpeg_tag(AVFormatContext const* format, FileTag tag);
