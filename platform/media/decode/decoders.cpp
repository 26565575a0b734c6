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
//
// Standard input is the descriptor the program was handed, never a path:
// reopening /dev/stdin would start a regular file again at its first byte
// rather than where the caller left it, and would need the right to open
// the file by name, which the caller may have and the program not.
#include "decoder.h"
#include "inputs.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DecoderBackend const kDecoders[] = {
    { sndfile_open, sndfile_open_stream },
    { ffmpeg_open, ffmpeg_open_stream },
};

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
    int const flags = standard_input ? fcntl(fd, F_GETFL) : O_RDONLY;
    if (fstat(fd, &st) != 0 || flags < 0)
        status = -errno;
    else if ((flags & O_ACCMODE) == O_WRONLY)
        // Never readable; the write end of a pipe would wait for bytes for
        // ever, where a read would fail at once.
        status = -EBADF;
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

// What a failed open says when no decoder opens the file: that no decoder
// can, unless one of them could not even try for want of descriptors, which
// is then the reason (the file may be one that plays).
Status kept_failure(Status so_far, Status decoder)
{
    return status_out_of_descriptors(so_far) || !status_out_of_descriptors(decoder) ? so_far : decoder;
}

// The main thread. Each decoder in turn reads the input from its first byte.
template <typename Input>
Status open_stream(char const* path, Input& input, std::unique_ptr<DecodedFile>& file)
{
    // A writer that came and went without a byte leaves nothing to decode.
    if (!input.HasData())
        return input.Interrupted() ? STATUS_INTERRUPTED : STATUS_UNSUPPORTED_FILE;
    Status failure = STATUS_UNSUPPORTED_FILE;
    for (DecoderBackend const& decoder : kDecoders) {
        input.Rewind();
        // No decoder comes after the last to read the input again, so what
        // it reads need not be kept: endless bytes that it skips through,
        // looking for a sound, would otherwise all stay in memory.
        if (&decoder == &kDecoders[std::size(kDecoders) - 1])
            input.StopKeeping();
        Status const status = decoder.open_stream(path, input, file);
        if (status == STATUS_OK && file) {
            input.StopKeeping();
            return STATUS_OK;
        }
        file.reset();
        if (input.Interrupted())
            return STATUS_INTERRUPTED;
        failure = kept_failure(failure, status);
    }
    return failure;
}

// The main thread. Opens `input` as above and, once a decoder has it, hands
// it to `stream`, which the file reads from.
template <typename Input>
Status open_input(char const* path, std::unique_ptr<Input> input, std::unique_ptr<DecodedFile>& file,
                  std::unique_ptr<ByteStream>& stream)
{
    if (!input)
        return STATUS_NO_MEMORY;
    Status const opened = open_stream(path, *input, file);
    if (opened == STATUS_OK)
        stream = std::move(input);
    return opened;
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
        if (!input && !standard_input)
            close(fd);
        return open_input(path, std::move(input), file, stream);
    }

    if (standard_input) {
        // The file from where the descriptor is, as `cat -` reads it.
        OpenFile open_file { fd, 0, 0 };
        struct stat st;
        off_t const at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || fstat(fd, &st) != 0)
            return -errno;
        open_file.base = at;
        open_file.length = st.st_size > at ? st.st_size - at : 0;
        return open_input(path, std::unique_ptr<FileInput>(new (std::nothrow) FileInput(open_file)), file, stream);
    }

    Status opened = STATUS_UNSUPPORTED_FILE;
    for (DecoderBackend const& decoder : kDecoders) {
        Status const status = decoder.open(path, file);
        if (status == STATUS_OK && file) {
            opened = STATUS_OK;
            break;
        }
        file.reset();
        opened = kept_failure(opened, status);
    }
    close(fd);
    return opened;
}
