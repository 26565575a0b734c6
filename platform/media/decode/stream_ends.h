// Whether a container file was cut short. Neither libsndfile nor FFmpeg
// tells a stream that ends in the middle of an Ogg page or of a Matroska
// segment from one that ends where it should: both only say that the data
// has ended. The containers say how long they are, though, and this reads
// it from the first and the last bytes of the file. Bytes after a stream
// that ended whole (an ID3v1 or APE tag that a tagger appended, padding)
// are no cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Input;

// Where the first of several Ogg streams one after another (as `cat a.ogg
// b.ogg` makes) ends in the first `length` bytes of `input`: at the first
// page that begins a stream after a page that did not. `length` itself for
// any other input, one of a single stream (or several side by side, whose
// first pages all come first), and one whose pages stop before such a page.
int64_t ogg_first_stream_end(Input& input, int64_t length);

class StreamEnds {
public:
    // The `size` bytes of a one-pass input from `offset`, as they are read:
    // only those past what was added before count, so that a reader that
    // reads some bytes again adds each once. Only an Ogg stream keeps its
    // last bytes.
    void add(uint64_t offset, uint8_t const* data, size_t size);
    // The first and the last of the first `length` bytes of an input;
    // false when they cannot be read.
    bool load(Input& input, int64_t length);
    // Only the first of them, which hold a Matroska segment's length:
    // loaded as the input is opened, while they are there.
    bool load_head(Input& input, int64_t length);
    // Once loaded so: whether the container goes on past what was read of
    // the input, which is judged up to `end`, where a read came to its end
    // (the input may have shrunk since it was opened; -1: no read did). An
    // input whose bytes there can no longer be read at all was cut below
    // them, where that is before its length at open.
    bool cut_short_as_read(Input& input, int64_t end) const;
    // Whether the container says that it goes on past what was read: an
    // Ogg stream whose last whole page is not flagged as the last of its
    // stream, a Matroska or WebM segment longer than the file. False for any
    // other container, and for an Ogg stream with no whole page among its
    // last bytes, which cannot be judged.
    bool cut_short() const;
    // Whether an Ogg stream's last whole page among the last bytes is
    // flagged as the last of its stream and ends at or before `position`:
    // a reader that has got that far has read the whole stream, and what
    // it could not make sense of after it is trailing bytes.
    bool ended_whole_before(uint64_t position) const;
    // How many of the last bytes are looked at: two of the longest Ogg
    // pages, so that a page cut anywhere leaves the whole one before it in
    // view, and room for what a tagger appends after the last page.
    static size_t const TAIL_BYTES;

private:
    bool keeps_tail() const;
    // Whether the last whole Ogg page among the last bytes is flagged as the
    // last; `found` whether there is one, `end` where in the stream it ends.
    bool ogg_last_page(bool& found, uint64_t& end) const;

    std::vector<uint8_t> m_head; // at most HEAD_BYTES
    std::vector<uint8_t> m_tail; // the last TAIL_BYTES, at the end of the vector
    uint64_t m_length = 0;
};
