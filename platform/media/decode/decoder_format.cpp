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
    format.frame_rate = native.frame_rate;
    format.channel_count = native.channel_count;
    format.byte_order = native.byte_order;
    // The valid bits describe the track's own samples; a conversion to
    // another sample format uses every bit of the new one.
    if (format.format == AUDIO_FORMAT_WILDCARD || format.format == native.format) {
        format.format = native.format;
        format.valid_bits = native.valid_bits;
    } else {
        format.valid_bits = 0;
    }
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
