// The only list of decoders, in probe order. libsndfile comes first: it is
// linked in and cheap, and FFmpeg's module is loaded only for the files that
// libsndfile cannot open. A new decoder is one file and one line here.
#include "decoder.h"

#include "../app_services/application.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DecoderBackend const kDecoders[] = {
    { "sndfile", sndfile_open },
    { "ffmpeg", ffmpeg_open },
};

// How often a wait for a pipe's writer looks whether the application is quitting.
constexpr int kQuitCheckMs = 50;

// Waits until the pipe or FIFO `fd` has something to read. Until then the
// decoders' own open and first read would block in the kernel, where a quit
// signal cannot reach them, for a writer that may never come. A quit request
// ends the wait (STATUS_INTERRUPTED); a writer that came and went without a
// byte leaves nothing to decode.
Status wait_for_data(int fd)
{
    for (;;) {
        if (the_app != nullptr && the_app->IsQuitting())
            return STATUS_INTERRUPTED;
        pollfd ready = { fd, POLLIN, 0 };
        int const count = poll(&ready, 1, kQuitCheckMs);
        if (count < 0 && errno != EINTR)
            return -errno;
        if (count > 0)
            return (ready.revents & POLLIN) != 0 ? STATUS_OK : STATUS_UNSUPPORTED_FILE;
    }
}

// Answers at once for the paths that no decoder could open, so that a missing
// file, a directory or an empty file never costs the loading of a module, and
// waits for a pipe's first data. On success `fd` is left open on the path:
// it keeps a pipe's reader end, and what its writer wrote, alive until the
// decoders have opened it themselves.
Status check_path(char const* path, int& fd)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    else if (S_ISFIFO(st.st_mode))
        status = wait_for_data(fd);
    if (status < 0) {
        close(fd);
        fd = -1;
    }
    return status;
}

} // namespace

// The main thread.
Status open_decoded_file(char const* path, std::unique_ptr<DecodedFile>& file)
{
    file.reset();
    if (!path || !*path)
        return STATUS_BAD_VALUE;
    int fd = -1;
    Status const status = check_path(path, fd);
    if (status < 0)
        return status;
    Status opened = STATUS_UNSUPPORTED_FILE;
    for (DecoderBackend const& decoder : kDecoders) {
        if (decoder.open(path, file) == STATUS_OK && file) {
            opened = STATUS_OK;
            break;
        }
        file.reset();
    }
    close(fd);
    return opened;
}
