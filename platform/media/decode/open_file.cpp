// Reads of a regular file handed over open, shared by every decoder and by
// the input that holds it.
#include "decoder.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

// Any thread that reads.
Status read_open_file(OpenFile const& file, int64_t at, void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (at < 0 || at >= file.length)
        return STATUS_OK;
    size = size_t(std::min<int64_t>(int64_t(size), file.length - at));
    while (got < size) {
        ssize_t const n = pread(file.fd, static_cast<uint8_t*>(buffer) + got, size - got,
                                off_t(file.base + at + int64_t(got)));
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
