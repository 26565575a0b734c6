// The only list of decoders, in probe order. libsndfile comes first: it is
// linked in and cheap, and FFmpeg's module is loaded only for the files that
// libsndfile cannot open. A new decoder is one file and one line here.
#include "decoder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DecoderBackend const kDecoders[] = {
    { "sndfile", sndfile_open },
    { "ffmpeg", ffmpeg_open },
};

// Answers at once for the paths that no decoder could open, so that a missing
// file, a directory or an empty file never costs the loading of a module.
Status check_path(char const* path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int const fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    close(fd);
    return status;
}

} // namespace

// The main thread.
Status open_decoded_file(char const* path, std::unique_ptr<DecodedFile>& file)
{
    file.reset();
    if (!path || !*path)
        return STATUS_BAD_VALUE;
    Status const status = check_path(path);
    if (status < 0)
        return status;
    for (DecoderBackend const& decoder : kDecoders) {
        if (decoder.open(path, file) == STATUS_OK && file)
            return STATUS_OK;
        file.reset();
    }
    return STATUS_UNSUPPORTED_FILE;
}
