// The only list of decoders, in probe order. libsndfile comes first: it is
// linked in and cheap, and FFmpeg's module is loaded only for the files that
// libsndfile cannot open: a WAV, FLAC, MP3 or Ogg file is libsndfile's,
// by path and through a pipe alike. A new decoder is one file and one line
// here.
//
// The input is opened here, once, and every decoder in turn reads it from
// its first byte (inputs.h). A regular file is read where it lies. Any other
// input (a pipe, a FIFO, a terminal) can be read only once, and what the
// decoders read of it while they probe is kept, so that the next decoder
// reads the same bytes again: opening such a path a second time would wait
// for a new writer of a FIFO, and a pipe's bytes would be gone.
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

DecoderOpen const kDecoders[] = { sndfile_open, ffmpeg_open };

// Opens the input of `path` (or standard input), answering at once for one
// that no decoder could open, so that a missing file, a directory or an
// empty file never costs the loading of a module.
Status open_input(char const* path, bool standard_input, int stop_fd, std::unique_ptr<Input>& input)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, where no
    // stop could reach the wait.
    int const fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    bool const owned = !standard_input;
    struct stat st;
    int const flags = standard_input ? fcntl(fd, F_GETFL) : O_RDONLY;
    Status status = STATUS_OK;
    off_t at = 0;
    if (fstat(fd, &st) != 0 || flags < 0)
        status = -errno;
    else if ((flags & O_ACCMODE) == O_WRONLY)
        // Never readable; the write end of a pipe would wait for bytes for
        // ever, where a read would fail at once.
        status = -EBADF;
    else if (S_ISDIR(st.st_mode))
        status = -EISDIR;
    else if (S_ISREG(st.st_mode) && standard_input && (at = lseek(fd, 0, SEEK_CUR)) < 0)
        status = -errno;
    else if (S_ISREG(st.st_mode) && st.st_size <= at)
        status = STATUS_UNSUPPORTED_FILE; // empty from where it is read
    if (status == STATUS_OK && S_ISREG(st.st_mode))
        // A standard input on a file from where the descriptor is, as `cat -` reads it.
        input.reset(new (std::nothrow) RegularFileInput(fd, owned, at, st.st_size - at));
    else if (status == STATUS_OK)
        input.reset(new (std::nothrow) PipeInput(fd, owned, stop_fd));
    if (status == STATUS_OK && !input)
        status = STATUS_NO_MEMORY;
    if (status < 0 && owned)
        close(fd);
    return status;
}

// The main thread. Each decoder in turn opens `input` from its first byte.
Status open_with_decoders(char const* path, Input& input, PipeInput* pipe, std::unique_ptr<DecodedFile>& file)
{
    // A writer that came and went without a byte leaves nothing to decode.
    if (pipe && !pipe->HasData())
        return pipe->Interrupted() ? STATUS_INTERRUPTED : STATUS_UNSUPPORTED_FILE;
    for (DecoderOpen const& open : kDecoders) {
        // No decoder comes after the last to read the input again, so what
        // it reads need not be kept: endless bytes that it skips through,
        // looking for a sound, would otherwise all stay in memory.
        if (pipe && &open == &kDecoders[std::size(kDecoders) - 1])
            pipe->Release();
        if (open(path, input, file) == STATUS_OK && file) {
            if (pipe)
                pipe->Release();
            return STATUS_OK;
        }
        file.reset();
        if (pipe && pipe->Interrupted())
            return STATUS_INTERRUPTED;
    }
    return STATUS_UNSUPPORTED_FILE;
}

} // namespace

// The main thread.
Status open_decoded_file(char const* path, bool standard_input, int stop_fd, std::unique_ptr<DecodedFile>& file,
                         std::unique_ptr<Input>& input)
{
    file.reset();
    input.reset();
    if (!path || !*path)
        return STATUS_BAD_VALUE;
    std::unique_ptr<Input> opened;
    Status status = open_input(path, standard_input, stop_fd, opened);
    if (status < 0)
        return status;
    status = open_with_decoders(path, *opened, dynamic_cast<PipeInput*>(opened.get()), file);
    if (status == STATUS_OK)
        input = std::move(opened);
    return status;
}
