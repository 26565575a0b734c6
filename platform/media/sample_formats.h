// The sample formats the platform knows, in one table, and the one check of
// whether a raw format can be played at all. Header-only and free of every
// audio library's headers: the program and both modules read it. Each
// backend and decoder keeps its library's name for a format as a column of
// its own, one entry per row of SAMPLE_FORMATS, in the same order.
#pragma once

#include "media_defs.h"

#include <cstddef>

struct SampleFormat {
    uint32_t code;   // the sample-format code of RawAudioFormat::format
    uint8_t silence; // the byte every byte of a silent sample holds
};

constexpr SampleFormat SAMPLE_FORMATS[] = {
    { AUDIO_UCHAR, 0x80 },
    { AUDIO_SHORT, 0 },
    { AUDIO_INT, 0 },
    { AUDIO_FLOAT, 0 },
};
constexpr size_t SAMPLE_FORMAT_COUNT = sizeof SAMPLE_FORMATS / sizeof SAMPLE_FORMATS[0];

// The row of `code` in SAMPLE_FORMATS, or -1 for the wildcard and for a code
// the platform does not know.
constexpr int sample_format_row(uint32_t code)
{
    for (size_t row = 0; row < SAMPLE_FORMAT_COUNT; ++row) {
        if (SAMPLE_FORMATS[row].code == code)
            return int(row);
    }
    return -1;
}

// `column`'s entry for `code` (a library's name for the format), or `none`.
template <typename T, size_t N>
constexpr T sample_format_column(T const (&column)[N], uint32_t code, T none)
{
    static_assert(N == SAMPLE_FORMAT_COUNT, "one entry for each row of SAMPLE_FORMATS");
    int const row = sample_format_row(code);
    return row < 0 ? none : column[row];
}

// The same for a column of little- and big-endian pairs; any byte order but
// big-endian counts as little-endian.
template <typename T, size_t N>
constexpr T sample_format_column(T const (&column)[N][2], uint32_t code, uint32_t byte_order, T none)
{
    static_assert(N == SAMPLE_FORMAT_COUNT, "one entry for each row of SAMPLE_FORMATS");
    int const row = sample_format_row(code);
    return row < 0 ? none : column[row][byte_order == AUDIO_BIG_ENDIAN];
}

// Rates (Hz) and channel counts.
struct AudioRange {
    float min_rate;
    float max_rate;
    uint32_t max_channels;
};

// Every rate and channel count that a raw format of the platform can have:
// the most that any of its libraries takes (ALSA's plug layer resamples up
// to 768 kHz, swresample remixes up to 64 channels). A backend or decoder
// whose library takes less narrows it in its own file and says why.
constexpr AudioRange AUDIO_RANGE { 1, 768000, 64 };

// Whether the fields that `format` sets can be played within `range`: a
// known sample format, and a rate and channel count inside it. Wildcards
// pass; NaN rates do not.
constexpr bool raw_audio_playable(RawAudioFormat const& format, AudioRange const& range = AUDIO_RANGE)
{
    if (format.frame_rate != 0 && !(format.frame_rate >= range.min_rate && format.frame_rate <= range.max_rate))
        return false;
    if (format.channel_count > range.max_channels)
        return false;
    return format.format == AUDIO_FORMAT_WILDCARD || sample_format_row(format.format) >= 0;
}
