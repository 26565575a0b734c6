#include "sound_player.h"

#include "../app_services/application.h"
#include "media_roster.h"
#include "output_backend.h"
#include "time_source.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

// Players choose their own buffer size when the format leaves it open; the
// program caps it so that a request never exceeds what its feed can serve.
std::atomic<size_t> g_max_buffer_size { 0 };

// With no cap set, about 20 ms at the highest common rate.
constexpr size_t DEFAULT_MAX_BUFFER_BYTES = 8192;

} // namespace

void SoundPlayer::SetMaxBufferSize(size_t bytes)
{
    g_max_buffer_size.store(bytes);
}

SoundPlayer::SoundPlayer(MediaNodeRef const& node, RawAudioFormat const* format, char const* name,
                         MediaInput const*, BufferPlayerFunc play, EventNotifierFunc, void* cookie)
    : m_play(play)
    , m_cookie(cookie)
{
    init(node, format, name);
    if (m_init != STATUS_OK) {
        // A player that cannot play ends the run as a failed output does,
        // instead of leaving the application waiting for an end that never comes.
        fprintf(stderr, "output '%s' failed: %s\n", m_node_name.c_str(), status_text(m_init));
        if (the_app)
            the_app->Post(QUIT_REQUESTED);
    }
}

void SoundPlayer::init(MediaNodeRef const& node, RawAudioFormat const* format, char const* name)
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
    size_t max_bytes = format->buffer_size ? format->buffer_size : g_max_buffer_size.load();
    if (max_bytes == 0)
        max_bytes = DEFAULT_MAX_BUFFER_BYTES;
    max_bytes = max_bytes / frame * frame;
    if (max_bytes == 0)
        max_bytes = frame;
    RawAudioFormat wanted = *format;
    wanted.buffer_size = 0;
    m_init = m_device->OpenStream(wanted, max_bytes, name ? name : "sonvey", m_stream);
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
    m_buffer.reset(new (std::nothrow) uint8_t[m_format.buffer_size]);
    if (!m_buffer) {
        m_init = STATUS_NO_MEMORY;
        m_stream.reset();
        return;
    }
    m_thread = std::thread([this] { run(); });
}

SoundPlayer::~SoundPlayer()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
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

// The player's thread: waits to be started (and for the node's scheduled
// start), then fills and writes buffers until the player is deleted. What was
// written is drained before the thread ends, so the end of a sound is heard.
void SoundPlayer::run()
{
    pthread_setname_np(pthread_self(), "sound_player");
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
    bool written = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_quit || !m_has_data)
                break;
        }
        // Once the application is quitting, whatever asked it to (the end of
        // the data, the window, a signal) means the sound is over: feeding on
        // until the player is deleted would only queue silence to drain.
        if (the_app && the_app->IsQuitting())
            break;
        m_play(m_cookie, m_buffer.get(), size, m_format);
        // A callback that asked to quit had nothing left to give: its buffer
        // is silence, and playing it would only hold the end back.
        if (the_app && the_app->IsQuitting())
            break;
        Status status = m_stream->Write(m_buffer.get(), size);
        if (status != STATUS_OK) {
            // The output is gone for good: say so once and let the
            // application end the run the orderly way.
            fprintf(stderr, "output '%s' failed: %s\n", m_node_name.c_str(), status_text(status));
            if (the_app)
                the_app->Post(QUIT_REQUESTED);
            written = false;
            break;
        }
        written = true;
    }
    if (written)
        m_stream->Drain();
}
