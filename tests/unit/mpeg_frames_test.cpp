// The frames of an MPEG audio stream: the length each header gives, and what
// the decoder is handed of a stream cut short, joined to another or
// followed by bytes that are no frames.
#include "platform/media/decode/mpeg_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MpegFrames, LengthFromTheHeader)
{
    struct {
        char const* what;
        uint8_t header[4];
        size_t length;
    } const cases[] = {
        { "MPEG-1 layer III, 128 kbit/s at 44.1 kHz", { 0xFF, 0xFB, 0x90, 0x00 }, 417 },
        { "the same with its padding byte", { 0xFF, 0xFB, 0x92, 0x00 }, 418 },
        { "MPEG-1 layer III, 128 kbit/s at 48 kHz, with a CRC", { 0xFF, 0xFA, 0x94, 0x00 }, 384 },
        { "MPEG-2 layer III, 64 kbit/s at 22.05 kHz", { 0xFF, 0xF3, 0x80, 0x00 }, 208 },
        { "MPEG-2.5 layer III, 16 kbit/s at 8 kHz", { 0xFF, 0xE3, 0x28, 0x00 }, 144 },
        { "MPEG-1 layer II, 192 kbit/s at 48 kHz", { 0xFF, 0xFD, 0xA4, 0x00 }, 576 },
        { "MPEG-1 layer I, 384 kbit/s at 44.1 kHz", { 0xFF, 0xFF, 0xC0, 0x00 }, 416 },
        { "free format, whose length no header gives", { 0xFF, 0xFB, 0x00, 0x00 }, 0 },
        { "a bit-rate index that is not one", { 0xFF, 0xFB, 0xF0, 0x00 }, 0 },
        { "a reserved rate", { 0xFF, 0xFB, 0x9C, 0x00 }, 0 },
        { "a reserved version", { 0xFF, 0xEB, 0x90, 0x00 }, 0 },
        { "AAC in ADTS, of layer 0", { 0xFF, 0xF1, 0x50, 0x80 }, 0 },
        { "an ID3v1 tag", { 'T', 'A', 'G', 'x' }, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mpeg_frame_length(c.header), c.length);
    }
}

// A frame of 384 bytes (MPEG-1 layer III at 48 kHz) whose body is `fill`.
Bytes frame(uint8_t fill, uint8_t rate_byte = 0x94)
{
    uint8_t const header[4] = { 0xFF, 0xFB, rate_byte, 0x00 };
    Bytes bytes(mpeg_frame_length(header), fill);
    std::copy(header, header + 4, bytes.begin());
    return bytes;
}

// The first frame of a stream as an encoder writes it: an Info header after
// the side information of a stereo MPEG-1 frame.
Bytes info_frame()
{
    Bytes bytes = frame(0);
    memcpy(bytes.data() + 4 + 32, "Info", 4);
    return bytes;
}

Bytes id3v2(size_t body)
{
    Bytes bytes = { 'I', 'D', '3', 4, 0, 0, 0, 0, uint8_t(body >> 7), uint8_t(body & 0x7F) };
    bytes.resize(10 + body, 0);
    return bytes;
}

// The parts one after another, less the last `cut` bytes.
Bytes join(std::initializer_list<Bytes> parts, size_t cut = 0)
{
    Bytes all;
    for (Bytes const& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    all.resize(all.size() - cut);
    return all;
}

// An input read in order, in pieces of at most 100 bytes, as a pipe may give them.
struct Source {
    Bytes bytes;
    size_t at = 0;
    static size_t fetch(void* user, uint8_t* out, size_t size)
    {
        Source& source = *static_cast<Source*>(user);
        size_t done = 0;
        while (done < size && source.at < source.bytes.size()) {
            size_t const n = std::min({ size - done, source.bytes.size() - source.at, size_t(100) });
            memcpy(out + done, source.bytes.data() + source.at, n);
            source.at += n;
            done += n;
        }
        return done;
    }
};

TEST(MpegFrames, HandsOverWholeFramesUpToWhereTheyEnd)
{
    Bytes const tag(128, 'T');
    Bytes id3v1 = tag;
    memcpy(id3v1.data(), "TAG", 3);
    Bytes junk(500, 0x55);
    struct {
        char const* what;
        Bytes input;
        size_t handed;    // the bytes the decoder is given
        bool follows;     // whether another stream follows them
        size_t next_from; // where in the input it begins
    } const cases[] = {
        { "frames to the end", join({ frame(1), frame(2), frame(3) }), 3 * 384, false, 0 },
        { "the last frame cut short", join({ frame(1), frame(2), frame(3) }, 1), 2 * 384, false, 0 },
        { "a header cut short", join({ frame(1), Bytes { 0xFF, 0xFB } }), 384, false, 0 },
        { "another file's ID3v2 tag", join({ frame(1), frame(2), id3v2(20), frame(3) }), 2 * 384, true, 2 * 384 },
        { "another file's Info frame", join({ frame(1), info_frame(), frame(3) }), 384, true, 384 },
        { "a frame of another rate", join({ frame(1), frame(2, 0x90), frame(3, 0x90) }), 384, true, 384 },
        { "an ID3v1 tag, then another file", join({ frame(1), id3v1, frame(2) }), 384, true, 384 + 128 },
        { "an ID3v1 tag at the end", join({ frame(1), id3v1 }), 384, false, 0 },
        { "an ID3v2 tag appended at the end", join({ frame(1), id3v2(20) }), 384, false, 0 },
        { "bytes that are no frame go as they are", join({ frame(1), junk, frame(2) }), 384 + 500 + 384, false, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Source source { c.input };
        WholeFrames frames(Source::fetch, &source);
        Bytes handed;
        uint8_t buffer[300];
        // In reads of odd sizes, as a decoder asks for a header and then a body.
        for (size_t ask = 4, n; (n = frames.read(buffer, ask)) > 0; ask = ask == 4 ? 300 : 4)
            handed.insert(handed.end(), buffer, buffer + n);
        EXPECT_EQ(handed.size(), c.handed);
        EXPECT_TRUE(std::equal(handed.begin(), handed.end(), c.input.begin()));
        Bytes start;
        ASSERT_EQ(frames.next_stream(start), c.follows);
        if (c.follows) {
            // What was read of the next stream, and then the rest of the input.
            Bytes next = start;
            next.insert(next.end(), c.input.begin() + long(source.at), c.input.end());
            EXPECT_EQ(next, Bytes(c.input.begin() + long(c.next_from), c.input.end()));
        }
    }
}

} // namespace
