// A sound player: a thread of its own that asks a callback for buffers of
// audio and plays them through one running node.
#pragma once

#include "../app_services/status.h"
#include "media_defs.h"
#include "sample_volume.h"
#include "stream_description.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class OutputDevice;
class OutputStream;
struct MediaInput;

// Called on the player's thread for every buffer it needs; fills all `size` bytes.
typedef void (*BufferPlayerFunc)(void* cookie, void* buffer, size_t size, RawAudioFormat const& format);
// Told of the player's events (below), with no further arguments.
typedef void (*EventNotifierFunc)(void* cookie, int32_t what, ...);

enum : int32_t {
    // The player cannot play: its output could not be opened (told on the
    // main thread, from the constructor) or failed while it played (told on
    // the player's thread, which then writes nothing more). Failure() says
    // why. Told at most once; the player prints nothing itself.
    SOUND_PLAYER_FAILED = 1,
};

class SoundPlayer {
public:
    // Opens a stream on `node` in `format`. A buffer size of 0 lets the player
    // choose: as large as the output refills at once, in whole frames, and
    // never more than `max_buffer_size` bytes (0: about a quarter of a second
    // of 48 kHz stereo float), so that a caller whose callback serves
    // buffers up to some size is never asked for more. `play` and `notifier`
    // are given `cookie`. `description`, when given, is what the output is
    // told of the stream as it opens: a sink shows its volume and
    // properties; on an output without a volume of its own the player
    // scales the samples by the volume (and leaves them as they are at
    // exactly 100%). Main thread.
    SoundPlayer(MediaNodeRef const& node, RawAudioFormat const* format, char const* name,
                MediaInput const* input = nullptr, BufferPlayerFunc play = nullptr,
                EventNotifierFunc notifier = nullptr, void* cookie = nullptr, size_t max_buffer_size = 0,
                StreamDescription const* description = nullptr);

    // Main thread. Once the data has ended and been played out, only ends
    // the player's thread. Before that it is a stop: the callbacks end, what
    // is queued on the output is thrown away at once and nothing more is
    // written, so the sound falls silent whatever the output had buffered.
    ~SoundPlayer();

    SoundPlayer(SoundPlayer const&) = delete;
    SoundPlayer& operator=(SoundPlayer const&) = delete;

    // Main thread. STATUS_OK when the stream is open and the player's
    // thread runs; the format the stream plays (fixed once constructed).
    Status InitCheck() const { return m_init; }
    RawAudioFormat const& Format() const { return m_format; }
    // Main thread. The name of the output the player plays to, as the
    // roster shows it.
    char const* NodeName() const { return m_node_name.c_str(); }

    // Main thread (any thread is safe: both take the player's lock). The
    // callbacks begin once the player is started and has data.
    Status StartPlaying();
    void MarkHasData(bool has_data);

    // The player's thread, from inside the callback only: the data ends
    // after the first `bytes` bytes of the buffer being filled. The player
    // plays those bytes (and nothing after them) and returns once the last
    // frame has been heard, or once the player is being deleted; it then
    // asks for no more buffers. An output that fails on the way, in the
    // drain too, is told of as SOUND_PLAYER_FAILED before it returns.
    void EndOfData(size_t bytes);

    // Any thread. STATUS_OK, or why the output could not be opened or
    // failed while it played or played out the end (SOUND_PLAYER_FAILED has
    // been told): the caller tells from it a sound that played, or was
    // stopped, from one that could not be.
    Status Failure() const;

    // Any thread. The frames heard so far, by the player's clock: those
    // written less those the output said it still held at the last write,
    // moved on at the frame rate since then and never past what was written.
    int64_t FramesPlayed() const;

private:
    void init(MediaNodeRef const& node, RawAudioFormat const* format, char const* name, size_t max_buffer_size,
              StreamDescription const& description);
    void run();
    bool stopping();
    void output_failed(Status status);
    void note_written(size_t bytes);
    uint8_t* next_buffer(size_t size);

    Status m_init = STATUS_ERROR;
    RawAudioFormat m_format;
    std::string m_node_name;
    BufferPlayerFunc m_play;
    EventNotifierFunc m_notifier;
    void* m_cookie;
    bigtime_t m_start_time = 0;
    std::shared_ptr<OutputDevice> m_device;
    std::unique_ptr<OutputStream> m_stream;
    std::unique_ptr<uint8_t[]> m_buffer; // for outputs that offer no memory of their own
    uint8_t* m_fill = nullptr;           // what the callback fills now
    // The volume the output does not apply itself; set only for a volume
    // other than 100%, so that other runs never touch a sample.
    bool m_scaled = false;
    SampleScaler m_scaler;

    // Written by the player's thread, read by any.
    std::atomic<Status> m_failure { STATUS_OK };
    std::atomic<int64_t> m_frames_written { 0 };
    std::atomic<int64_t> m_frames_heard { 0 };   // at m_heard_at
    std::atomic<bigtime_t> m_heard_at { 0 };      // system_time() of the last write

    // The player's thread alone.
    bool m_in_callback = false;
    bool m_ended = false;   // EndOfData came; nothing more is asked for
    bool m_written = false; // something may have been queued

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_started = false;
    bool m_has_data = false;
    bool m_quit = false;
    std::thread m_thread;
};
