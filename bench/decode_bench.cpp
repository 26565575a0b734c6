// Decodes a file's first raw-audio track exactly as the program's loader
// does: the format negotiated from wildcards, then reads of one chunk
// (4096 frames) into one fixed buffer until the track ends. Prints the
// frames decoded, so that a run can be checked for having done the work.
#include "platform/media/decode/media_file.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: decode_bench file\n");
        return 2;
    }
    FileRef ref;
    Status status = FileRefFromPath(argv[1], &ref);
    if (status < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], status_text(status));
        return 1;
    }
    MediaFile file(&ref, 0);
    if (file.OpenStatus() < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], status_text(file.OpenStatus()));
        return 1;
    }
    MediaTrack* track = nullptr;
    MediaFormat format;
    for (int32_t i = 0; i < file.TrackCount() && !track; ++i) {
        format.type = MEDIA_RAW_AUDIO;
        if (file.TrackByIndex(i)->NegotiateOutputFormat(&format) >= 0 && format.type == MEDIA_RAW_AUDIO)
            track = file.TrackByIndex(i);
    }
    size_t const frame = audio_frame_size(format.raw_audio);
    if (!track || frame == 0) {
        fprintf(stderr, "%s: no audio track\n", argv[1]);
        return 1;
    }

    std::vector<uint8_t> buffer(format.raw_audio.buffer_size);
    int64_t const per_read = int64_t(buffer.size() / frame);
    int64_t total = 0;
    for (;;) {
        int64_t frames = per_read;
        status = track->ReadDecodedFrames(buffer.data(), &frames);
        if (status < 0)
            break;
        total += frames;
        if (frames < per_read)
            break;
    }
    if (status < 0 && status != STATUS_END_OF_STREAM) {
        fprintf(stderr, "%s: %s\n", argv[1], status_text(status));
        return 1;
    }
    printf("%" PRId64 " frames\n", total);
    return 0;
}
