#include "mpeg_frames.h"

#include <algorithm>
#include <cstring>

namespace {

// Kilobits per second, by bit-rate index 1 to 14: MPEG-1 layers I, II and
// III, then MPEG-2 and 2.5 layer I, and their layers II and III.
constexpr uint16_t BIT_RATES[5][14] = {
    { 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },
    { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },
    { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },
    { 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },
    { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },
};
// Frames per second, by rate index 0 to 2: MPEG-1, MPEG-2, MPEG-2.5.
constexpr uint32_t SAMPLE_RATES[3][3] = { { 44100, 48000, 32000 }, { 22050, 24000, 16000 }, { 11025, 12000, 8000 } };

enum { HEADER_BYTES = 4, ID3V1_BYTES = 128, ID3V2_HEADER_BYTES = 10 };
// The longest ID3v2 tag looked past for the frames after it, in a file
// joined to another: room for a cover of a few megabytes.
constexpr size_t MAX_ID3V2_BYTES = 16 << 20;

bool starts_with(std::vector<uint8_t> const& bytes, char const* text)
{
    size_t const length = strlen(text);
    return bytes.size() >= length && memcmp(bytes.data(), text, length) == 0;
}

// What must stay the same from frame to frame of one stream: the version,
// the layer, the rate and whether it is mono.
uint32_t frame_kind(uint8_t const* header)
{
    return uint32_t(header[1] & 0x1E) << 8 | uint32_t(header[2] & 0x0C) | ((header[3] >> 6) == 3 ? 1 : 0) | 0x10000;
}

// Whether the layer III frame `frame` holds a Xing or Info header (after its
// side information) or a VBRI header: the first frame of a stream, which
// carries no sound.
bool is_header_frame(std::vector<uint8_t> const& frame)
{
    uint8_t const* const header = frame.data();
    if (((header[1] >> 1) & 3) != 1)
        return false;
    bool const mpeg1 = ((header[1] >> 3) & 3) == 3;
    bool const mono = (header[3] >> 6) == 3;
    size_t const side = (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17)) + ((header[1] & 1) ? 0 : 2);
    auto at = [&](size_t offset, char const* tag) {
        return frame.size() >= offset + 4 && memcmp(frame.data() + offset, tag, 4) == 0;
    };
    return at(HEADER_BYTES + side, "Xing") || at(HEADER_BYTES + side, "Info") || at(HEADER_BYTES + 32, "VBRI");
}

} // namespace

size_t mpeg_frame_length(uint8_t const* header)
{
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0)
        return 0;
    unsigned const version = (header[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    unsigned const layer = (header[1] >> 1) & 3;   // 1: III, 2: II, 3: I, 0: reserved
    unsigned const rate_index = header[2] >> 4;
    unsigned const frequency_index = (header[2] >> 2) & 3;
    if (version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 || frequency_index == 3)
        return 0;
    bool const mpeg1 = version == 3;
    unsigned const table = mpeg1 ? 3 - layer : layer == 3 ? 3 : 4;
    uint32_t const bits = uint32_t(BIT_RATES[table][rate_index - 1]) * 1000;
    uint32_t const rate = SAMPLE_RATES[mpeg1 ? 0 : version == 2 ? 1 : 2][frequency_index];
    uint32_t const padding = (header[2] >> 1) & 1;
    if (layer == 3)
        return (12 * bits / rate + padding) * 4;
    return (layer == 1 && !mpeg1 ? 72 : 144) * bits / rate + padding;
}

size_t id3v2_length(uint8_t const* head, size_t size)
{
    if (size < 10 || memcmp(head, "ID3", 3) != 0 || head[3] == 0xFF || head[4] == 0xFF)
        return 0;
    size_t body = 0;
    for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80)
            return 0;
        body = body << 7 | head[i];
    }
    return 10 + body + ((head[5] & 0x10) ? 10 : 0);
}

// Reads on into `bytes` until it holds at least `least`; false at the end
// of the input before that.
bool WholeFrames::fetch_more(std::vector<uint8_t>& bytes, size_t least)
{
    size_t const had = bytes.size();
    if (had >= least)
        return true;
    bytes.resize(least);
    size_t const got = m_fetch(m_source, bytes.data() + had, least - had);
    bytes.resize(had + got);
    return bytes.size() == least;
}

// The next frame into m_frame, once the last has been handed over; false
// where the frames end.
bool WholeFrames::load()
{
    m_frame.clear();
    m_used = 0;
    std::vector<uint8_t>& next = m_after;
    if (!fetch_more(next, HEADER_BYTES)) {
        m_state = ENDED;
        return false;
    }
    if (starts_with(next, "ID3") || starts_with(next, "TAG")) {
        m_state = BOUNDARY;
        return false;
    }
    size_t const length = mpeg_frame_length(next.data());
    if (length == 0) {
        // Not a frame: from here on the decoder is given the bytes as they are.
        m_frame.swap(next);
        m_state = RAW;
        return true;
    }
    uint32_t const kind = frame_kind(next.data());
    if (m_kind != 0 && kind != m_kind) {
        m_state = BOUNDARY;
        return false;
    }
    if (!fetch_more(next, length)) {
        // Cut short by the end of the input: the sound ends with the frame before.
        m_state = ENDED;
        return false;
    }
    if (is_header_frame(next)) {
        m_state = BOUNDARY;
        return false;
    }
    m_kind = kind;
    m_frame.swap(next);
    next.clear();
    return true;
}

size_t WholeFrames::read(uint8_t* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        if (m_used < m_frame.size()) {
            size_t const n = std::min(size - done, m_frame.size() - m_used);
            memcpy(out + done, m_frame.data() + m_used, n);
            m_used += n;
            done += n;
        } else if (m_state == RAW) {
            return done + m_fetch(m_source, out + done, size - done);
        } else if (m_state != FRAMES || !load()) {
            break;
        }
    }
    return done;
}

bool WholeFrames::next_stream(std::vector<uint8_t>& start)
{
    if (m_state == FRAMES) {
        // The decoder stopped by itself, at the count its stream's header
        // gave: a frame it began to take and left is the next stream's first.
        if (m_used < m_frame.size())
            m_after.insert(m_after.begin(), m_frame.begin(), m_frame.end());
        m_frame.clear();
        m_used = 0;
    } else if (m_state != BOUNDARY) {
        return false;
    }
    if (fetch_more(m_after, HEADER_BYTES) && starts_with(m_after, "TAG")) {
        // The ID3v1 tag at the end of the file before.
        if (!fetch_more(m_after, ID3V1_BYTES))
            return false;
        m_after.erase(m_after.begin(), m_after.begin() + ID3V1_BYTES);
    }
    // A frame, or an ID3v2 tag with a frame after it; not a tag that a
    // tagger appended after the last frame.
    size_t tag = 0;
    if (fetch_more(m_after, ID3V2_HEADER_BYTES))
        tag = id3v2_length(m_after.data(), m_after.size());
    bool const follows = tag <= MAX_ID3V2_BYTES && fetch_more(m_after, tag + HEADER_BYTES)
        && mpeg_frame_length(m_after.data() + tag) > 0;
    m_state = ENDED;
    start.swap(m_after);
    m_after.clear();
    return follows;
}
