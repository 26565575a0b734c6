// Opens its input as a media file, negotiates every track, and reads every
// frame of the first raw-audio track in the loader's chunk size, as a run of
// the program would.
#include "platform/app_services/file_ref.h"
#include "platform/media/media_file.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The decoders open paths, so the input goes into an in-memory file.
    int fd = memfd_create("fuzz-input", 0);
    if (fd < 0)
        return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        done += size_t(n);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    FileRef ref;
    if (FileRefFromPath(path, &ref) == STATUS_OK) {
        MediaFile file(&ref, 6);
        if (file.OpenStatus() >= 0) {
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
            if (chosen) {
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
        }
    }
    close(fd);
    return 0;
}
