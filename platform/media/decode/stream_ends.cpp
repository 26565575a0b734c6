#include "stream_ends.h"

#include "decoder.h"

#include <algorithm>
#include <cstring>

namespace {

// Enough for the EBML header and the segment's own header.
enum { HEAD_BYTES = 64 };
// The longest Ogg page: its header, 255 lacing values and 255 segments of
// 255 bytes.
enum { OGG_PAGE_HEADER = 27, OGG_MAX_PAGE = OGG_PAGE_HEADER + 255 + 255 * 255 };
// What may follow the last Ogg page and still leave it in view: an ID3v1
// tag is 128 bytes, an APE tag of text a few hundred.
enum { TRAILING_BYTES = 64 * 1024 };

// The checksum of an Ogg page: CRC-32 of polynomial 0x04C11DB7, the bits
// taken highest first, from 0, over the page with its checksum field as 0.
uint32_t ogg_crc(uint8_t const* page, size_t size)
{
    static uint32_t const* const table = [] {
        static uint32_t entries[256];
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
            entries[i] = r;
        }
        return entries;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t const byte = i >= 22 && i < 26 ? 0 : page[i];
        crc = crc << 8 ^ table[(crc >> 24 ^ byte) & 0xFF];
    }
    return crc;
}

// Whether the last whole Ogg page among the last bytes of a stream is
// flagged as the end of its stream: a page whose checksum holds, so that
// neither a page cut short nor bytes that only look like a page's start
// count. Whatever follows it is not Ogg data. `found` says whether there is
// any such page at all, and `end` where in the tail it ends.
bool ogg_last_page_ends(std::vector<uint8_t> const& tail, bool& found, size_t& end)
{
    found = false;
    end = 0;
    size_t const size = tail.size();
    for (size_t at = size >= OGG_PAGE_HEADER ? size - OGG_PAGE_HEADER + 1 : 0; at-- > 0;) {
        uint8_t const* page = tail.data() + at;
        if (memcmp(page, "OggS", 4) != 0 || page[4] != 0)
            continue;
        size_t const segments = page[26];
        if (at + OGG_PAGE_HEADER + segments > size)
            continue;
        size_t length = OGG_PAGE_HEADER + segments;
        for (size_t i = 0; i < segments; ++i)
            length += page[OGG_PAGE_HEADER + i];
        if (at + length > size)
            continue;
        uint32_t const stored = uint32_t(page[22]) | uint32_t(page[23]) << 8 | uint32_t(page[24]) << 16
            | uint32_t(page[25]) << 24;
        if (ogg_crc(page, length) != stored)
            continue;
        found = true;
        end = at + length;
        return (page[5] & 0x04) != 0;
    }
    return false;
}

// An EBML variable-length number at `at` in `data`: its value and, in
// `length`, how many bytes it takes; false past the end of the data. Sizes
// keep `unknown` for the all-ones value, which a live stream writes.
bool ebml_number(std::vector<uint8_t> const& data, size_t at, bool mask, uint64_t& value, size_t& length,
                 bool* unknown = nullptr)
{
    if (at >= data.size() || data[at] == 0)
        return false;
    length = 1;
    while (!(data[at] & (0x80 >> (length - 1))))
        ++length;
    if (at + length > data.size())
        return false;
    uint64_t const first = mask ? data[at] & (0xFF >> length) : data[at];
    value = first;
    bool all_ones = first == (0xFFu >> length);
    for (size_t i = 1; i < length; ++i) {
        value = value << 8 | data[at + i];
        all_ones = all_ones && data[at + i] == 0xFF;
    }
    if (unknown)
        *unknown = mask && all_ones;
    return true;
}

// Whether the Matroska file whose first bytes are `head` declares a
// segment that reaches past `length` bytes.
bool matroska_cut(std::vector<uint8_t> const& head, uint64_t length)
{
    uint64_t id = 0, size = 0;
    size_t id_length = 0, size_length = 0;
    bool unknown = false;
    // The EBML header, then the segment.
    if (!ebml_number(head, 0, false, id, id_length) || id != 0x1A45DFA3
        || !ebml_number(head, id_length, true, size, size_length))
        return false;
    size_t const segment = id_length + size_length + size_t(size);
    if (size > HEAD_BYTES || !ebml_number(head, segment, false, id, id_length) || id != 0x18538067
        || !ebml_number(head, segment + id_length, true, size, size_length, &unknown) || unknown)
        return false;
    uint64_t const body = segment + id_length + size_length;
    return size > length || body + size > length;
}

bool is_ogg(std::vector<uint8_t> const& head)
{
    return head.size() >= 4 && memcmp(head.data(), "OggS", 4) == 0;
}

} // namespace

size_t const StreamEnds::TAIL_BYTES = 2 * OGG_MAX_PAGE + TRAILING_BYTES;

// Only Ogg is judged by its last bytes (Matroska by its first and its
// length); for any other stream the tail is not kept, so that a long WAV or
// FLAC through a pipe costs no memory for it.
bool StreamEnds::keeps_tail() const
{
    return m_head.size() < 4 || is_ogg(m_head);
}

void StreamEnds::add(uint64_t offset, uint8_t const* data, size_t size)
{
    if (offset > m_length || offset + size <= m_length)
        return;
    data += m_length - offset;
    size -= size_t(m_length - offset);
    m_length += size;
    if (m_head.size() < HEAD_BYTES) {
        size_t const n = std::min(size, size_t(HEAD_BYTES) - m_head.size());
        m_head.insert(m_head.end(), data, data + n);
    }
    if (!keeps_tail()) {
        std::vector<uint8_t>().swap(m_tail);
        return;
    }
    if (size >= TAIL_BYTES) {
        m_tail.assign(data + size - TAIL_BYTES, data + size);
        return;
    }
    // The buffer grows to twice the tail before the old bytes go, so that
    // they are moved once for every TAIL_BYTES read, not on every read.
    if (m_tail.size() + size > 2 * size_t(TAIL_BYTES))
        m_tail.erase(m_tail.begin(), m_tail.end() - (TAIL_BYTES - size));
    m_tail.insert(m_tail.end(), data, data + size);
}

bool StreamEnds::load(Input& input, int64_t length)
{
    if (length < 0)
        return false;
    m_length = uint64_t(length);
    m_head.resize(size_t(std::min<uint64_t>(m_length, HEAD_BYTES)));
    m_tail.resize(size_t(std::min<uint64_t>(m_length, TAIL_BYTES)));
    return read_exactly(input, 0, m_head.data(), m_head.size())
        && read_exactly(input, length - int64_t(m_tail.size()), m_tail.data(), m_tail.size());
}

bool StreamEnds::load_head(Input& input, int64_t length)
{
    if (length < 0)
        return false;
    m_length = uint64_t(length);
    m_head.resize(size_t(std::min<uint64_t>(m_length, HEAD_BYTES)));
    return read_exactly(input, 0, m_head.data(), m_head.size());
}

bool StreamEnds::cut_short_as_read(Input& input, int64_t end) const
{
    uint64_t const read = end >= 0 && uint64_t(end) < m_length ? uint64_t(end) : m_length;
    StreamEnds ends;
    ends.m_head.assign(m_head.begin(), m_head.begin() + std::min<uint64_t>(read, m_head.size()));
    ends.m_length = read;
    ends.m_tail.resize(size_t(std::min<uint64_t>(read, TAIL_BYTES)));
    if (!read_exactly(input, int64_t(read - ends.m_tail.size()), ends.m_tail.data(), ends.m_tail.size()))
        return read < m_length;
    return ends.cut_short();
}

bool StreamEnds::ogg_last_page(bool& found, uint64_t& end) const
{
    std::vector<uint8_t> const tail(m_tail.size() > TAIL_BYTES ? m_tail.end() - TAIL_BYTES : m_tail.begin(),
                                    m_tail.end());
    size_t at = 0;
    bool const ends = ogg_last_page_ends(tail, found, at);
    end = m_length - tail.size() + at;
    return ends;
}

bool StreamEnds::cut_short() const
{
    if (is_ogg(m_head)) {
        bool found = false;
        uint64_t end = 0;
        bool const ends = ogg_last_page(found, end);
        return found && !ends;
    }
    return matroska_cut(m_head, m_length);
}

bool StreamEnds::ended_whole_before(uint64_t position) const
{
    bool found = false;
    uint64_t end = 0;
    return is_ogg(m_head) && ogg_last_page(found, end) && found && end <= position;
}

int64_t ogg_first_stream_end(Input& input, int64_t length)
{
    bool data = false; // whether a page that begins no stream has come
    uint8_t page[OGG_PAGE_HEADER + 255];
    for (int64_t at = 0; at + OGG_PAGE_HEADER <= length;) {
        if (!read_exactly(input, at, page, OGG_PAGE_HEADER) || memcmp(page, "OggS", 4) != 0 || page[4] != 0)
            break;
        bool const begins = (page[5] & 0x02) != 0;
        if (begins && data)
            return at;
        data = data || !begins;
        size_t const segments = page[26];
        if (!read_exactly(input, at + OGG_PAGE_HEADER, page + OGG_PAGE_HEADER, segments))
            break;
        int64_t size = OGG_PAGE_HEADER + int64_t(segments);
        for (size_t i = 0; i < segments; ++i)
            size += page[OGG_PAGE_HEADER + i];
        at += size;
    }
    return length;
}
