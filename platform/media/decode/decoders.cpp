// The only list of decoders, in probe order. libsndfile comes first: it is
// linked in and cheap, and FFmpeg's module is loaded only for the files that
// libsndfile cannot open, from a path and from a one-pass input alike: a
// WAV, FLAC, MP3 or Ogg file through a pipe is libsndfile's, as it is by
// path. A new decoder is one file and one line here.
//
// A regular file is opened by path by each decoder in turn, which may seek
// in it. Any other input (a pipe, a FIFO, a terminal) can be read only once:
// it is opened here, once, and the bytes that a decoder reads while it
// probes are kept, so that the next decoder reads the same input from its
// first byte again. Opening such a path a second time would wait for a new
// writer of a FIFO, and a pipe's bytes would be gone.
#include "decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

DecoderBackend const kDecoders[] = {
    { sndfile_open, sndfile_open_stream },
    { ffmpeg_open, ffmpeg_open_stream },
};

// The most bytes taken from the input in one read of its own.
enum { INPUT_READ_BYTES = 64 * 1024 };

// An input read once. While the decoders probe it, everything read is kept;
// Rewind starts the next decoder at the first byte again. Once a decoder has
// opened it, the kept bytes are handed out once more and then freed, and the
// rest goes from the input to the decoder as it comes.
class OnePassInput final : public ByteStream {
public:
    OnePassInput(int fd, bool owned, int stop_fd) : m_fd(fd), m_owned(owned), m_stop_fd(stop_fd) { }
    ~OnePassInput() override
    {
        if (m_owned)
            close(m_fd);
    }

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
    int m_stop_fd; // polls readable once the reads must give up; -1 for none
    std::vector<uint8_t> m_kept; // the input's first bytes, while they may be read again
    size_t m_pos = 0;            // where the current reader is in m_kept
    bool m_keeping = true;
    bool m_ended = false;
    Status m_failure = STATUS_OK;
};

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
        Status const status = fill(std::max(size, size_t(INPUT_READ_BYTES)), true);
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

// Answers at once for the paths that no decoder could open, so that a missing
// file, a directory or an empty file never costs the loading of a module. On
// success `fd` is open on the input and `regular` says whether it is a
// regular file.
Status check_path(char const* path, bool standard_input, int& fd, bool& regular)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, where no
    // stop could reach the wait.
    fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    struct stat st;
    Status status = STATUS_OK;
    if (fstat(fd, &st) != 0)
        status = -errno;
    else if (S_ISDIR(st.st_mode))
        status = -EISDIR;
    else if (S_ISREG(st.st_mode) && st.st_size == 0)
        status = STATUS_UNSUPPORTED_FILE;
    regular = S_ISREG(st.st_mode);
    if (status < 0 && !standard_input) {
        close(fd);
        fd = -1;
    }
    return status;
}

// The main thread. Each decoder in turn reads the input from its first byte.
Status open_stream(char const* path, OnePassInput& input, std::unique_ptr<DecodedFile>& file)
{
    // A writer that came and went without a byte leaves nothing to decode.
    if (!input.HasData())
        return input.Interrupted() ? STATUS_INTERRUPTED : STATUS_UNSUPPORTED_FILE;
    for (DecoderBackend const& decoder : kDecoders) {
        input.Rewind();
        if (decoder.open_stream(path, input, file) == STATUS_OK && file) {
            input.StopKeeping();
            return STATUS_OK;
        }
        file.reset();
        if (input.Interrupted())
            return STATUS_INTERRUPTED;
    }
    return STATUS_UNSUPPORTED_FILE;
}

} // namespace

// The main thread.
Status open_decoded_file(char const* path, bool standard_input, int stop_fd, std::unique_ptr<DecodedFile>& file,
                         std::unique_ptr<ByteStream>& stream)
{
    file.reset();
    stream.reset();
    if (!path || !*path)
        return STATUS_BAD_VALUE;
    int fd = -1;
    bool regular = false;
    Status const status = check_path(path, standard_input, fd, regular);
    if (status < 0)
        return status;

    if (!regular) {
        std::unique_ptr<OnePassInput> input(new (std::nothrow) OnePassInput(fd, !standard_input, stop_fd));
        if (!input) {
            if (!standard_input)
                close(fd);
            return STATUS_NO_MEMORY;
        }
        Status const opened = open_stream(path, *input, file);
        if (opened == STATUS_OK)
            stream = std::move(input);
        return opened;
    }

    // Standard input on a regular file is opened anew through its
    // descriptor, so that each decoder reads it from its start and may seek.
    char const* const by_path = standard_input ? "/dev/stdin" : path;
    Status opened = STATUS_UNSUPPORTED_FILE;
    for (DecoderBackend const& decoder : kDecoders) {
        if (decoder.open(by_path, file) == STATUS_OK && file) {
            opened = STATUS_OK;
            break;
        }
        file.reset();
    }
    if (!standard_input)
        close(fd);
    return opened;
}
