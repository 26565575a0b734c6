// The two kinds of input that the decoders read (decoder.h): a regular file,
// read where it lies, and one that can be read only once, kept as it comes.
// decoders.cpp makes them, once for each file. And the rest of either from
// where a stream in it ended, which a decoder opens for the stream after.
#pragma once

#include "decoder.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

// A regular file: the `length` bytes from `base`, where the descriptor was
// when it was handed over, read with pread, so that the descriptor's offset
// never moves. `owned` closes the descriptor with the input (a file opened
// by path); standard input stays the caller's.
class RegularFileInput final : public Input {
public:
    RegularFileInput(int fd, bool owned, int64_t base, int64_t length)
        : m_fd(fd), m_owned(owned), m_base(base), m_length(length) { }
    ~RegularFileInput() override;
    RegularFileInput(RegularFileInput const&) = delete;
    RegularFileInput& operator=(RegularFileInput const&) = delete;

    Status ReadAt(int64_t offset, void* buffer, size_t size, size_t& got) override;
    int64_t Length() const override { return m_length; }

private:
    int m_fd;
    bool m_owned;
    int64_t m_base;
    int64_t m_length;
};

// An input read once: a pipe, a FIFO, a terminal. A read at an offset that
// has not come yet reads on until it has; every byte read is kept once, in
// blocks, for as long as a decoder may ask for it again. While the decoders
// probe, that is all of them, so that the next decoder reads the input from
// its first byte again. Once the last decoder has it (Release), a read drops
// what lies before the offset it reads at, and one of an offset no longer
// kept fails.
//
// A FLAC file's cover picture is the one large thing in front of its sound,
// often some MB of a scan, which no decoder needs for the sound and which
// libFLAC would hold in memory once more while libsndfile opens the file.
// While decoders probe, a picture block of COVER_BYTES or more is given to
// them as a padding block, of zeros, which they skip, and its bytes are read
// through without being kept.
class PipeInput final : public Input {
public:
    // `stop_fd` polls readable once the reads must give up (-1 for none);
    // `owned` closes `fd` with the input.
    PipeInput(int fd, bool owned, int stop_fd) : m_fd(fd), m_owned(owned), m_stop_fd(stop_fd) { }
    ~PipeInput() override;
    PipeInput(PipeInput const&) = delete;
    PipeInput& operator=(PipeInput const&) = delete;

    // A read gives what has come, at least one byte unless the input has
    // ended: a decoder that wants more reads again.
    Status ReadAt(int64_t offset, void* buffer, size_t size, size_t& got) override;
    int64_t Length() const override { return -1; }

    // The main thread, before the last decoder probes the input or once one
    // has opened it: no decoder will read it from its start again.
    void Release() { m_keeping = false; }
    // Whether a read was given up for the stop.
    bool Interrupted() const { return m_failure == STATUS_INTERRUPTED; }
    // The main thread, before any read: waits for the first byte; false
    // when the input ended (or failed) without one.
    bool HasData() { return m_end > 0 || (fill() == STATUS_OK && m_end > 0); }

private:
    Status wait_readable();
    Status read_some(void* into, size_t size, size_t& got);
    Status fill();
    void drop_before(int64_t offset);
    void skip_covers(int64_t from);
    uint8_t* block_at(int64_t offset, size_t& room);
    void copy_kept(int64_t offset, uint8_t* out, size_t size);

    int m_fd;
    bool m_owned;
    int m_stop_fd;
    bool m_keeping = true;
    bool m_ended = false;
    Status m_failure = STATUS_OK;
    // The bytes kept, from m_start (a whole number of blocks into the input)
    // to m_end, where the next byte read from the input goes.
    // A block that lies within a cover is null, and reads as zeros.
    std::deque<std::unique_ptr<uint8_t[]>> m_blocks;
    int64_t m_start = 0;
    int64_t m_end = 0;
    // A FLAC file's next metadata block header, while decoders probe; -1
    // once there is none (or no FLAC file); and the covers found so far.
    int64_t m_flac_block = 0;
    std::vector<std::pair<int64_t, int64_t>> m_covers;
    int64_t m_given = 0; // the end of the furthest bytes a decoder was given
};

// The bytes of `base` from `origin` on, where a stream in it ended, for the
// decoder of the stream that follows; `start` holds the first of them,
// which were read already. What the decoder reads of the first
// OPENING_BYTES while it opens them is kept, so that it may read those again
// as it would at the start of any input, though a pipe under them has let
// them go. The thread that reads the file.
class RestOfInput final : public Input {
public:
    RestOfInput(Input& base, int64_t origin, std::vector<uint8_t> start)
        : m_base(base), m_origin(origin), m_first(std::move(start)) { }

    Status ReadAt(int64_t offset, void* buffer, size_t size, size_t& got) override;
    int64_t Length() const override
    {
        int64_t const length = m_base.Length();
        return length < 0 ? -1 : length > m_origin ? length - m_origin : 0;
    }
    // Once the decoder has opened it: the first bytes are read only once more.
    void Release() { m_keeping = false; }

    enum { OPENING_BYTES = 64 * 1024 };

private:
    Input& m_base;
    int64_t m_origin;
    std::vector<uint8_t> m_first; // the first bytes, while kept
    bool m_keeping = true;
    bool m_first_ended = false; // the input ended within them
};
