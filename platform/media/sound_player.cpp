#include "sound_player.h"

#include "../app_services/thread.h"
#include "media_roster.h"
#include "output/output_backend.h"
#include "time_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <system_error>

namespace {

// With no cap given, about a quarter of a second of 48 kHz stereo float: the
// output's own refill size decides below that.
constexpr size_t DEFAULT_MAX_BUFFER_BYTES = 96 * 1024;

} // namespace

SoundPlayer::SoundPlayer(MediaNodeRef const& node, RawAudioFormat const* format, char const* name,
                         MediaInput const*, BufferPlayerFunc play, EventNotifierFunc notifier, void* cookie,
                         size_t max_buffer_size, StreamDescription const* description)
    : m_play(play)
    , m_notifier(notifier)
    , m_cookie(cookie)
{
    init(node, format, name, max_buffer_size, description ? *description : StreamDescription());
    // A player that cannot play is told of as a failed output is, so that
    // the caller does not wait for an end that never comes.
    if (m_init != STATUS_OK && m_notifier)
        m_notifier(m_cookie, SOUND_PLAYER_FAILED);
}

void SoundPlayer::init(MediaNodeRef const& node, RawAudioFormat const* format, char const* name,
                       size_t max_buffer_size, StreamDescription const& description)
{
    m_node_name = std::to_string(node.node);
    if (!format || !m_play || audio_frame_size(*format) == 0) {
        m_init = STATUS_BAD_VALUE;
        return;
    }
    Status status = STATUS_OK;
    MediaRoster* roster = MediaRoster::Open(&status);
    if (!roster) {
        m_init = status;
        return;
    }
    // The player holds its own reference to the node's device, so that
    // dropping the node does not pull it from under a playing stream.
    m_init = roster->AcquireDevice(node.node, m_device, m_node_name, m_start_time);
    if (m_init != STATUS_OK)
        return;

    size_t frame = audio_frame_size(*format);
    size_t max_bytes = format->buffer_size ? format->buffer_size : max_buffer_size;
    if (max_bytes == 0)
        max_bytes = DEFAULT_MAX_BUFFER_BYTES;
    max_bytes = max_bytes / frame * frame;
    if (max_bytes == 0)
        max_bytes = frame;
    RawAudioFormat wanted = *format;
    wanted.buffer_size = 0;
    m_init = m_device->OpenStream(wanted, max_bytes, name ? name : "sonvey", description, m_stream);
    if (m_init != STATUS_OK)
        return;
    if (!m_stream) {
        m_init = STATUS_DEVICE_FAILED;
        return;
    }
    m_format = m_stream->Format();
    if (format->buffer_size)
        m_format.buffer_size = max_bytes;
    if (m_format.buffer_size == 0 || m_format.buffer_size % frame != 0 || m_format.buffer_size > max_bytes) {
        m_init = STATUS_BAD_FORMAT;
        m_stream.reset();
        return;
    }
    if (description.volume >= 0 && description.volume != 1 && !m_device->AppliesVolume()) {
        m_scaled = true;
        m_scaler = SampleScaler(m_format, volume_amplitude(description.volume));
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (std::system_error const& e) {
        m_init = status_from_errno(-e.code().value());
        m_stream.reset();
        return;
    }
    pthread_setname_np(m_thread.native_handle(), "sound_player");
}

SoundPlayer::~SoundPlayer()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    // A write or a final drain that blocks returns at once; the thread then
    // drops what is queued. After a drain that has ended this does nothing.
    if (m_stream)
        m_stream->Interrupt();
    if (m_thread.joinable())
        m_thread.join();
    m_stream.reset();
    m_device.reset();
}

Status SoundPlayer::StartPlaying()
{
    if (m_init != STATUS_OK)
        return m_init;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_started = true;
    }
    m_wake.notify_all();
    return STATUS_OK;
}

void SoundPlayer::MarkHasData(bool has_data)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_has_data = has_data;
    }
    m_wake.notify_all();
}

// The player's thread. Whether it has been told to stop: deleted, or left
// without data.
bool SoundPlayer::stopping()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_quit || !m_has_data;
}

// The player's thread. The output is gone for good: the caller is told,
// once, and nothing more is written.
void SoundPlayer::output_failed(Status status)
{
    m_failure.store(status);
    if (m_notifier)
        m_notifier(m_cookie, SOUND_PLAYER_FAILED);
}

Status SoundPlayer::Failure() const
{
    return m_init != STATUS_OK ? m_init : m_failure.load();
}

int64_t SoundPlayer::FramesPlayed() const
{
    int64_t const written = m_frames_written.load();
    bigtime_t const at = m_heard_at.load();
    if (at == 0)
        return 0;
    int64_t const since = int64_t(double(system_time() - at) * m_format.frame_rate / 1e6);
    return std::min(written, m_frames_heard.load() + std::max<int64_t>(since, 0));
}

// The player's thread, after `bytes` more bytes went to the output.
void SoundPlayer::note_written(size_t bytes)
{
    int64_t const written = m_frames_written.load() + int64_t(bytes / audio_frame_size(m_format));
    int64_t const held = bytes ? m_stream->HeldFrames() : 0;
    m_frames_written.store(written);
    m_frames_heard.store(std::max<int64_t>(written - std::max<int64_t>(held, 0), 0));
    m_heard_at.store(system_time());
}

// The player's thread. The buffer the next callback fills: the output's own
// memory where it offers some (no copy on the way out), else the player's,
// made on first use.
uint8_t* SoundPlayer::next_buffer(size_t size)
{
    if (void* own = m_stream->WriteBuffer(size))
        return static_cast<uint8_t*>(own);
    if (!m_buffer)
        m_buffer.reset(new (std::nothrow) uint8_t[size]);
    return m_buffer.get();
}

// The player's thread: waits to be started (and for the node's scheduled
// start), then fills and writes buffers until the callback reports the end
// of the data (EndOfData plays it out) or the player is stopped, which
// throws away whatever is still queued.
void SoundPlayer::run()
{
    // This is the thread with the deadline: the output runs dry if it is late.
    thread_set_priority(REAL_TIME_PRIORITY);
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait(guard, [this] { return m_quit || (m_started && m_has_data); });
        if (m_start_time > 0) {
            auto delay = std::chrono::microseconds(m_start_time - system_time());
            if (delay.count() > 0)
                m_wake.wait_for(guard, delay, [this] { return m_quit; });
        }
    }
    size_t const size = m_format.buffer_size;
    while (!stopping()) {
        m_fill = next_buffer(size);
        if (!m_fill) {
            output_failed(STATUS_NO_MEMORY);
            break;
        }
        m_in_callback = true;
        m_play(m_cookie, m_fill, size, m_format);
        m_in_callback = false;
        if (m_ended)
            return; // EndOfData has played out the rest, or was stopped
        if (m_scaled)
            m_scaler.Scale(m_fill, size);
        m_written = true; // even a write cut short may have queued a part
        Status status = m_stream->Write(m_fill, size);
        if (status == STATUS_INTERRUPTED)
            break;
        if (status != STATUS_OK) {
            output_failed(status);
            return; // nothing more is written
        }
        note_written(size);
    }
    if (m_written)
        m_stream->Drop();
}

void SoundPlayer::EndOfData(size_t bytes)
{
    if (!m_in_callback || m_ended)
        return;
    m_ended = true;
    size_t const frame = audio_frame_size(m_format);
    bytes = std::min(bytes, size_t(m_format.buffer_size)) / frame * frame;
    if (bytes > 0) {
        if (m_scaled)
            m_scaler.Scale(m_fill, bytes);
        m_written = true;
        Status status = m_stream->Write(m_fill, bytes);
        if (status == STATUS_INTERRUPTED) {
            m_stream->Drop();
            return;
        }
        if (status != STATUS_OK) {
            output_failed(status);
            return;
        }
        note_written(bytes);
    }
    if (!m_written)
        return;
    // The drain runs here, inside the callback, so that the callback goes on
    // (and its caller learns that the sound has ended) only once the last
    // frame has been heard; the main thread runs meanwhile, and deleting the
    // player cuts the drain short. An output lost while the end plays out
    // has failed as one lost in the middle of the sound has: the end of the
    // sound was not heard.
    Status const drained = m_stream->Drain();
    if (drained == STATUS_INTERRUPTED)
        m_stream->Drop();
    else if (drained == STATUS_OK)
        note_written(0); // everything written has been heard
    else
        output_failed(drained);
}
