// MediaFile and MediaTrack: the program's view of a file, over whichever
// decoder opened it.
#include "media_file.h"

#include "decoder.h"

#include <new>

MediaTrack::MediaTrack(DecodedTrack* track) : m_track(track) { }

MediaTrack::~MediaTrack() = default;

// The main thread.
Status MediaTrack::NegotiateOutputFormat(MediaFormat* format)
{
    if (!format || !m_track)
        return STATUS_BAD_VALUE;
    m_resampled.reset();
    MediaFormat const wanted = *format;
    Status const status = m_track->Negotiate(*format);
    float const rate = wanted.raw_audio.frame_rate;
    if (status < 0 || format->type != MEDIA_RAW_AUDIO || rate <= 0 || format->raw_audio.frame_rate == rate)
        return status;
    // The decoders give the file's own rate; one that the output cannot
    // take is brought to the one asked for, when the FFmpeg module is there.
    std::unique_ptr<DecodedTrack> resampled;
    MediaFormat again = wanted;
    if (ffmpeg_resample(*m_track, resampled) == STATUS_OK && resampled->Negotiate(again) >= 0
        && again.type == MEDIA_RAW_AUDIO && again.raw_audio.frame_rate == rate) {
        m_resampled = std::move(resampled);
        *format = again;
        return STATUS_OK;
    }
    // The resampler asked the track for a format of its own: the answer
    // given is the track's to the request as it came.
    resampled.reset();
    *format = wanted;
    return m_track->Negotiate(*format);
}

// The loader thread, once the main thread has negotiated.
Status MediaTrack::ReadDecodedFrames(void* buffer, int64_t* frames, void*)
{
    if (!frames)
        return STATUS_BAD_VALUE;
    if (!m_track) {
        *frames = 0;
        return STATUS_BAD_VALUE;
    }
    return (m_resampled ? m_resampled.get() : m_track)->Read(buffer, *frames);
}

// Any thread.
bigtime_t MediaTrack::Duration() const
{
    return m_track ? m_track->Duration() : -1;
}

// The main thread. The flags ask for nothing that the decoders would do
// differently, so they are accepted and not used.
MediaFile::MediaFile(FileRef const* ref, int32_t, int stop_fd)
{
    if (!ref) {
        m_status = STATUS_BAD_VALUE;
        return;
    }
    m_status = open_decoded_file(ref->path.c_str(), ref->standard_input, stop_fd, m_file, m_input);
    if (m_status < 0)
        return;
    int32_t const count = m_file->TrackCount();
    for (int32_t i = 0; i < count; ++i) {
        std::unique_ptr<MediaTrack> track(new (std::nothrow) MediaTrack(m_file->Track(i)));
        if (!track) {
            m_tracks.clear();
            m_file.reset();
            m_input.reset();
            m_status = STATUS_NO_MEMORY;
            return;
        }
        m_tracks.push_back(std::move(track));
    }
}

// The main thread, once the loader has stopped. The tracks go before the
// file whose decoder tracks they wrap.
MediaFile::~MediaFile()
{
    m_tracks.clear();
    m_file.reset();
    m_input.reset();
}

int32_t MediaFile::TrackCount() const
{
    return int32_t(m_tracks.size());
}

MediaTrack* MediaFile::TrackByIndex(int32_t index)
{
    if (index < 0 || size_t(index) >= m_tracks.size())
        return nullptr;
    return m_tracks[size_t(index)].get();
}

char const* MediaFile::Tag(FileTag tag) const
{
    return m_file ? m_file->Tag(tag) : nullptr;
}
