// The format negotiation that every decoder shares, so that the same file
// negotiates to the same format whichever decoder opened it.
#include "decoder.h"
#include "../sample_formats.h"

#include <cmath>
#include <cstring>

Status check_raw_audio_request(RawAudioFormat const& request)
{
    if (request.format != AUDIO_FORMAT_WILDCARD && sample_format_row(request.format) < 0)
        return STATUS_BAD_FORMAT;
    if (request.byte_order != 0 && request.byte_order != AUDIO_LITTLE_ENDIAN
        && request.byte_order != AUDIO_BIG_ENDIAN)
        return STATUS_BAD_FORMAT;
    // NaN fails this test too.
    if (!(request.frame_rate >= 0) || std::isinf(request.frame_rate))
        return STATUS_BAD_FORMAT;
    return STATUS_OK;
}

// Any thread; pure.
void negotiate_raw_audio(RawAudioFormat const& native, RawAudioFormat& format)
{
    if (format.frame_rate == 0)
        format.frame_rate = native.frame_rate;
    if (format.channel_count == 0)
        format.channel_count = native.channel_count;
    // The valid bits describe the track's own samples; a conversion to
    // another sample format uses every bit of the new one.
    if (format.format == AUDIO_FORMAT_WILDCARD || format.format == native.format) {
        format.format = native.format;
        format.valid_bits = native.valid_bits;
    } else {
        format.valid_bits = 0;
    }
    if (format.byte_order == 0)
        format.byte_order = native.byte_order;
    if (format.channel_mask == 0)
        format.channel_mask = native.channel_mask;
    if (format.matrix_mask == 0)
        format.matrix_mask = native.matrix_mask;

    size_t const frame = audio_frame_size(format);
    if (frame == 0)
        return;
    if (format.buffer_size == 0)
        format.buffer_size = DECODER_BUFFER_FRAMES * frame;
    else if (format.buffer_size < frame)
        format.buffer_size = frame;
    else
        format.buffer_size -= format.buffer_size % frame;
}

// The reading thread.
Status begin_read(bool negotiated, void const* buffer, int64_t& frames, int64_t& wanted)
{
    wanted = frames;
    frames = 0;
    if (!negotiated)
        return STATUS_BAD_FORMAT;
    if (wanted < 0 || (wanted > 0 && !buffer))
        return STATUS_BAD_VALUE;
    return STATUS_OK;
}

// The reading thread.
void to_byte_order(RawAudioFormat const& format, void* data, int64_t frames)
{
    if (format.byte_order == AUDIO_HOST_ENDIAN || frames <= 0)
        return;
    size_t const samples = size_t(frames) * format.channel_count;
    uint8_t* p = static_cast<uint8_t*>(data);
    if (audio_sample_size(format.format) == 2) {
        for (size_t i = 0; i < samples; ++i, p += 2) {
            uint16_t v;
            memcpy(&v, p, 2);
            v = __builtin_bswap16(v);
            memcpy(p, &v, 2);
        }
    } else if (audio_sample_size(format.format) == 4) {
        for (size_t i = 0; i < samples; ++i, p += 4) {
            uint32_t v;
            memcpy(&v, p, 4);
            v = __builtin_bswap32(v);
            memcpy(p, &v, 4);
        }
    }
}
