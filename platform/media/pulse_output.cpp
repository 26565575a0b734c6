// The sound-server backend. Its outputs are the server's sinks, reached
// through libpulse. No libpulse type leaves this file.
//
// Threads: the backend's own connection, which lists the sinks and looks
// them up for a stream, runs on a threaded main loop that this file owns.
// That loop runs libpulse's callbacks on a thread of its own. Every call into
// that connection from any other thread is made with the loop locked, and its
// callbacks do nothing but record a result and signal the loop, so that the
// waiting thread wakes and looks at the states.
//
// Each playback stream has a connection of its own instead, on a plain main
// loop that only the thread using the stream runs, inside its own calls.
// Handing a lock and a condition back and forth with a loop thread at every
// refill costs the kernel far more than the sound itself costs; a loop run by
// its one user needs no lock, and its thread sleeps in poll until the server
// has something to say.
//
// Every wait has a time bound, because a server may die or stop answering
// while a caller is blocked on it.
#include "output_backend.h"
#include "output_backends.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// How long a server may take to answer any one request before we give up.
constexpr pa_usec_t kServerWait = 2 * PA_USEC_PER_SEC;
// How long a sink that answers may hold off asking for more. A sink may
// have rendered its whole latency ahead: an idle null sink has 2 s queued
// when a stream arrives, and asks for nothing until those have played.
constexpr pa_usec_t kStallWait = 5 * PA_USEC_PER_SEC;
// The whole latency asked of the server, and the size of its refill requests.
// A few tens of milliseconds absorbs scheduling jitter without a slow start.
// Every refill costs the player's thread a wake-up and the server a request,
// so refills are as large as the latency allows: two of them make it.
constexpr pa_usec_t kTargetLatency = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRequestLatency = 25 * PA_USEC_PER_MSEC;
// The write size offered to the player: one refill request.
constexpr uint32_t kWritesPerSecond = 40;
// What a wildcard in the stream's format becomes; the server converts anyway.
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultChannels = 2;

struct ThreadedMainloopFree {
    void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};

// Only used by the one thread that runs the loop, or when nothing runs it.
struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};

// Only used where none of the context's callbacks can run at the same time:
// with its threaded loop stopped or locked, or on the thread that runs its
// plain loop.
struct ContextFree {
    void operator()(pa_context* context) const
    {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// Only used where none of the stream's callbacks can run at the same time.
struct StreamFree {
    void operator()(pa_stream* stream) const
    {
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_CREATING || state == PA_STREAM_READY)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

// Only used where the operation's callback cannot run at the same time.
struct OperationFree {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

using ThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, ThreadedMainloopFree>;
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

// Holds the main loop's lock for one scope. libpulse's lock is recursive,
// but a wait under a nested lock would deadlock, so scopes never nest here.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_loop); }
    MainloopLock(MainloopLock const&) = delete;
    MainloopLock& operator=(MainloopLock const&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

Status status_from_pa(int error)
{
    switch (error) {
    case PA_OK: return STATUS_ERROR;
    case PA_ERR_NOENTITY: return STATUS_NAME_NOT_FOUND;
    case PA_ERR_TIMEOUT: return STATUS_TIMED_OUT;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
    case PA_ERR_VERSION: return STATUS_NO_SERVER;
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_PROTOCOL: return STATUS_SERVER_FAILED;
    case PA_ERR_KILLED: return STATUS_DEVICE_FAILED;
    case PA_ERR_INVALID:
    case PA_ERR_TOOLARGE: return STATUS_BAD_VALUE;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_ERROR;
    }
}

// The status a connection reports when a request could not be made:
// `alive`, the connection's own state, or else the context's last error.
Status last_error(Status alive, pa_context* context)
{
    if (alive != STATUS_OK)
        return alive;
    return status_from_pa(pa_context_errno(context));
}

// Any thread that may use `api`'s loop, before the loop runs the context.
// Starts connecting through the ordinary server lookup; the caller waits.
Status start_context(pa_mainloop_api* api, ContextPtr& context)
{
    context.reset(pa_context_new(api, "sonvey"));
    if (!context)
        return STATUS_NO_MEMORY;
    // No autospawn: looking for outputs or playing must never start a server.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return STATUS_NO_SERVER;
    return STATUS_OK;
}

// Whether the server has answered a connecting context, either way.
bool context_settled(pa_context* context)
{
    pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// What a bounded wait for a connecting context came to.
Status connect_outcome(bool answered, pa_context* context)
{
    if (!answered)
        return STATUS_TIMED_OUT;
    return pa_context_get_state(context) == PA_CONTEXT_READY ? STATUS_OK : STATUS_NO_SERVER;
}

// Waits with `link`'s WaitFor, bounded, for `raw` to finish while `alive`
// reports 0. Called wherever `link` allows its waits: with its threaded loop
// locked, or on the thread that runs its plain loop. An operation left
// unfinished is cancelled, so that its callback can never run into the
// caller's stack.
template <typename Link, typename Alive>
Status finish(Link& link, pa_operation* raw, pa_usec_t timeout, Alive alive)
{
    if (!raw)
        return link.LastError();
    OperationPtr operation(raw);
    Status failure = STATUS_OK;
    bool finished = link.WaitFor([&] {
        if (pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING)
            return true;
        failure = alive();
        return failure != STATUS_OK;
    }, timeout);
    if (pa_operation_get_state(operation.get()) == PA_OPERATION_DONE)
        return STATUS_OK;
    pa_operation_cancel(operation.get());
    if (failure != STATUS_OK)
        return failure;
    if (!finished)
        return STATUS_TIMED_OUT;
    Status now = alive();
    return now != STATUS_OK ? now : STATUS_SERVER_FAILED;
}

// The threaded loop's thread, with the lock held: wakes whoever waits; the
// waiter reads the states itself.
void signal_context(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// How often the main loop's thread wakes every waiter, so that each can see
// whether its time bound has passed. One timer for the whole connection,
// instead of one made and freed for every wait, each of which would wake the
// main loop's thread twice more.
constexpr pa_usec_t kHeartbeat = 100 * PA_USEC_PER_MSEC;

// What the heartbeat needs of its connection. `waiters` is read and written
// with the main loop locked.
struct Beat {
    pa_threaded_mainloop* loop;
    pa_context* context;
    int waiters;
};

// The main loop's thread: wakes every waiter and, while there are any, comes
// back a beat later. An idle connection is not woken at all.
void heartbeat(pa_mainloop_api*, pa_time_event* timer, timeval const*, void* userdata)
{
    auto* beat = static_cast<Beat*>(userdata);
    if (beat->waiters > 0)
        pa_context_rttime_restart(beat->context, timer, pa_rtclock_now() + kHeartbeat);
    pa_threaded_mainloop_signal(beat->loop, 0);
}

// Whether the main loop's thread has finished starting. libpulse sets up its
// per-thread bookkeeping lazily, in whichever thread gets there first, and
// orders that with atomics a thread checker cannot see; a first lock taken
// only after the loop's thread has started keeps that order visible.
struct StartSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
};

void mark_started(pa_mainloop_api*, void* userdata)
{
    auto* signal = static_cast<StartSignal*>(userdata);
    {
        std::lock_guard<std::mutex> guard(signal->lock);
        signal->started = true;
    }
    signal->changed.notify_all();
}

// The sinks that one list request collects, filled on the main loop's thread.
struct SinkList {
    pa_threaded_mainloop* loop;
    std::vector<OutputEntry> entries;
    bool failed;
};

void add_sink(pa_context*, pa_sink_info const* info, int eol, void* userdata)
{
    auto* list = static_cast<SinkList*>(userdata);
    if (eol != 0) {
        list->failed = list->failed || eol < 0;
        pa_threaded_mainloop_signal(list->loop, 0);
        return;
    }
    if (!info || !info->name)
        return;
    // An allocation failure must not unwind through libpulse.
    try {
        OutputEntry entry;
        entry.name = info->description && *info->description ? info->description : info->name;
        entry.alias = info->name;
        entry.key = info->name;
        entry.kinds = KIND_BUFFER_CONSUMER | KIND_TIME_SOURCE;
        if (info->flags & PA_SINK_HARDWARE)
            entry.kinds |= KIND_PHYSICAL_OUTPUT;
        list->entries.push_back(std::move(entry));
    } catch (...) {
        list->failed = true;
    }
}

// The backend's connection to the server: the threaded loop, its thread and
// the context. The backend and every device share it, to list and look up
// sinks; the last one to let go stops the thread.
class Connection {
public:
    Connection() = default;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // Whichever thread drops the last reference; never the main loop's.
    ~Connection()
    {
        // Once the thread is stopped no callback can run, so the context
        // can go without the lock, before the loop it was made on.
        if (m_started)
            pa_threaded_mainloop_stop(m_loop.get());
        if (m_heartbeat)
            pa_threaded_mainloop_get_api(m_loop.get())->time_free(m_heartbeat);
        m_context.reset();
        m_loop.reset();
    }

    // Main thread. Connects through the ordinary server lookup and waits,
    // bounded, until the server has answered.
    Status Connect()
    {
        m_loop.reset(pa_threaded_mainloop_new());
        if (!m_loop)
            return STATUS_NO_MEMORY;
        // The loop's thread has not started yet, so the state callback set
        // after the connect still sees every change.
        if (Status status = start_context(pa_threaded_mainloop_get_api(m_loop.get()), m_context))
            return status;
        pa_context_set_state_callback(m_context.get(), signal_context, m_loop.get());
        pa_mainloop_api_once(pa_threaded_mainloop_get_api(m_loop.get()), mark_started, &m_start_signal);
        if (pa_threaded_mainloop_start(m_loop.get()) < 0)
            return STATUS_ERROR;
        m_started = true;
        {
            std::unique_lock<std::mutex> guard(m_start_signal.lock);
            if (!m_start_signal.changed.wait_for(guard, std::chrono::microseconds(kServerWait),
                                                 [this] { return m_start_signal.started; }))
                return STATUS_TIMED_OUT;
        }

        MainloopLock lock(m_loop.get());
        m_beat = Beat { m_loop.get(), m_context.get(), 0 };
        m_heartbeat = pa_context_rttime_new(m_context.get(), PA_USEC_INVALID, heartbeat, &m_beat);
        if (!m_heartbeat)
            return STATUS_NO_MEMORY;
        bool answered = WaitFor([this] { return context_settled(m_context.get()); }, kServerWait);
        return connect_outcome(answered, m_context.get());
    }

    pa_threaded_mainloop* Loop() const { return m_loop.get(); }

    // Any thread, with the lock held. 0 while the connection is up.
    Status Alive() const
    {
        return pa_context_get_state(m_context.get()) == PA_CONTEXT_READY ? STATUS_OK : STATUS_SERVER_FAILED;
    }

    // Any thread, with the lock held. The status of the context's last failure.
    Status LastError() const { return last_error(Alive(), m_context.get()); }

    // Any thread, with the lock held. Waits until `done` holds or `timeout`
    // has passed; false on the timeout.
    template <typename Done>
    bool WaitFor(Done done, pa_usec_t timeout)
    {
        if (done())
            return true;
        // The heartbeat wakes this wait at least every kHeartbeat.
        if (m_beat.waiters++ == 0)
            pa_context_rttime_restart(m_context.get(), m_heartbeat, pa_rtclock_now() + kHeartbeat);
        pa_usec_t const end = pa_rtclock_now() + timeout;
        bool finished = false;
        while (!(finished = done()) && pa_rtclock_now() < end)
            pa_threaded_mainloop_wait(m_loop.get());
        --m_beat.waiters; // the heartbeat stops itself once nobody waits
        return finished;
    }

    // Any thread; takes the lock. The server's sinks in the server's order.
    Status ListSinks(std::vector<OutputEntry>& sinks)
    {
        sinks.clear();
        MainloopLock lock(m_loop.get());
        if (Status dead = Alive())
            return dead;
        SinkList list { m_loop.get(), {}, false };
        Status status = finish(*this, pa_context_get_sink_info_list(m_context.get(), add_sink, &list), kServerWait,
                               [this] { return Alive(); });
        if (status == STATUS_OK && list.failed)
            status = LastError();
        if (status == STATUS_OK)
            sinks = std::move(list.entries);
        return status;
    }

private:
    StartSignal m_start_signal; // outlives the loop, whose thread may still signal it
    ThreadedMainloopPtr m_loop;
    ContextPtr m_context;
    Beat m_beat {};
    pa_time_event* m_heartbeat = nullptr; // freed once the loop has stopped
    bool m_started = false;
};

// The format a stream is opened in, with the wildcards filled, or false when
// the server has no sample format for it.
bool resolve_format(RawAudioFormat const& wanted, RawAudioFormat& format, pa_sample_spec& spec)
{
    format = wanted;
    if (format.frame_rate == 0)
        format.frame_rate = kDefaultRate;
    if (format.channel_count == 0)
        format.channel_count = kDefaultChannels;
    if (format.format == AUDIO_FORMAT_WILDCARD)
        format.format = AUDIO_FLOAT;
    if (format.byte_order == 0)
        format.byte_order = AUDIO_HOST_ENDIAN;
    bool big = format.byte_order == AUDIO_BIG_ENDIAN;
    switch (format.format) {
    case AUDIO_UCHAR: spec.format = PA_SAMPLE_U8; break;
    case AUDIO_SHORT: spec.format = big ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE; break;
    // Samples with fewer valid bits still travel in 32-bit words.
    case AUDIO_INT: spec.format = big ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE; break;
    case AUDIO_FLOAT: spec.format = big ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE; break;
    default: return false;
    }
    // Written so that a rate that is not a number fails as well.
    if (!(format.frame_rate >= 1 && format.frame_rate <= PA_RATE_MAX) || format.channel_count > PA_CHANNELS_MAX)
        return false;
    spec.rate = uint32_t(format.frame_rate + 0.5f);
    spec.channels = uint8_t(format.channel_count);
    return pa_sample_spec_valid(&spec) != 0;
}

// The write size the stream prefers: the size asked for in `format`, or
// about one refill request, in whole frames, never above `max_bytes` (0: no
// limit), and at least one frame.
size_t preferred_write_size(RawAudioFormat const& format, size_t max_bytes)
{
    size_t frame = audio_frame_size(format);
    size_t bytes = format.buffer_size / frame * frame;
    if (bytes == 0)
        bytes = std::max<size_t>(1, size_t(format.frame_rate) / kWritesPerSecond) * frame;
    if (max_bytes != 0)
        bytes = std::min(bytes, max_bytes / frame * frame);
    return std::max(bytes, frame);
}

// A stream's own connection to the server: a plain main loop and a context
// on it. Only the thread that uses the stream runs the loop, inside its own
// calls, so nothing here takes a lock; the thread that opens the stream hands
// it on to the thread that plays it before that thread starts.
class StreamConnection {
public:
    StreamConnection() = default;
    StreamConnection(StreamConnection const&) = delete;
    StreamConnection& operator=(StreamConnection const&) = delete;
    // The members go in reverse order: the context before the loop it was
    // made on. Nothing runs the loop any more, so no callback can run.
    ~StreamConnection() = default;

    // The thread that opens the stream. Connects through the ordinary server
    // lookup and runs the loop, bounded, until the server has answered.
    Status Connect()
    {
        m_loop.reset(pa_mainloop_new());
        if (!m_loop)
            return STATUS_NO_MEMORY;
        if (Status status = start_context(pa_mainloop_get_api(m_loop.get()), m_context))
            return status;
        bool answered = WaitFor([this] { return m_broken || context_settled(m_context.get()); }, kServerWait);
        if (m_broken)
            return STATUS_ERROR;
        return connect_outcome(answered, m_context.get());
    }

    pa_context* Context() const { return m_context.get(); }

    // The thread that runs the loop. 0 while the connection is up.
    Status Alive() const
    {
        if (m_broken)
            return STATUS_ERROR;
        return pa_context_get_state(m_context.get()) == PA_CONTEXT_READY ? STATUS_OK : STATUS_SERVER_FAILED;
    }

    // The thread that runs the loop. The status of the context's last failure.
    Status LastError() const { return last_error(Alive(), m_context.get()); }

    // The thread that runs the loop. Runs it until `done` holds or `timeout`
    // has passed; false on the timeout, or when the loop itself failed.
    // The thread sleeps in poll until the server sends something or one of
    // the loop's own timers is due, never past the time bound.
    template <typename Done>
    bool WaitFor(Done done, pa_usec_t timeout)
    {
        pa_usec_t const end = pa_rtclock_now() + timeout;
        while (!done()) {
            pa_usec_t const now = pa_rtclock_now();
            if (now >= end || m_broken)
                return false;
            Run(end - now);
        }
        return true;
    }

    // The thread that runs the loop. One pass of it: waits at most `timeout`
    // for something to happen, then runs the callbacks that are due. libpulse
    // sends what was queued (written sound, requests) from such a pass.
    void Run(pa_usec_t timeout)
    {
        int const usec = int(std::min<pa_usec_t>(timeout, INT_MAX));
        if (pa_mainloop_prepare(m_loop.get(), usec) < 0 || pa_mainloop_poll(m_loop.get()) < 0
            || pa_mainloop_dispatch(m_loop.get()) < 0)
            m_broken = true;
    }

private:
    MainloopPtr m_loop;
    ContextPtr m_context;
    bool m_broken = false; // the loop failed; nothing more can be sent or heard
};

// The outcome of an operation that reports success, recorded on the thread
// that runs the stream's loop.
void record_success(pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

// A playback stream on one sink, on a connection of its own. Opened on one
// thread, then used by the sound player's thread alone, and destroyed once
// that thread has ended.
class PulseStream final : public OutputStream {
public:
    explicit PulseStream(RawAudioFormat const& format)
        : m_format(format)
        , m_frame_size(audio_frame_size(format))
    {
    }

    // The main thread, once the player's thread has ended, or the thread
    // whose open failed. The stream goes before its connection; the server
    // drops whatever it still holds when the connection closes.
    ~PulseStream() override { m_stream.reset(); }

    // The thread that opens the stream. Connects to exactly `sink` and runs
    // the stream's loop, bounded, until the server has set the stream up.
    Status Connect(char const* name, char const* sink, pa_sample_spec const& spec)
    {
        pa_channel_map map;
        if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
            return STATUS_BAD_FORMAT;
        if (Status status = m_connection.Connect())
            return status;

        m_stream.reset(pa_stream_new(m_connection.Context(), name, &spec, &map));
        if (!m_stream)
            return m_connection.LastError();
        pa_stream_set_latency_update_callback(m_stream.get(), count_answer, this);

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatency, &spec));
        attr.minreq = uint32_t(pa_usec_to_bytes(kRequestLatency, &spec));
        // A small prebuffer lets a sound shorter than the latency start; the
        // drain triggers playback as well.
        attr.prebuf = attr.minreq;
        attr.fragsize = uint32_t(-1);
        // Never moved: when the sink goes, the server kills the stream and
        // the player hears of it, instead of playing on some other output.
        auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                       | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(m_stream.get(), sink, &attr, flags, nullptr, nullptr) < 0)
            return m_connection.LastError();

        bool settled = m_connection.WaitFor([this] {
            pa_stream_state_t state = pa_stream_get_state(m_stream.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || m_connection.Alive() != STATUS_OK;
        }, kServerWait);
        if (Status dead = m_connection.Alive())
            return dead;
        if (!settled)
            return STATUS_TIMED_OUT;
        if (pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return status_from_pa(pa_context_errno(m_connection.Context()));
        // A server that routes an unknown name elsewhere must not win.
        char const* device = pa_stream_get_device_name(m_stream.get());
        if (!device || std::strcmp(device, sink) != 0)
            return STATUS_NAME_NOT_FOUND;
        if (pa_buffer_attr const* granted = pa_stream_get_buffer_attr(m_stream.get()))
            m_buffered = pa_bytes_to_usec(granted->tlength, &spec);
        return STATUS_OK;
    }

    // Any thread; the format never changes after the open.
    RawAudioFormat const& Format() const override { return m_format; }

    // The player's thread.
    Status Write(void const* data, size_t bytes) override
    {
        if (bytes % m_frame_size != 0)
            return STATUS_BAD_VALUE;
        auto const* next = static_cast<uint8_t const*>(data);
        while (bytes > 0) {
            size_t writable = 0;
            if (Status status = wait_for_room(writable))
                return status;
            size_t chunk = std::min(bytes, writable);
            if (pa_stream_write(m_stream.get(), next, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return failure();
            next += chunk;
            bytes -= chunk;
        }
        // libpulse sends what was written from the loop's next pass. That
        // pass is made now, without waiting, so that the server has the
        // sound while the player prepares the next buffer.
        m_connection.Run(0);
        return alive();
    }

    // The player's thread.
    Status Drain() override
    {
        if (Status dead = alive())
            return dead;
        // Starts playback of a sound shorter than the prebuffer; its answer
        // does not matter, the drain's does.
        if (pa_operation* trigger = pa_stream_trigger(m_stream.get(), nullptr, nullptr))
            pa_operation_unref(trigger);
        pa_usec_t bound = kServerWait + m_buffered;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(m_stream.get(), &latency, &negative) == 0 && !negative)
            bound += latency;
        bool success = false;
        Status status = finish(m_connection, pa_stream_drain(m_stream.get(), record_success, &success), bound,
                               [this] { return alive(); });
        if (status == STATUS_OK && !success)
            status = failure();
        return status;
    }

    void Interrupt() override { }
    void Drop() override { }

private:
    // The thread that runs the stream's loop: the server sent timing news,
    // so it still answers.
    static void count_answer(pa_stream*, void* self) { ++static_cast<PulseStream*>(self)->m_answers; }

    // The player's thread. Runs the stream's loop until the server takes at
    // least one whole frame and sets `writable` to the whole frames it
    // takes. A server silent for kServerWait times out, and so does a sink
    // that answers but takes nothing for kStallWait.
    Status wait_for_room(size_t& writable)
    {
        pa_usec_t const stall_end = pa_rtclock_now() + kStallWait;
        for (;;) {
            Status failure = STATUS_OK;
            uint64_t const answers = m_answers;
            bool woken = m_connection.WaitFor([&] {
                failure = alive();
                if (failure != STATUS_OK)
                    return true;
                writable = pa_stream_writable_size(m_stream.get());
                if (writable == size_t(-1)) {
                    failure = m_connection.LastError();
                    return true;
                }
                writable -= writable % m_frame_size;
                return writable > 0 || m_answers != answers;
            }, kServerWait);
            if (failure != STATUS_OK)
                return failure;
            if (writable > 0)
                return STATUS_OK;
            if (!woken || pa_rtclock_now() > stall_end)
                return STATUS_TIMED_OUT;
        }
    }

    // The thread that runs the stream's loop. 0 while both the connection
    // and the stream are up.
    Status alive() const
    {
        if (Status dead = m_connection.Alive())
            return dead;
        return pa_stream_get_state(m_stream.get()) == PA_STREAM_READY ? STATUS_OK : STATUS_DEVICE_FAILED;
    }

    // The thread that runs the stream's loop. The status of a request that
    // libpulse refused or the server turned down.
    Status failure() const
    {
        Status dead = alive();
        return dead != STATUS_OK ? dead : m_connection.LastError();
    }

    RawAudioFormat m_format;
    size_t m_frame_size;
    pa_usec_t m_buffered = kTargetLatency;
    uint64_t m_answers = 0; // timing replies so far
    StreamConnection m_connection;
    StreamPtr m_stream;
};

// One sink, as the roster and the players hold it.
class PulseDevice final : public OutputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string sink)
        : m_connection(std::move(connection))
        , m_sink(std::move(sink))
    {
    }

    // The player's thread or the main thread.
    Status OpenStream(RawAudioFormat const& wanted, size_t max_buffer_bytes, char const* stream_name,
                      std::unique_ptr<OutputStream>& stream) override
    {
        stream.reset();
        RawAudioFormat format;
        pa_sample_spec spec;
        if (!resolve_format(wanted, format, spec))
            return STATUS_BAD_FORMAT;

        // Look the sink up ourselves: some servers quietly send a stream for
        // an unknown sink to the default one.
        std::vector<OutputEntry> sinks;
        if (Status status = m_connection->ListSinks(sinks))
            return status;
        bool present = std::any_of(sinks.begin(), sinks.end(), [this](OutputEntry const& e) { return e.key == m_sink; });
        if (!present)
            return STATUS_NAME_NOT_FOUND;

        format.buffer_size = preferred_write_size(format, max_buffer_bytes);
        std::unique_ptr<PulseStream> opened(new (std::nothrow) PulseStream(format));
        if (!opened)
            return STATUS_NO_MEMORY;
        if (Status status = opened->Connect(stream_name ? stream_name : "sonvey", m_sink.c_str(), spec))
            return status;
        stream = std::move(opened);
        return STATUS_OK;
    }

private:
    std::shared_ptr<Connection> m_connection;
    std::string const m_sink;
};

class PulseBackend final : public OutputBackend {
public:
    char const* Name() const override { return "pulse"; }
    bool Live() const override { return true; }

    // Main thread.
    Status Open() override
    {
        if (m_connection) {
            MainloopLock lock(m_connection->Loop());
            if (m_connection->Alive() == STATUS_OK)
                return STATUS_OK;
        }
        m_connection.reset();
        auto connection = std::make_shared<Connection>();
        Status status = connection->Connect();
        if (status == STATUS_OK)
            m_connection = std::move(connection);
        return status;
    }

    // Main thread.
    Status ListOutputs(std::vector<OutputEntry>& outputs) override
    {
        outputs.clear();
        if (!m_connection)
            return STATUS_NO_SERVER;
        return m_connection->ListSinks(outputs);
    }

    // Any thread. The server converts rate, channels and sample format.
    bool Accepts(OutputEntry const&, RawAudioFormat const& format) const override
    {
        return raw_audio_in_range(format, 1, PA_RATE_MAX, PA_CHANNELS_MAX);
    }

    // Main thread. The sink itself is looked up when a stream opens.
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override
    {
        device.reset();
        if (!m_connection)
            return STATUS_NO_SERVER;
        {
            MainloopLock lock(m_connection->Loop());
            if (Status dead = m_connection->Alive())
                return dead;
        }
        device = std::make_shared<PulseDevice>(m_connection, output.key);
        return STATUS_OK;
    }

private:
    std::shared_ptr<Connection> m_connection;
};

} // namespace

std::unique_ptr<OutputBackend> make_pulse_backend() { return std::make_unique<PulseBackend>(); }
