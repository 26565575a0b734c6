// Whether a container file was cut short. Neither libsndfile nor FFmpeg
// tells a stream that ends in the middle of an Ogg page or of a Matroska
// segment from one that ends where it should: both only say that the data
// has ended. The containers say how long they are, though, and this reads
// it from the first and the last bytes of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class StreamEnds {
public:
    // The bytes of a one-pass input as they are read, in order.
    void add(uint8_t const* data, size_t size);
    // The first and the last bytes of the regular file `path`; false when
    // it cannot be read.
    bool load_file(char const* path);
    // The first and the last of the `length` bytes of `fd` from `base`.
    bool load_file(int fd, uint64_t base, uint64_t length);
    // Whether the container says that it goes on past what was read: an
    // Ogg stream whose last page is incomplete or is not flagged as the
    // last, a Matroska or WebM segment longer than the file. False for any
    // other container.
    bool cut_short() const;
    // The same for the regular file `path`; false when it cannot be read.
    static bool file_cut_short(char const* path);
    // The same for the `length` bytes of the open regular file `fd` from
    // `base`, read where they are; false when they cannot be read.
    static bool file_cut_short(int fd, uint64_t base, uint64_t length);

private:
    std::vector<uint8_t> m_head; // at most HEAD_BYTES
    std::vector<uint8_t> m_tail; // the last TAIL_BYTES, at the end of the vector
    uint64_t m_length = 0;
};
