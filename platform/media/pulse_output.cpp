// The sound-server backend. Its outputs are the server's sinks, reached
// through libpulse. No libpulse type leaves this file.
//
// Threads: a connection to the server is a context on a plain main loop that
// no thread runs in the background. Whoever uses the connection runs the loop
// inside its own calls and sleeps in poll until the server has something to
// say, so no lock is handed back and forth at every refill and an idle
// connection costs no wake-up at all.
//
// A run needs one connection: the backend lists the sinks on it from the main
// thread, and the first stream borrows it for the whole of its life; the
// sound player's thread then runs the loop alone, and the connection comes
// back when the stream is destroyed. Only one user holds a connection at a
// time, so whoever finds it lent (a second stream, a listing while a stream
// plays) opens a connection of its own.
//
// Every wait has a time bound, because a server may die or stop answering
// while a caller is blocked on it.
#include "channel_layout.h"
#include "output_backend.h"
#include "output_backends.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long a server may take to answer any one request before we give up.
constexpr pa_usec_t kServerWait = 2 * PA_USEC_PER_SEC;
// How long a connection may keep being turned away by a server that is
// there but busy: its queue of new connections is full, or it has all the
// clients it takes. A hundred runs started together on a server that serves
// 64 at a time wait for the first ones to end, which takes longer than one
// request on a server that busy.
constexpr pa_usec_t kBusyWait = 5 * PA_USEC_PER_SEC;
// The first pause before connecting again to such a server, and the longest;
// each pause doubles the last, so that many clients starting together spread.
constexpr pa_usec_t kFirstRetryPause = 2 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetryPause = 100 * PA_USEC_PER_MSEC;
// How long a sink that answers may hold off asking for more. A sink may
// have rendered its whole latency ahead, and asks for nothing until that
// has played.
constexpr pa_usec_t kStallWait = 5 * PA_USEC_PER_SEC;
// How long a write waits for room before it asks the server whether it
// still answers at all.
constexpr pa_usec_t kQuietWait = 1 * PA_USEC_PER_SEC;
// How long a stop waits for the server to confirm that the queue is gone.
constexpr pa_usec_t kDropWait = 500 * PA_USEC_PER_MSEC;

// The stream's buffer on the server. A long buffer refilled in large
// requests lets the player's thread sleep for a quarter of a second at a
// time, and the server wake it four times a second instead of forty; the
// stream asks nothing of the sink's own latency (no PA_STREAM_ADJUST_LATENCY),
// so no other client on the sink pays for it. A stop does not wait for the
// buffer: it is flushed.
//
// The stream starts corked and is uncorked once the whole buffer has been
// written (or at the drain, for a shorter sound), behind the data on the same
// connection: the server then holds all of it before the sink plays any. The
// player writes that much at once, so an idle machine starts as soon as it
// would on the first write. On a loaded machine the server's main thread,
// which moves our writes into the stream's queue, may run only now and then
// while the sink's real-time thread plays on: a stream that starts while its
// first writes still trickle in runs dry, and each time data comes back the
// server has the sink rewind and render again up to its latency, part of
// which it had already rendered of the stream, so that a piece of the
// sound's start is never heard. The prebuffer, as long as the server allows
// (tlength - minreq), makes a stream that ran dry later wait for as much
// again before it goes on.
constexpr pa_usec_t kTargetLength = 1000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kRequestLength = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPrebuffer = kTargetLength - kRequestLength;
// The write size offered to the player: one refill request.
constexpr uint32_t kWritesPerSecond = PA_USEC_PER_SEC / kRequestLength;
// What a wildcard in the stream's format becomes; the server converts anyway.
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultChannels = 2;
// libpulse's name for each row of SAMPLE_FORMATS, little- and big-endian.
// Samples with fewer valid bits still travel in 32-bit words.
constexpr pa_sample_format_t kPulseFormats[][2] = {
    { PA_SAMPLE_U8, PA_SAMPLE_U8 },
    { PA_SAMPLE_S16LE, PA_SAMPLE_S16BE },
    { PA_SAMPLE_S32LE, PA_SAMPLE_S32BE },
    { PA_SAMPLE_FLOAT32LE, PA_SAMPLE_FLOAT32BE },
};
// The server converts any rate and channel count within libpulse's limits,
// which are narrower than the platform's.
constexpr AudioRange kPulseRange { 1, PA_RATE_MAX, PA_CHANNELS_MAX };
static_assert(PA_RATE_MAX >= EVERY_OUTPUT_RANGE.max_rate && PA_CHANNELS_MAX >= EVERY_OUTPUT_RANGE.max_channels,
              "the sound server takes what every output is said to take");

// Only used by the one thread that runs the loop, or when nothing runs it.
struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};

// Only used on the thread that runs the context's loop.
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

using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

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

// Whether the server has answered a connecting context, either way.
bool context_settled(pa_context* context)
{
    pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// The local sockets libpulse looks for a server on: those PULSE_SERVER
// names, or else the per-user and the system-wide default.
std::vector<std::string> server_sockets()
{
    std::vector<std::string> paths;
    if (char const* servers = getenv("PULSE_SERVER")) {
        // Split by hand: a string stream would bring the whole of the C++
        // locale machinery into the program, and its pages into memory.
        std::string const list(servers);
        char const* const blanks = " \t\n";
        for (size_t at = list.find_first_not_of(blanks); at != std::string::npos; at = list.find_first_not_of(blanks, at)) {
            size_t const end = std::min(list.find_first_of(blanks, at), list.size());
            std::string word = list.substr(at, end - at);
            at = end;
            if (word[0] == '{') {
                size_t close = word.find('}');
                word = close == std::string::npos ? std::string() : word.substr(close + 1);
            }
            if (word.compare(0, 5, "unix:") == 0)
                word = word.substr(5);
            if (!word.empty() && word[0] == '/')
                paths.push_back(word);
        }
        return paths;
    }
    if (char const* runtime = getenv("PULSE_RUNTIME_PATH"))
        paths.push_back(std::string(runtime) + "/native");
    else if (char const* runtime = getenv("XDG_RUNTIME_DIR"))
        paths.push_back(std::string(runtime) + "/pulse/native");
    paths.push_back("/run/pulse/native");
    return paths;
}

// Whether one of the server's sockets is there and has a server behind it
// that is only too busy to take a connection: its queue of new connections
// is full (EAGAIN), or it takes one now. A socket that refuses outright has
// nobody listening any more.
bool server_busy()
{
    for (std::string const& path : server_sockets()) {
        sockaddr_un address {};
        if (path.size() >= sizeof address.sun_path)
            continue;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        bool busy = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
        close(fd);
        if (busy)
            return true;
    }
    return false;
}

void pause_for(pa_usec_t usec)
{
    timespec pause { time_t(usec / PA_USEC_PER_SEC), long(usec % PA_USEC_PER_SEC) * 1000 };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The loop's thread: a wake-up from another thread has come; it has done its
// work by ending the poll, and is cleared so that the next poll sleeps again.
void clear_wakeup(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*)
{
    eventfd_t ignored;
    eventfd_read(fd, &ignored);
}

// The thread that runs the loop. Waits with `link`'s WaitFor, bounded, for
// `raw` to finish while `alive` reports 0. An operation left unfinished is
// cancelled, so that its callback can never run into the caller's stack.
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

// The sinks that one list request collects, on the thread running the loop.
struct SinkList {
    std::vector<OutputEntry> entries;
    bool failed;
};

void add_sink(pa_context*, pa_sink_info const* info, int eol, void* userdata)
{
    auto* list = static_cast<SinkList*>(userdata);
    if (eol != 0) {
        list->failed = list->failed || eol < 0;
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

// A connection to the server: a plain main loop and a context on it. Used by
// one thread at a time, which runs the loop inside its own calls; a user
// hands it to the next with Borrow and GiveBack, which order the two.
class Connection {
public:
    Connection() = default;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // The thread that used it last, or any once nobody uses it. The context
    // goes before the loop it was made on; nothing runs the loop any more,
    // so no callback can run.
    ~Connection()
    {
        if (m_wakeup_event)
            pa_mainloop_get_api(m_loop.get())->io_free(m_wakeup_event);
        m_context.reset();
        m_loop.reset();
        if (m_wakeup_fd >= 0)
            close(m_wakeup_fd);
    }

    // The thread that will use it first. Connects through the ordinary
    // server lookup and runs the loop, bounded, until the server has
    // answered. A server whose socket is there but whose queue is full, or
    // that closes a new connection because it has all the clients it takes,
    // is asked again after a short pause, each longer than the last, for up
    // to kBusyWait: STATUS_TIMED_OUT if it never took the connection, and
    // STATUS_NO_SERVER when there is no server at all.
    Status Connect()
    {
        m_loop.reset(pa_mainloop_new());
        if (!m_loop)
            return STATUS_NO_MEMORY;
        pa_mainloop_api* api = pa_mainloop_get_api(m_loop.get());
        m_wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wakeup_fd < 0)
            return status_from_errno(-errno);
        m_wakeup_event = api->io_new(api, m_wakeup_fd, PA_IO_EVENT_INPUT, clear_wakeup, nullptr);
        if (!m_wakeup_event)
            return STATUS_NO_MEMORY;

        pa_usec_t const end = pa_rtclock_now() + kBusyWait;
        pa_usec_t pause = kFirstRetryPause;
        for (;;) {
            m_context.reset(pa_context_new(api, "sonvey"));
            if (!m_context)
                return STATUS_NO_MEMORY;
            // No autospawn: looking for outputs or playing must never start a server.
            if (pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
                pa_usec_t const now = pa_rtclock_now();
                bool answered = WaitFor([this] { return m_broken || context_settled(m_context.get()); },
                                        std::min(kServerWait, end > now ? end - now : 0));
                if (m_broken)
                    return STATUS_ERROR;
                if (!answered)
                    return STATUS_TIMED_OUT;
                if (pa_context_get_state(m_context.get()) == PA_CONTEXT_READY)
                    return STATUS_OK;
            }
            // Refused while the queue is full, or taken and then closed at
            // once by a server that has all the clients it will serve
            // (PipeWire's service stops at 64): both are a server that is
            // there, and one of its clients may leave within the bound.
            int const error = pa_context_errno(m_context.get());
            if ((error != PA_ERR_CONNECTIONREFUSED && error != PA_ERR_CONNECTIONTERMINATED) || !server_busy())
                return STATUS_NO_SERVER;
            m_context.reset();
            if (pa_rtclock_now() + pause >= end)
                return STATUS_TIMED_OUT;
            pause_for(pause);
            pause = std::min(2 * pause, kLongestRetryPause);
        }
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
    // has passed; false on the timeout, or when the loop itself failed. The
    // thread sleeps in poll until the server sends something, one of the
    // loop's own timers is due or another thread calls Wake, never past the
    // time bound.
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

    // Any thread; never blocks. Ends the loop's poll now, or the next one
    // if none runs, so that a waiter looks at its condition again.
    void Wake() const { eventfd_write(m_wakeup_fd, 1); }

    // The thread that runs the loop. The server's sinks in the server's order.
    Status ListSinks(std::vector<OutputEntry>& sinks)
    {
        sinks.clear();
        if (Status dead = Alive())
            return dead;
        SinkList list { {}, false };
        Status status = finish(*this, pa_context_get_sink_info_list(m_context.get(), add_sink, &list), kServerWait,
                               [this] { return Alive(); });
        if (status == STATUS_OK && list.failed)
            status = LastError();
        if (status == STATUS_OK)
            sinks = std::move(list.entries);
        return status;
    }

    // Any thread. Takes the connection for one user until GiveBack; false
    // when someone else has it.
    bool Borrow()
    {
        std::lock_guard<std::mutex> guard(m_lender);
        if (m_lent)
            return false;
        m_lent = true;
        return true;
    }

    // The borrower, when done with the connection.
    void GiveBack()
    {
        std::lock_guard<std::mutex> guard(m_lender);
        m_lent = false;
    }

private:
    MainloopPtr m_loop;
    ContextPtr m_context;
    int m_wakeup_fd = -1;
    pa_io_event* m_wakeup_event = nullptr;
    bool m_broken = false; // the loop failed; nothing more can be sent or heard

    std::mutex m_lender;
    bool m_lent = false;
};

// One use of a shared connection, for one scope: `held` tells whether the
// connection was free and is now this scope's.
class Loan {
public:
    explicit Loan(Connection& connection) : m_connection(connection), m_held(connection.Borrow()) { }
    ~Loan()
    {
        if (m_held)
            m_connection.GiveBack();
    }
    Loan(Loan const&) = delete;
    Loan& operator=(Loan const&) = delete;
    bool held() const { return m_held; }

private:
    Connection& m_connection;
    bool m_held;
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
    if (!raw_audio_playable(format, kPulseRange))
        return false;
    spec.format = sample_format_column(kPulseFormats, format.format, format.byte_order, PA_SAMPLE_INVALID);
    spec.rate = uint32_t(format.frame_rate + 0.5f);
    spec.channels = uint8_t(format.channel_count);
    return pa_sample_spec_valid(&spec) != 0;
}

// The write size the stream prefers: the size asked for in `format`, or
// about one refill request, in whole frames, never above `max_bytes` (0: no
// limit) nor above `tile`, one block of libpulse's shared memory (so that the
// player can fill that block itself: WriteBuffer), and at least one frame.
size_t preferred_write_size(RawAudioFormat const& format, size_t max_bytes, size_t tile)
{
    size_t frame = audio_frame_size(format);
    size_t bytes = format.buffer_size / frame * frame;
    if (bytes == 0)
        bytes = std::max<size_t>(1, size_t(format.frame_rate) / kWritesPerSecond) * frame;
    if (max_bytes != 0)
        bytes = std::min(bytes, max_bytes / frame * frame);
    if (tile != size_t(-1))
        bytes = std::min(bytes, tile / frame * frame);
    return std::max(bytes, frame);
}

// libpulse's position for each speaker bit, lowest first.
constexpr pa_channel_position_t kPulsePositions[SPEAKER_COUNT] = {
    PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER, PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER, PA_CHANNEL_POSITION_TOP_FRONT_LEFT, PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT, PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// The stream's channel map: the speakers of the format's mask, position by
// position, with an aux position of its own for each channel that has none.
// A lone centre channel is the server's mono, which it spreads over every
// speaker as it always has. A format that says nothing of its channels gets
// the WAV order for their count (never libpulse's default, the AIFF order).
bool stream_channel_map(RawAudioFormat const& format, pa_channel_map& map)
{
    uint32_t const channels = format.channel_count;
    if ((format.channel_mask & SPEAKER_ALL) == 0)
        return pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX) != nullptr;
    if (channels == 0 || channels > PA_CHANNELS_MAX)
        return false;
    uint32_t speakers[PA_CHANNELS_MAX];
    channel_speakers(format.channel_mask, channels, speakers);
    pa_channel_map_init(&map);
    map.channels = uint8_t(channels);
    int aux = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t const speaker = speakers[c];
        map.map[c] = speaker ? kPulsePositions[__builtin_ctz(speaker)]
                             : pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + aux++);
    }
    if (channels == 1 && speakers[0] == SPEAKER_FRONT_CENTER)
        map.map[0] = PA_CHANNEL_POSITION_MONO;
    return pa_channel_map_valid(&map) != 0;
}

// The outcome of an operation that reports success, recorded on the thread
// that runs the stream's loop.
void record_success(pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

// A playback stream on one sink. Opened on one thread, then used by the sound
// player's thread alone (Interrupt excepted), and destroyed once that thread
// has ended. It holds its connection for the whole of its life: a borrowed
// one goes back when the stream is destroyed.
class PulseStream final : public OutputStream {
public:
    PulseStream(RawAudioFormat const& format, std::shared_ptr<Connection> connection, bool borrowed)
        : m_format(format)
        , m_frame_size(audio_frame_size(format))
        , m_connection(std::move(connection))
        , m_borrowed(borrowed)
    {
    }

    // The main thread, once the player's thread has ended, or the thread
    // whose open failed. A connection of the stream's own closes, and the
    // server drops whatever it still holds; a borrowed one sends the
    // disconnect on its way before it goes back.
    ~PulseStream() override
    {
        m_stream.reset();
        if (m_borrowed) {
            m_connection->Run(0);
            m_connection->GiveBack();
        }
    }

    // The thread that opens the stream. Connects to exactly `sink` and runs
    // the loop, bounded, until the server has set the stream up.
    Status Connect(char const* name, char const* sink, pa_sample_spec const& spec)
    {
        pa_channel_map map;
        if (!stream_channel_map(m_format, map))
            return STATUS_BAD_FORMAT;
        Connection& connection = *m_connection;
        m_stream.reset(pa_stream_new(connection.Context(), name, &spec, &map));
        if (!m_stream)
            return connection.LastError();

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLength, &spec));
        attr.minreq = uint32_t(pa_usec_to_bytes(kRequestLength, &spec));
        attr.prebuf = uint32_t(pa_usec_to_bytes(kPrebuffer, &spec));
        attr.fragsize = uint32_t(-1);
        // Never moved: when the sink goes, the server kills the stream and
        // the player hears of it, instead of playing on some other output.
        // No timing flags: their updates would wake the thread ten times a
        // second for figures nobody reads.
        pa_stream_flags_t const flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(m_stream.get(), sink, &attr, flags, nullptr, nullptr) < 0)
            return connection.LastError();

        bool settled = connection.WaitFor([&] {
            pa_stream_state_t state = pa_stream_get_state(m_stream.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || connection.Alive() != STATUS_OK;
        }, kServerWait);
        if (Status dead = connection.Alive())
            return dead;
        if (!settled)
            return STATUS_TIMED_OUT;
        if (pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return status_from_pa(pa_context_errno(connection.Context()));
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

    // The player's thread. A block of libpulse's own shared memory: the
    // player decodes into it, and the write hands it to the server as it is,
    // where a write from other memory would copy it into such a block.
    void* WriteBuffer(size_t bytes) override
    {
        give_back_block();
        if (alive() != STATUS_OK)
            return nullptr;
        void* block = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(m_stream.get(), &block, &size) < 0 || !block)
            return nullptr;
        if (size < bytes) {
            pa_stream_cancel_write(m_stream.get());
            return nullptr;
        }
        m_block = block;
        return block;
    }

    // The player's thread.
    Status Write(void const* data, size_t bytes) override
    {
        if (bytes % m_frame_size != 0)
            return STATUS_BAD_VALUE;
        // A block from WriteBuffer goes to the server in one piece, once the
        // server asks for anything, so the stream may hold up to one write
        // more than its target for a while; other memory is copied in as
        // the server asks for it.
        bool const own_block = data && data == m_block;
        if (!own_block)
            give_back_block();
        auto const* next = static_cast<uint8_t const*>(data);
        while (bytes > 0) {
            // The buffer is full: nothing more is asked for until it plays.
            if (m_corked && pa_stream_writable_size(m_stream.get()) < m_frame_size)
                start();
            size_t writable = 0;
            Status status = wait_for_room(writable);
            size_t chunk = own_block ? bytes : std::min(bytes, writable);
            if (status == STATUS_OK && pa_stream_write(m_stream.get(), next, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                status = failure();
            if (status != STATUS_OK) {
                give_back_block();
                return status;
            }
            m_block = nullptr; // the server has it now
            next += chunk;
            bytes -= chunk;
        }
        // libpulse sends what was written from the loop's next pass. That
        // pass is made now, without waiting, so that the server has the
        // sound while the player prepares the next buffer.
        m_connection->Run(0);
        return alive();
    }

    // The player's thread.
    Status Drain() override
    {
        give_back_block();
        if (Status dead = alive())
            return dead;
        start();
        // Starts playback of a sound shorter than the prebuffer; its answer
        // does not matter, the drain's does.
        if (pa_operation* trigger = pa_stream_trigger(m_stream.get(), nullptr, nullptr))
            pa_operation_unref(trigger);
        // What the stream holds, and at most as much again in the sink.
        pa_usec_t const bound = kServerWait + 2 * m_buffered;
        bool success = false;
        Status status = finish(*m_connection, pa_stream_drain(m_stream.get(), record_success, &success), bound,
                               [this] { return alive(); });
        if (status == STATUS_OK && !success)
            status = failure();
        return status;
    }

    // Any thread.
    void Interrupt() override
    {
        m_interrupted.store(true);
        m_connection->Wake();
    }

    // The player's thread, after a stop. The flush drops what the server
    // holds for the stream, and the sink rewinds what it had already mixed
    // of it; the cork keeps the server from asking for more. The wait for
    // the answer only makes sure both have been done before the player goes.
    void Drop() override
    {
        give_back_block();
        if (m_connection->Alive() != STATUS_OK || pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return;
        if (pa_operation* flush = pa_stream_flush(m_stream.get(), nullptr, nullptr))
            pa_operation_unref(flush);
        finish(*m_connection, pa_stream_cork(m_stream.get(), 1, nullptr, nullptr), kDropWait,
               [this] { return m_connection->Alive() != STATUS_OK ? m_connection->Alive() : stream_alive(); });
    }

private:
    // The player's thread. Lets the server play what it holds: the uncork
    // travels behind everything written so far. A failure shows in the next
    // wait, as the stream's or the connection's state.
    void start()
    {
        if (!m_corked)
            return;
        m_corked = false;
        if (pa_operation* uncork = pa_stream_cork(m_stream.get(), 0, nullptr, nullptr))
            pa_operation_unref(uncork);
    }

    // The player's thread. Runs the loop until the server takes at least one
    // whole frame and sets `writable` to the whole frames it takes. A server
    // that says nothing for kQuietWait is asked for the stream's timing: one
    // that does not answer that within the rest of kServerWait times out,
    // and so does one that answers but takes nothing for kStallWait.
    Status wait_for_room(size_t& writable)
    {
        pa_usec_t const stall_end = pa_rtclock_now() + kStallWait;
        for (;;) {
            Status failure = STATUS_OK;
            bool woken = m_connection->WaitFor([&] {
                failure = alive();
                if (failure != STATUS_OK)
                    return true;
                writable = pa_stream_writable_size(m_stream.get());
                if (writable == size_t(-1)) {
                    failure = m_connection->LastError();
                    return true;
                }
                writable -= writable % m_frame_size;
                return writable > 0;
            }, kQuietWait);
            if (failure != STATUS_OK)
                return failure;
            if (woken)
                return STATUS_OK;
            if (pa_rtclock_now() > stall_end)
                return STATUS_TIMED_OUT;
            Status answer = finish(*m_connection, pa_stream_update_timing_info(m_stream.get(), nullptr, nullptr),
                                   kServerWait - kQuietWait, [this] { return alive(); });
            if (answer != STATUS_OK)
                return answer;
        }
    }

    // The player's thread. A block from WriteBuffer that will not be
    // written goes back to libpulse's pool.
    void give_back_block()
    {
        if (!m_block)
            return;
        m_block = nullptr;
        pa_stream_cancel_write(m_stream.get());
    }

    // The thread that runs the loop. Whether the stream is still up.
    Status stream_alive() const
    {
        return pa_stream_get_state(m_stream.get()) == PA_STREAM_READY ? STATUS_OK : STATUS_DEVICE_FAILED;
    }

    // The player's thread. 0 while the connection and the stream are up and
    // the player has not been stopped.
    Status alive() const
    {
        if (m_interrupted.load())
            return STATUS_INTERRUPTED;
        if (Status dead = m_connection->Alive())
            return dead;
        return stream_alive();
    }

    // The player's thread. The status of a request that libpulse refused or
    // the server turned down.
    Status failure() const
    {
        Status dead = alive();
        return dead != STATUS_OK ? dead : m_connection->LastError();
    }

    RawAudioFormat m_format;
    size_t m_frame_size;
    pa_usec_t m_buffered = kTargetLength;
    std::shared_ptr<Connection> m_connection;
    bool m_borrowed;
    std::atomic<bool> m_interrupted { false };
    bool m_corked = true; // nothing plays until the first buffer is written
    void* m_block = nullptr; // from WriteBuffer, not yet written
    StreamPtr m_stream;
};

// A connection of one's own, connected.
Status new_connection(std::shared_ptr<Connection>& connection)
{
    connection.reset();
    auto made = std::make_shared<Connection>();
    if (Status status = made->Connect())
        return status;
    connection = std::move(made);
    return STATUS_OK;
}

// One sink, as the roster and the players hold it.
class PulseDevice final : public OutputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string sink)
        : m_connection(std::move(connection))
        , m_sink(std::move(sink))
    {
    }

    // The player's thread or the main thread. The stream borrows the
    // backend's connection while it is free and up, and needs no look-up of
    // the sink: it connects to the sink by name and checks where it landed.
    Status OpenStream(RawAudioFormat const& wanted, size_t max_buffer_bytes, char const* stream_name,
                      std::unique_ptr<OutputStream>& stream) override
    {
        stream.reset();
        RawAudioFormat format;
        pa_sample_spec spec;
        if (!resolve_format(wanted, format, spec))
            return STATUS_BAD_FORMAT;

        std::shared_ptr<Connection> connection = m_connection;
        bool borrowed = connection->Borrow();
        if (borrowed && connection->Alive() != STATUS_OK) {
            connection->GiveBack();
            borrowed = false;
        }
        if (!borrowed) {
            if (Status status = new_connection(connection))
                return status;
        }
        format.buffer_size =
            preferred_write_size(format, max_buffer_bytes, pa_context_get_tile_size(connection->Context(), &spec));
        std::unique_ptr<PulseStream> opened(new (std::nothrow) PulseStream(format, connection, borrowed));
        if (!opened) {
            if (borrowed)
                connection->GiveBack();
            return STATUS_NO_MEMORY;
        }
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

    // Main thread. STATUS_NO_SERVER when there is no server to ask; any
    // other failure comes from a server that is there.
    Status Open() override
    {
        if (m_connection) {
            Loan loan(*m_connection);
            // A connection that a stream holds is up as far as anyone here knows.
            if (!loan.held() || m_connection->Alive() == STATUS_OK)
                return STATUS_OK;
        }
        return new_connection(m_connection);
    }

    // Main thread. On the backend's connection, or on one of the listing's
    // own while a stream holds that.
    Status ListOutputs(std::vector<OutputEntry>& outputs) override
    {
        outputs.clear();
        if (!m_connection)
            return STATUS_NO_SERVER;
        Loan loan(*m_connection);
        if (loan.held())
            return m_connection->ListSinks(outputs);
        std::shared_ptr<Connection> own;
        if (Status status = new_connection(own))
            return status;
        return own->ListSinks(outputs);
    }

    // Any thread. The server converts rate, channels and sample format.
    bool Accepts(OutputEntry const&, RawAudioFormat const& format) const override
    {
        return raw_audio_playable(format, kPulseRange);
    }

    // Main thread. The sink itself is checked when a stream opens.
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override
    {
        device.reset();
        if (!m_connection)
            return STATUS_NO_SERVER;
        {
            Loan loan(*m_connection);
            if (loan.held()) {
                if (Status dead = m_connection->Alive())
                    return dead;
            }
        }
        device = std::make_shared<PulseDevice>(m_connection, output.key);
        return STATUS_OK;
    }

private:
    std::shared_ptr<Connection> m_connection;
};

} // namespace

std::unique_ptr<OutputBackend> make_pulse_backend() { return std::make_unique<PulseBackend>(); }
