// The inputs that the decoders read without opening a path: one read once
// (a pipe, a FIFO, a terminal) and a regular file handed over as a
// descriptor (standard input). decoders.cpp opens them; each decoder in
// turn reads one from its first byte while it probes. And the rest of a
// one-pass input, from where a stream in it ended, which a decoder opens
// for the stream that follows.
#pragma once

#include "decoder.h"

#include <vector>

// An input read once. While the decoders probe it, everything read is kept;
// Rewind starts the next decoder at the first byte again. Once a decoder has
// opened it, the kept bytes are handed out once more and then freed, and the
// rest goes from the input to the decoder as it comes.
class OnePassInput final : public ByteStream {
public:
    // `stop_fd` polls readable once the reads must give up (-1 for none);
    // `owned` closes `fd` with the input.
    OnePassInput(int fd, bool owned, int stop_fd) : m_fd(fd), m_owned(owned), m_stop_fd(stop_fd) { }
    ~OnePassInput() override;
    OnePassInput(OnePassInput const&) = delete;
    OnePassInput& operator=(OnePassInput const&) = delete;

    Status Read(void* buffer, size_t size, size_t& got) override;
    Status Peek(size_t least, size_t most, uint8_t const*& data, size_t& size) override;

    // The main thread, between decoders.
    void Rewind() { m_pos = 0; }
    // The main thread, once a decoder has opened the input.
    void StopKeeping() { m_keeping = false; }
    // Whether a read was given up for the stop.
    bool Interrupted() const { return m_failure == STATUS_INTERRUPTED; }
    // Waits for the first byte: false when the input ended (or failed)
    // without one.
    bool HasData() { return m_kept.size() > 0 || (fill(1, true) == STATUS_OK && m_kept.size() > 0); }

private:
    Status wait_readable(bool wait);
    Status read_some(void* into, size_t size, bool wait, size_t& got);
    Status fill(size_t more, bool wait);

    int m_fd;
    bool m_owned;
    int m_stop_fd;
    std::vector<uint8_t> m_kept; // the input's first bytes, while they may be read again
    size_t m_pos = 0;            // where the current reader is in m_kept
    bool m_keeping = true;
    bool m_ended = false;
    Status m_failure = STATUS_OK;
};

// A regular file handed over open: read with pread from where the
// descriptor was, which is never moved, so each decoder in turn reads it
// from that first byte and may seek in it as in a file opened by path.
// The descriptor stays the caller's.
class FileInput final : public ByteStream {
public:
    explicit FileInput(OpenFile const& file) : m_file(file) { }

    OpenFile const* File() const override { return &m_file; }
    Status Read(void* buffer, size_t size, size_t& got) override;
    Status Peek(size_t least, size_t most, uint8_t const*& data, size_t& size) override;

    // The main thread, between decoders.
    void Rewind() { m_pos = 0; }
    void StopKeeping() { std::vector<uint8_t>().swap(m_peeked); }
    bool Interrupted() const { return false; }
    bool HasData() { return m_file.length > 0; }

private:
    OpenFile m_file;
    int64_t m_pos = 0;
    std::vector<uint8_t> m_peeked;
};

// The rest of a one-pass input from where a stream in it ended, for the
// stream that follows: the bytes of it already read, then the input's own.
// Only a decoder that knows the format reads it, and never peeks.
class ResumedInput final : public ByteStream {
public:
    // `owned` is the input before, when it is one of these too.
    ResumedInput(std::vector<uint8_t> start, ByteStream& rest, std::unique_ptr<ByteStream> owned)
        : m_start(std::move(start)), m_rest(rest), m_owned(std::move(owned))
    { }

    Status Read(void* buffer, size_t size, size_t& got) override;
    Status Peek(size_t, size_t, uint8_t const*&, size_t&) override { return STATUS_NOT_SUPPORTED; }

private:
    std::vector<uint8_t> m_start;
    size_t m_at = 0;
    ByteStream& m_rest;
    std::unique_ptr<ByteStream> m_owned;
};
