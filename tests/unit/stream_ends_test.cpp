// Whether a container stream ended whole or was cut, from its first and last
// bytes: Ogg pages and Matroska segments made here byte by byte, with tags and
// padding after them, fed as a one-pass input in reads of every size around
// the tail that is kept, and read back from a regular file.
#include "platform/media/decode/stream_ends.h"
#include "platform/media/decode/inputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The Ogg checksum, bit by bit: CRC-32 of polynomial 0x04C11DB7, highest bit
// first, from 0.
uint32_t crc(Bytes const& page)
{
    uint32_t r = 0;
    for (uint8_t byte : page) {
        r ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

enum : uint8_t { BOS = 0x02, EOS = 0x04 };

// One Ogg page of `body` bytes (each segment of 255 but the last) with
// `flags`, its checksum filled in.
Bytes ogg_page(uint8_t flags, size_t body, uint32_t sequence)
{
    Bytes page = { 'O', 'g', 'g', 'S', 0, flags };
    for (int i = 0; i < 8; ++i)
        page.push_back(uint8_t(uint64_t(sequence) * 1000 >> (8 * i))); // granule position
    for (uint32_t serial : { 0x5E5E5E5Eu, sequence })
        for (int i = 0; i < 4; ++i)
            page.push_back(uint8_t(serial >> (8 * i)));
    page.insert(page.end(), 4, 0); // the checksum, below
    size_t const segments = body / 255 + 1;
    EXPECT_LE(segments, 255u);
    page.push_back(uint8_t(segments));
    for (size_t i = 0; i + 1 < segments; ++i)
        page.push_back(255);
    page.push_back(uint8_t(body % 255));
    for (size_t i = 0; i < body; ++i)
        page.push_back(uint8_t(i * 7 + sequence));
    uint32_t const sum = crc(page);
    for (int i = 0; i < 4; ++i)
        page[22 + i] = uint8_t(sum >> (8 * i));
    return page;
}

// An Ogg stream of `pages` pages of `body` bytes; the last one flagged as
// the end of the stream when `ends`.
Bytes ogg_stream(size_t pages, size_t body, bool ends)
{
    Bytes out;
    for (size_t i = 0; i < pages; ++i) {
        uint8_t const flags = (i == 0 ? BOS : 0) | (i + 1 == pages && ends ? EOS : 0);
        Bytes const page = ogg_page(flags, i == 0 ? 30 : body, uint32_t(i));
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

Bytes operator+(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes cut(Bytes a, size_t less)
{
    a.resize(a.size() - less);
    return a;
}

Bytes id3v1()
{
    Bytes tag = { 'T', 'A', 'G' };
    tag.resize(128, 'x');
    return tag;
}

// An APE tag of one item, footer and header, as taggers put it before an
// ID3v1 tag.
Bytes ape_tag()
{
    std::string const item = std::string("\x05\0\0\0\0\0\0\0Title\0hello", 19);
    auto block = [&](uint32_t flags) {
        Bytes out = { 'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X' };
        for (uint32_t value : { 2000u, uint32_t(item.size() + 32), 1u, flags })
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(value >> (8 * i)));
        out.insert(out.end(), 8, 0);
        return out;
    };
    return block(0xA0000000u) + Bytes(item.begin(), item.end()) + block(0x80000000u);
}

// An EBML number of `length` bytes holding `value`.
Bytes ebml_size(uint64_t value, int length)
{
    Bytes out;
    for (int i = length - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
    out[0] |= uint8_t(0x80 >> (length - 1));
    return out;
}

// A Matroska file whose segment says it is `declared` bytes long (all ones
// when `unknown`) and holds `body` bytes.
Bytes matroska(uint64_t declared, size_t body, bool unknown = false)
{
    Bytes header = { 0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a' };
    Bytes out = Bytes { 0x1A, 0x45, 0xDF, 0xA3 } + ebml_size(header.size(), 1) + header;
    out = out + Bytes { 0x18, 0x53, 0x80, 0x67 };
    out = out + (unknown ? Bytes { 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } : ebml_size(declared, 8));
    for (size_t i = 0; i < body; ++i)
        out.push_back(uint8_t(i));
    return out;
}

size_t const TAIL = StreamEnds::TAIL_BYTES;

// The answer for `data` read in reads of `step` bytes.
bool stream_cut(Bytes const& data, size_t step)
{
    StreamEnds ends;
    for (size_t at = 0; at < data.size(); at += step)
        ends.add(at, data.data() + at, std::min(step, data.size() - at));
    return ends.cut_short();
}

class StreamEndsTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sonvey-ends-XXXXXX";
        int const fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = pattern;
    }
    void TearDown() override { unlink(m_path.c_str()); }

    bool file_cut(Bytes const& data)
    {
        // After bytes of another file, as a file handed over at an offset.
        Bytes const before(1000, 'x');
        std::ofstream(m_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>((before + data).data()), std::streamsize(before.size() + data.size()));
        int const fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        RegularFileInput input(fd, true, int64_t(before.size()), int64_t(data.size()));
        StreamEnds ends;
        return ends.load(input, input.Length()) && ends.cut_short();
    }

    std::string m_path;
};

TEST_F(StreamEndsTest, AStreamIsCutOnlyWhereItsDataStopsShort)
{
    Bytes const whole = ogg_stream(8, 4000, true);
    Bytes const big_pages = ogg_stream(6, 255 * 254, true); // the longest pages there are
    Bytes const long_stream = ogg_stream(200, 4000, true);  // several tails long
    Bytes const last_page = ogg_page(EOS, 4000, 8);
    Bytes flipped = whole;
    flipped[flipped.size() - 100] ^= 0x10; // inside the last page: its checksum fails
    struct {
        char const* name;
        Bytes data;
        bool cut;
    } const cases[] = {
        { "Ogg, ends whole", whole, false },
        { "Ogg, then an ID3v1 tag", whole + id3v1(), false },
        { "Ogg, then an APE tag and an ID3v1 tag", whole + ape_tag() + id3v1(), false },
        { "Ogg, then 4 KiB of padding", whole + Bytes(4096, 0), false },
        { "Ogg, then bytes that start like a page", whole + Bytes { 'O', 'g', 'g', 'S', 0, EOS, 1, 2, 3 }, false },
        { "Ogg of the longest pages, ends whole", big_pages, false },
        { "Ogg, long, ends whole", long_stream, false },
        { "Ogg, long, then a tag", long_stream + id3v1(), false },
        { "Ogg, last page not flagged", ogg_stream(8, 4000, false), true },
        { "Ogg, last page not flagged, then a tag", ogg_stream(8, 4000, false) + id3v1(), true },
        { "Ogg, one byte short", cut(whole, 1), true },
        { "Ogg, cut inside the last page's header", cut(whole, last_page.size() - 10), true },
        { "Ogg, cut inside the last page, then a tag", cut(whole, 1000) + id3v1(), true },
        { "Ogg, the last page damaged", flipped, true },
        { "Ogg of the longest pages, cut inside the last", cut(big_pages, 30000), true },
        { "Ogg, long, cut half-way", cut(long_stream, long_stream.size() / 2 + 77), true },
        // Past what is kept of the tail, nothing can be said.
        { "Ogg, then more bytes than the tail holds", ogg_stream(8, 4000, false) + Bytes(TAIL, 0), false },
        { "Matroska, whole", matroska(5000, 5000), false },
        { "Matroska, then a tag", matroska(5000, 5000) + id3v1(), false },
        { "Matroska, one byte short", matroska(5000, 4999), true },
        { "Matroska, cut half-way", matroska(5000, 2500), true },
        { "Matroska of unknown size", matroska(0, 5000, true), false },
        { "Matroska of unknown size, short", matroska(0, 10, true), false },
        { "Matroska, a segment larger than any file", matroska(uint64_t(1) << 55, 100), true },
        { "WAV, short", Bytes { 'R', 'I', 'F', 'F', 0xFF, 0xFF, 0, 0, 'W', 'A', 'V', 'E' }, false },
        { "FLAC, short", Bytes { 'f', 'L', 'a', 'C', 0, 0, 0, 34 }, false },
        { "nothing", Bytes(), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads of every size around the kept tail, and all at once.
        for (size_t step : { size_t(1), size_t(4096), TAIL - 1, TAIL, TAIL + 1, 2 * TAIL + 3, c.data.size() + 1 }) {
            if (step == 1 && c.data.size() > 100000)
                continue; // slow, and no different from 4096
            EXPECT_EQ(stream_cut(c.data, step), c.cut) << "in reads of " << step << " bytes";
        }
        EXPECT_EQ(file_cut(c.data), c.cut) << "from a file";
    }
}

TEST(StreamEndsWhole, AReaderPastTheLastPageHasReadTheWholeStream)
{
    Bytes const whole = ogg_stream(8, 4000, true);
    Bytes const padded = whole + Bytes(100 * 1024, 0);
    struct {
        char const* name;
        Bytes data;
        uint64_t position; // where the reader failed
        bool whole;
    } const cases[] = {
        { "at the end of the last page", padded, whole.size(), true },
        { "in the padding after it", padded, whole.size() + 70000, true },
        { "inside the last page", padded, whole.size() - 1, false },
        { "the last page not flagged", ogg_stream(8, 4000, false) + Bytes(100 * 1024, 0), padded.size(), false },
        { "no page in the tail", whole + Bytes(TAIL, 0), whole.size() + TAIL, false },
        { "not Ogg", matroska(5000, 5000), 5000, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : { size_t(4096), TAIL + 1, c.data.size() + 1 }) {
            StreamEnds ends;
            for (size_t at = 0; at < c.data.size(); at += step)
                ends.add(at, c.data.data() + at, std::min(step, c.data.size() - at));
            EXPECT_EQ(ends.ended_whole_before(c.position), c.whole) << "in reads of " << step << " bytes";
        }
    }
}

// Bytes seen again, as a reader that seeks back reads them, count once.
TEST(StreamEndsOnce, BytesAddedAgainCountOnce)
{
    Bytes const whole = ogg_stream(8, 4000, true);
    StreamEnds ends;
    ends.add(0, whole.data(), whole.size() / 2);
    ends.add(100, whole.data() + 100, whole.size() - 100);
    ends.add(0, whole.data(), whole.size());
    EXPECT_FALSE(ends.cut_short());
    EXPECT_TRUE(ends.ended_whole_before(whole.size()));
}

// Where the first of several Ogg streams ends: at the page that begins the
// second, after pages of the first; never inside streams side by side,
// whose first pages all come first.
TEST_F(StreamEndsTest, TheFirstOfSeveralOggStreamsEndsWhereTheNextBegins)
{
    Bytes const first = ogg_stream(5, 3000, true);
    Bytes const second = ogg_stream(3, 2000, true);
    Bytes const side_by_side = ogg_page(BOS, 30, 0) + ogg_page(BOS, 30, 1) + ogg_page(0, 3000, 2) + ogg_page(EOS, 3000, 3);
    struct {
        char const* name;
        Bytes data;
        size_t end;
    } const cases[] = {
        { "one stream", first, first.size() },
        { "two streams, the same serial numbers", first + second, first.size() },
        { "two streams, then a tag", first + second + id3v1(), first.size() },
        { "streams side by side", side_by_side, side_by_side.size() },
        { "side by side, then another", side_by_side + second, side_by_side.size() },
        { "one stream, then a tag", first + id3v1(), first.size() + 128 },
        { "cut inside a page", cut(first + second, 1000), first.size() },
        { "not Ogg", matroska(5000, 5000), matroska(5000, 5000).size() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(c.data.data()), std::streamsize(c.data.size()));
        int const fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        RegularFileInput input(fd, true, 0, int64_t(c.data.size()));
        EXPECT_EQ(ogg_first_stream_end(input, input.Length()), int64_t(c.end));
    }
}

} // namespace
