#include "inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace {

// The bytes of a pipe kept in one block, and so the most taken from it in
// one read of its own: a decoder may ask for all of a packet whose size a
// damaged header makes gigabytes, and no more room is made for bytes
// before they come than this.
enum { BLOCK_BYTES = 64 * 1024 };
// The smallest cover picture skipped, as above: a block's worth.
enum { COVER_BYTES = 64 * 1024 };

} // namespace

RegularFileInput::~RegularFileInput()
{
    if (m_owned)
        close(m_fd);
}

// The thread that reads the file.
Status RegularFileInput::ReadAt(int64_t offset, void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (offset < 0)
        return STATUS_BAD_VALUE;
    if (offset >= m_length)
        return STATUS_OK;
    size = size_t(std::min<int64_t>(int64_t(size), m_length - offset));
    while (got < size) {
        ssize_t const n = pread(m_fd, static_cast<uint8_t*>(buffer) + got, size - got,
                                off_t(m_base + offset + int64_t(got)));
        if (n == 0)
            break; // the file shrank while it was read: it ends where it ends now
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return got > 0 ? STATUS_OK : -errno;
        }
        got += size_t(n);
    }
    return STATUS_OK;
}

PipeInput::~PipeInput()
{
    if (m_owned)
        close(m_fd);
}

// Waits until the input can be read without blocking, or until the stop
// descriptor polls readable. A FIFO that no writer has opened yet polls as
// nothing at all, so the wait goes on for the writer; once a writer has
// closed it, it polls as hung up, and the read that follows sees its end.
Status PipeInput::wait_readable()
{
    for (;;) {
        pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_stop_fd, POLLIN, 0 } };
        int const count = poll(fds, m_stop_fd >= 0 ? 2 : 1, -1);
        if (count < 0 && errno != EINTR)
            return -errno;
        if (count > 0 && fds[1].revents != 0)
            return STATUS_INTERRUPTED;
        if (count > 0 && fds[0].revents != 0)
            return STATUS_OK;
    }
}

// Reads up to `size` bytes from the input into `into`, setting `got`; none
// at the end of the input. A failure, the stop among them, is kept: every
// later read fails the same way.
Status PipeInput::read_some(void* into, size_t size, size_t& got)
{
    got = 0;
    while (!m_ended) {
        if (m_failure < 0)
            return m_failure;
        Status const ready = wait_readable();
        if (ready < 0)
            return m_failure = ready;
        ssize_t const n = ::read(m_fd, into, size);
        if (n > 0) {
            got = size_t(n);
            return STATUS_OK;
        }
        if (n == 0)
            m_ended = true;
        else if (errno != EAGAIN && errno != EINTR)
            return m_failure = -errno;
    }
    return STATUS_OK;
}

// Reads what comes next of the input onto the end of the kept bytes, in a
// new block once the last is full; nothing at the end of the input.
Status PipeInput::fill()
{
    if (m_failure < 0)
        return m_failure;
    size_t used = size_t(m_end - m_start) - (m_blocks.empty() ? 0 : (m_blocks.size() - 1) * BLOCK_BYTES);
    if (m_blocks.empty() || used == BLOCK_BYTES) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[BLOCK_BYTES]);
        if (!block)
            return STATUS_NO_MEMORY;
        m_blocks.push_back(std::move(block));
        used = 0;
    }
    size_t got = 0;
    Status const status = read_some(m_blocks.back().get() + used, BLOCK_BYTES - used, got);
    m_end += int64_t(got);
    if (m_keeping && got > 0)
        skip_covers(m_end - int64_t(got));
    return status;
}

// A kept byte, and how many follow it in its block; null in a cover.
uint8_t* PipeInput::block_at(int64_t offset, size_t& room)
{
    int64_t const at = offset - m_start;
    size_t const within = size_t(at % BLOCK_BYTES);
    room = BLOCK_BYTES - within;
    uint8_t* const block = m_blocks[size_t(at / BLOCK_BYTES)].get();
    return block ? block + within : nullptr;
}

// Copies `size` kept bytes from `offset`, all within what is kept.
void PipeInput::copy_kept(int64_t offset, uint8_t* out, size_t size)
{
    for (size_t done = 0; done < size;) {
        size_t room = 0;
        uint8_t const* const from = block_at(offset + int64_t(done), room);
        size_t const n = std::min(room, size - done);
        if (from)
            memcpy(out + done, from, n);
        else
            memset(out + done, 0, n);
        done += n;
    }
}

// While decoders probe, once the bytes from `from` have come: follows a
// FLAC file's metadata blocks as their headers come, makes a large picture
// block a padding block, and blanks what has come of its body, freeing each
// block that lies wholly within it.
void PipeInput::skip_covers(int64_t from)
{
    if (m_flac_block == 0 && m_end >= 4) {
        uint8_t magic[4];
        copy_kept(0, magic, sizeof magic);
        m_flac_block = memcmp(magic, "fLaC", 4) == 0 ? 4 : -1;
    }
    while (m_flac_block > 0 && m_flac_block + 4 <= m_end) {
        uint8_t header[4];
        copy_kept(m_flac_block, header, sizeof header);
        int64_t const body = m_flac_block + 4;
        int64_t const size = int64_t(header[1]) << 16 | int64_t(header[2]) << 8 | header[3];
        // Unless a decoder has already been given the block's type.
        if ((header[0] & 0x7F) == 6 && size >= COVER_BYTES && m_flac_block >= m_given) {
            size_t room = 0;
            *block_at(m_flac_block, room) = uint8_t((header[0] & 0x80) | 1); // PADDING
            m_covers.emplace_back(body, body + size);
            from = std::min(from, body);
        }
        m_flac_block = header[0] & 0x80 ? -1 : body + size;
    }
    for (auto const& cover : m_covers) {
        for (int64_t at = std::max(from, cover.first); at < std::min(cover.second, m_end);) {
            size_t room = 0;
            uint8_t* const bytes = block_at(at, room);
            int64_t const n = std::min({ int64_t(room), cover.second - at, m_end - at });
            int64_t const start = at + int64_t(room) - BLOCK_BYTES;
            if (start >= cover.first && start + BLOCK_BYTES <= std::min(cover.second, m_end))
                m_blocks[size_t((start - m_start) / BLOCK_BYTES)].reset();
            else if (bytes)
                memset(bytes, 0, size_t(n));
            at += n;
        }
    }
}

// Frees the blocks that hold nothing from `offset` on; all of them from the
// end of what was read.
void PipeInput::drop_before(int64_t offset)
{
    if (offset >= m_end) {
        m_blocks.clear();
        m_start = m_end;
        return;
    }
    while (m_start + BLOCK_BYTES <= offset) {
        m_blocks.pop_front();
        m_start += BLOCK_BYTES;
    }
}

// The thread that reads the file: the main thread while opening, then the
// loader.
Status PipeInput::ReadAt(int64_t offset, void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (offset < 0)
        return STATUS_BAD_VALUE;
    if (size == 0)
        return STATUS_OK;
    if (offset < m_start)
        return STATUS_NOT_SUPPORTED; // dropped, or never kept
    if (!m_keeping)
        drop_before(offset);
    if (m_blocks.empty() && !m_keeping) {
        // Nothing kept and nothing to keep: past what is skipped, straight
        // from the input into the decoder's buffer.
        while (m_end < offset) {
            uint8_t skipped[4096];
            size_t n = 0;
            Status const status = read_some(skipped, size_t(std::min<int64_t>(offset - m_end, sizeof skipped)), n);
            if (status < 0 || n == 0)
                return status;
            m_end += int64_t(n);
        }
        Status const status = read_some(buffer, size, got);
        m_end += int64_t(got);
        m_start = m_end;
        return status;
    }
    while (m_end <= offset) {
        Status const status = fill();
        if (status < 0 || m_ended)
            return status;
    }
    got = size_t(std::min<int64_t>(int64_t(size), m_end - offset));
    copy_kept(offset, static_cast<uint8_t*>(buffer), got);
    m_given = std::max(m_given, offset + int64_t(got));
    return STATUS_OK;
}

Status RestOfInput::ReadAt(int64_t offset, void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (offset < 0)
        return STATUS_BAD_VALUE;
    if (m_keeping && offset < OPENING_BYTES) {
        size_t const want = size_t(std::min<int64_t>(OPENING_BYTES, offset + int64_t(size)));
        while (m_first.size() < want && !m_first_ended) {
            size_t const had = m_first.size();
            m_first.resize(want);
            size_t n = 0;
            Status const status = m_base.ReadAt(m_origin + int64_t(had), m_first.data() + had, want - had, n);
            m_first.resize(had + n);
            if (status < 0)
                return status;
            m_first_ended = n == 0;
        }
    }
    if (size_t(offset) < m_first.size()) {
        got = std::min(size, m_first.size() - size_t(offset));
        memcpy(buffer, m_first.data() + offset, got);
        return STATUS_OK;
    }
    if (!m_keeping && !m_first.empty())
        std::vector<uint8_t>().swap(m_first); // read past: they are not asked for again
    if (m_first_ended)
        return STATUS_OK;
    return m_base.ReadAt(m_origin + offset, buffer, size, got);
}
