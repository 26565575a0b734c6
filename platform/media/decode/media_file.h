// Media files and their tracks, decoded by the first decoder backend that can
// open the file.
#pragma once

#include "../../app_services/file_ref.h"
#include "../../app_services/status.h"
#include "../media_defs.h"

#include <memory>
#include <vector>

class DecodedFile;
class DecodedTrack;

class MediaTrack {
public:
    // Fills the wildcards of `format` with the track's own values and adapts
    // what it cannot honour. A track that is not audio answers its own media
    // type or a negative status.
    Status NegotiateOutputFormat(MediaFormat* format);

    // Reads up to *frames frames in the negotiated format into `buffer` and
    // stores the number read. Only the last read of a track may be short; a
    // negative status means no frame is left or the file cannot be read.
    // `header` is unused and may be null.
    Status ReadDecodedFrames(void* buffer, int64_t* frames, void* header = nullptr);

    // Any thread. The track's length in microseconds, or -1 when the file
    // does not say.
    bigtime_t Duration() const;

    // Wraps a decoder's track; the decoder keeps owning it. Tests wrap doubles.
    explicit MediaTrack(DecodedTrack* track) : m_track(track) { }

private:
    DecodedTrack* m_track;
};

class Input;

class MediaFile {
public:
    // Opens the file that `ref` names. `stop_fd`, when not -1, is a
    // descriptor that polls readable once the caller wants no more waiting:
    // a read of an input that waits for its writer (a pipe, a FIFO) then
    // fails with STATUS_INTERRUPTED, also after the file has opened. It must
    // stay open as long as the file; it is never read.
    MediaFile(FileRef const* ref, int32_t flags, int stop_fd = -1);
    ~MediaFile();
    MediaFile(MediaFile const&) = delete;
    MediaFile& operator=(MediaFile const&) = delete;

    Status OpenStatus() const { return m_status; }
    int32_t TrackCount() const;
    // The file owns its tracks; null when `index` is out of range.
    MediaTrack* TrackByIndex(int32_t index);

private:
    Status m_status = STATUS_UNSUPPORTED_FILE;
    // Declared before the file, which reads from it, so that it outlives it.
    std::unique_ptr<Input> m_input;
    std::unique_ptr<DecodedFile> m_file;
    std::vector<std::unique_ptr<MediaTrack>> m_tracks;
};
