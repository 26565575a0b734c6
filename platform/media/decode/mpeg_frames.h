// The frames of an MPEG audio stream (MP3, and layers I and II) as they lie
// in its bytes. libsndfile decodes such a stream with libmpg123, which takes
// a length from the stream's first frames: a Xing or Info header's frame
// count, which describes only the first of several files joined with `cat`,
// or, given the length of the input, an estimate from the first frame's bit
// rate, which a VBR stream without such a header (what an encoder writing
// into a pipe makes) outruns by far. Without a length it reads to the end of
// the data, but fails on a frame cut short there. WholeFrames stands between
// the two: it hands the decoder whole frames only, and stops it where
// another stream begins, so that the next can be opened where the last ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The length in bytes of the frame whose four header bytes are at `header`;
// 0 for bytes that are no frame header (nor a free-format one, whose length
// only the next header tells).
size_t mpeg_frame_length(uint8_t const* header);

// The bytes that an ID3v2 tag whose first bytes are `head` (`size` of them,
// ten are enough) takes, its header and footer included; 0 for none.
size_t id3v2_length(uint8_t const* head, size_t size);

// The frames of one input, as a decoder reads them in order once it has
// opened the input. The main thread while opening, then the loader.
class WholeFrames {
public:
    // Reads up to `size` of the input's next bytes into `out`, in order;
    // fewer only at the end of the input or when it can no longer be read.
    using Fetch = size_t (*)(void* source, uint8_t* out, size_t size);

    WholeFrames(Fetch fetch, void* source) : m_fetch(fetch), m_source(source) { }

    // Up to `size` bytes for the decoder, from where the input is now, which
    // must be where a frame starts: those of whole frames, and 0 once the
    // frames end. They end at the end of the input, before a frame that it
    // cuts short, and where another stream begins: an ID3 tag, or a frame
    // with a Xing, Info or VBRI header or of another kind (layer, rate,
    // mono or not). Bytes that are neither are handed over as they come
    // from then on: the decoder finds its way through them itself.
    size_t read(uint8_t* out, size_t size);

    // Once the decoder has ended with nothing wrong: whether another stream
    // begins where the frames it was given end (past an ID3v1 tag there).
    // `start` is then given the bytes of it that were read from the input,
    // which the next stream is to begin with.
    bool next_stream(std::vector<uint8_t>& start);

private:
    bool load();
    bool fetch_more(std::vector<uint8_t>& bytes, size_t least);

    Fetch m_fetch;
    void* m_source;
    std::vector<uint8_t> m_frame; // the frame being handed over
    size_t m_used = 0;            // how much of it has been
    std::vector<uint8_t> m_after; // the bytes read past the frames' end
    uint32_t m_kind = 0;          // what a frame of this stream is, from its header; 0 until the first
    enum { FRAMES, RAW, BOUNDARY, ENDED } m_state = FRAMES;
};
