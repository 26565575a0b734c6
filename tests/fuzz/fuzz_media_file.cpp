// Opens its input as a media file, negotiates every track, and reads every
// frame of the first raw-audio track in the loader's chunk size, as a run of
// the program would: once from a file, which the decoders may seek in, and
// once from a pipe, which they read in one pass from what was kept while
// they probed it.
#include "platform/app_services/file_ref.h"
#include "platform/media/decode/media_file.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void play(char const* path)
{
    FileRef ref;
    if (FileRefFromPath(path, &ref) != STATUS_OK)
        return;
    MediaFile file(&ref, 6);
    if (file.OpenStatus() < 0)
        return;
    MediaTrack* chosen = nullptr;
    MediaFormat format;
    for (int32_t i = 0; i < file.TrackCount(); ++i) {
        MediaTrack* track = file.TrackByIndex(i);
        MediaFormat tried = format;
        tried.type = MEDIA_RAW_AUDIO;
        if (!track || track->NegotiateOutputFormat(&tried) < 0 || tried.type != MEDIA_RAW_AUDIO)
            continue;
        size_t frame = audio_frame_size(tried.raw_audio);
        size_t chunk = tried.raw_audio.buffer_size;
        if (!chosen && frame != 0 && chunk != 0 && chunk % frame == 0 && chunk <= (64u << 20)) {
            chosen = track;
            format = tried;
        }
    }
    if (!chosen)
        return;
    size_t const chunk = format.raw_audio.buffer_size;
    size_t const frame = audio_frame_size(format.raw_audio);
    std::vector<uint8_t> buffer(chunk);
    // Bounded like a long file: the decoders must end by themselves.
    for (int reads = 0; reads < 100000; ++reads) {
        int64_t frames = int64_t(chunk / frame);
        if (chosen->ReadDecodedFrames(buffer.data(), &frames) < 0)
            break;
        if (frames < 0 || size_t(frames) > chunk / frame)
            __builtin_trap(); // a decoder wrote past what it was asked for
        if (size_t(frames) < chunk / frame)
            break;
    }
}

void write_all(int fd, uint8_t const* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            return; // a reader that stopped early closes the pipe: EPIPE
        done += size_t(n);
    }
}

void play_from_file(uint8_t const* data, size_t size)
{
    int fd = memfd_create("fuzz-input", 0);
    if (fd < 0)
        return;
    write_all(fd, data, size);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    play(path);
    close(fd);
}

// The pipe's reading end is opened anew by path, as a FIFO would be; a
// thread writes the input into it, as a program upstream would.
void play_from_pipe(uint8_t const* data, size_t size)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::thread writer([&] {
        write_all(ends[1], data, size);
        close(ends[1]);
    });
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", ends[0]);
    play(path);
    close(ends[0]); // the writer, if still writing, fails and ends
    writer.join();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // A write into a pipe whose reader has gone must fail, not kill the process.
    static bool const ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    play_from_file(data, size);
    play_from_pipe(data, size);
    return 0;
}
