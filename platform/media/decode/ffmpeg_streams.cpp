#include "ffmpeg_streams.h"

#include "../sample_formats.h"

// The sample format of the platform for one of FFmpeg's, planar or not.
// 64-bit samples become the 32-bit ones of their kind.
uint32_t platform_sample_format(AVSampleFormat format)
{
    AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (packed == AV_SAMPLE_FMT_S64)
        packed = AV_SAMPLE_FMT_S32;
    else if (packed == AV_SAMPLE_FMT_DBL)
        packed = AV_SAMPLE_FMT_FLT;
    for (size_t row = 0; row < SAMPLE_FORMAT_COUNT; ++row) {
        if (AV_SAMPLE_FORMATS[row] == packed)
            return SAMPLE_FORMATS[row].code;
    }
    return AUDIO_FORMAT_WILDCARD;
}

// A channel layout swresample can work with: one of unspecified order
// becomes the usual layout of that many channels.
void usable_layout(AVChannelLayout const& from, AVChannelLayout& to)
{
    av_channel_layout_uninit(&to);
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&to, &from) < 0)
        av_channel_layout_default(&to, from.nb_channels);
}

// Where the channels of `layout` go, and how they come in the order of their
// speaker bits. FFmpeg's first channel ids are the speaker bits' numbers,
// and its native order is theirs too, so only a layout of its own (custom)
// order can need reordering; a channel FFmpeg knows that has no speaker bit
// (a wide or a second LFE channel, an ambisonic one) has no position.
ChannelOrder layout_order(AVChannelLayout const& layout)
{
    uint32_t channels = layout.nb_channels > 0 ? uint32_t(layout.nb_channels) : 0;
    if (channels > AUDIO_RANGE.max_channels)
        channels = AUDIO_RANGE.max_channels;
    uint32_t speakers[AUDIO_RANGE.max_channels] = {};
    for (uint32_t c = 0; c < channels; ++c) {
        AVChannel const id = av_channel_layout_channel_from_index(&layout, c);
        speakers[c] = id >= 0 && unsigned(id) < SPEAKER_COUNT ? uint32_t(1) << id : 0;
    }
    return delivery_order(speakers, channels);
}

char const* ffmpeg_tag(AVFormatContext const* format, FileTag tag)
{
    static char const* const keys[] = { "title", "artist", "album" };
    char const* const key = keys[tag];
    if (AVDictionaryEntry const* entry = av_dict_get(format->metadata, key, nullptr, 0))
        return entry->value;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream const* stream = format->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVDictionaryEntry const* entry = av_dict_get(stream->metadata, key, nullptr, 0);
        return entry ? entry->value : nullptr;
    }
    return nullptr;
}
