#include "inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// The most bytes taken from the input in one read of its own.
enum { INPUT_READ_BYTES = 64 * 1024 };

} // namespace

OnePassInput::~OnePassInput()
{
    if (m_owned)
        close(m_fd);
}

// Waits until the input can be read without blocking, or until the stop
// descriptor polls readable. A FIFO that no writer has opened yet polls as nothing
// at all, so the wait goes on for the writer; once a writer has closed it,
// it polls as hung up, and the read that follows sees its end. Without
// `wait`, answers at once: -EAGAIN when nothing has come.
Status OnePassInput::wait_readable(bool wait)
{
    for (;;) {
        pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_stop_fd, POLLIN, 0 } };
        int const count = poll(fds, m_stop_fd >= 0 ? 2 : 1, wait ? -1 : 0);
        if (count < 0 && errno != EINTR)
            return -errno;
        if (count > 0 && fds[1].revents != 0)
            return STATUS_INTERRUPTED;
        if (count > 0 && fds[0].revents != 0)
            return STATUS_OK;
        if (count == 0)
            return -EAGAIN;
    }
}

// Reads up to `size` bytes from the input into `into`, setting `got`; none
// at the end of the input, nor, without `wait`, when nothing has come yet.
Status OnePassInput::read_some(void* into, size_t size, bool wait, size_t& got)
{
    got = 0;
    while (!m_ended) {
        if (m_failure < 0)
            return m_failure;
        Status const ready = wait_readable(wait);
        if (ready == -EAGAIN)
            return STATUS_OK;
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

// Reads up to `more` bytes from the input onto the end of m_kept; none at
// the end of the input. Waits for the first of them unless told not to.
Status OnePassInput::fill(size_t more, bool wait)
{
    if (m_failure < 0)
        return m_failure;
    size_t const old = m_kept.size();
    m_kept.resize(old + more);
    size_t got = 0;
    Status const status = read_some(m_kept.data() + old, more, wait, got);
    m_kept.resize(old + got);
    return status;
}

// The thread that reads the file: the main thread while opening, then the
// loader.
Status OnePassInput::Read(void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (size == 0)
        return STATUS_OK;
    if (m_pos >= m_kept.size() && m_keeping) {
        // Never more at once than a read of the input's own: a decoder may
        // ask for all of a packet whose size a damaged header makes
        // gigabytes, and the bytes kept are made room for before they come.
        Status const status = fill(INPUT_READ_BYTES, true);
        if (status < 0)
            return status;
    }
    if (m_pos < m_kept.size()) {
        got = std::min(size, m_kept.size() - m_pos);
        memcpy(buffer, m_kept.data() + m_pos, got);
        m_pos += got;
        if (!m_keeping && m_pos == m_kept.size()) {
            // Handed out for the last time.
            std::vector<uint8_t>().swap(m_kept);
            m_pos = 0;
        }
        return STATUS_OK;
    }
    // Past what was kept: straight from the input into the decoder's buffer.
    return read_some(buffer, size, true, got);
}

// The main thread, while probing.
Status OnePassInput::Peek(size_t least, size_t most, uint8_t const*& data, size_t& size)
{
    while (m_kept.size() - m_pos < least && !m_ended) {
        Status const status = fill(least - (m_kept.size() - m_pos), true);
        if (status < 0)
            return status;
    }
    // Whatever more has already come, without waiting for it.
    while (m_kept.size() - m_pos < most && !m_ended) {
        size_t const before = m_kept.size();
        Status const status = fill(most - (m_kept.size() - m_pos), false);
        if (status < 0)
            return status;
        if (m_kept.size() == before)
            break;
    }
    data = m_kept.data() + m_pos;
    size = std::min(m_kept.size() - m_pos, most);
    return STATUS_OK;
}

// The thread that reads the file: the main thread while opening, then the
// loader.
Status FileInput::Read(void* buffer, size_t size, size_t& got)
{
    Status const status = read_open_file(m_file, m_pos, buffer, size, got);
    m_pos += int64_t(got);
    return status;
}

// The main thread, while probing. A file has every byte at hand.
Status FileInput::Peek(size_t, size_t most, uint8_t const*& data, size_t& size)
{
    m_peeked.resize(most);
    Status const status = read_open_file(m_file, m_pos, m_peeked.data(), most, size);
    data = m_peeked.data();
    return status;
}

// The loader thread.
Status ResumedInput::Read(void* buffer, size_t size, size_t& got)
{
    if (m_at == m_start.size())
        return m_rest.Read(buffer, size, got);
    got = std::min(size, m_start.size() - m_at);
    memcpy(buffer, m_start.data() + m_at, got);
    m_at += got;
    if (m_at == m_start.size()) {
        // Handed out: freed.
        std::vector<uint8_t>().swap(m_start);
        m_at = 0;
    }
    return STATUS_OK;
}
