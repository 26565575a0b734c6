#include "pulse_connection.h"

#include "../../app_services/application.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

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
// The most passes RunPending makes: each reads a part of one message, and a
// sleep of the player's thread lets no more than a few dozen messages wait.
constexpr int kPendingPasses = 64;
// The most descriptors that one message of the server passes to libpulse.
constexpr int kPassedDescriptors = 2;

// The highest rate the server whose info is `info` takes: 0 for a server
// newer than PulseAudio 16 or PipeWire 1.2, which takes what libpulse
// does, else kOlderServersRate.
uint32_t server_rate_limit(pa_server_info const* info)
{
    if (!info || !info->server_name)
        return kOlderServersRate;
    int major = 0, minor = 0;
    // PipeWire's service names itself "PulseAudio (on PipeWire 1.2.7)".
    if (char const* pipewire = std::strstr(info->server_name, "PipeWire ")) {
        if (sscanf(pipewire + 9, "%d.%d", &major, &minor) == 2 && (major > 1 || (major == 1 && minor > 2)))
            return 0;
        return kOlderServersRate;
    }
    if (info->server_version && sscanf(info->server_version, "%d", &major) == 1 && major >= 17)
        return 0;
    return kOlderServersRate;
}

// The thread that runs the loop.
void note_server_rate(pa_context*, pa_server_info const* info, void* userdata)
{
    *static_cast<uint32_t*>(userdata) = server_rate_limit(info);
}

// A failure that libpulse reported as `error`: PA_OK there means that it
// recorded no reason, which is still a failure.
Status failure_from_pa(int error)
{
    Status status = status_from_pa(error);
    return status != STATUS_OK ? status : STATUS_ERROR;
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

// Sleeps for `usec`, or until `stop_fd` (-1: none) polls readable: false then.
bool pause_for(pa_usec_t usec, int stop_fd)
{
    pa_usec_t const end = pa_rtclock_now() + usec;
    for (pa_usec_t now = pa_rtclock_now(); now < end; now = pa_rtclock_now()) {
        pollfd stop { stop_fd, POLLIN, 0 };
        timespec const pause { time_t((end - now) / PA_USEC_PER_SEC), long((end - now) % PA_USEC_PER_SEC) * 1000 };
        int const polled = ppoll(&stop, stop_fd >= 0 ? 1 : 0, &pause, nullptr);
        if (polled > 0)
            return false;
        if (polled < 0 && errno != EINTR)
            break;
    }
    return true;
}

// The loop's thread: a wake-up from another thread has come; it has done its
// work by ending the poll, and is cleared so that the next poll sleeps again.
void clear_wakeup(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*)
{
    eventfd_t ignored;
    eventfd_read(fd, &ignored);
}

} // namespace

Status status_from_pa(int error)
{
    switch (error) {
    case PA_OK: return STATUS_OK;
    case PA_ERR_NOENTITY: return STATUS_NAME_NOT_FOUND;
    case PA_ERR_TIMEOUT: return STATUS_TIMED_OUT;
    // Nobody listens where the lookup looked, or the address names no server.
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER: return STATUS_NO_SERVER;
    // A server that is there and turns this client away.
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return -EACCES;
    case PA_ERR_VERSION: return -EPROTONOSUPPORT;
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

PulseConnection::~PulseConnection()
{
    if (m_stop_event)
        pa_mainloop_get_api(m_loop.get())->io_free(m_stop_event);
    if (m_wakeup_event)
        pa_mainloop_get_api(m_loop.get())->io_free(m_wakeup_event);
    m_context.reset();
    m_loop.reset();
    if (m_wakeup_fd >= 0)
        close(m_wakeup_fd);
}

Status PulseConnection::Connect()
{
    // The loop's own wake-up pipe is the first descriptor that libpulse
    // opens, and its failure leaves errno as the pipe left it.
    errno = 0;
    m_loop.reset(pa_mainloop_new());
    if (!m_loop)
        return status_out_of_descriptors(-errno) ? -errno : STATUS_NO_MEMORY;
    pa_mainloop_api* api = pa_mainloop_get_api(m_loop.get());
    m_wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeup_fd < 0)
        return status_from_errno(-errno);
    m_wakeup_event = api->io_new(api, m_wakeup_fd, PA_IO_EVENT_INPUT, clear_wakeup, nullptr);
    if (!m_wakeup_event)
        return STATUS_NO_MEMORY;
    // A stop of the run ends every wait on the server at once, also one
    // for a server that has stopped answering.
    int const stop_fd = the_app ? the_app->QuittingFd() : -1;
    if (stop_fd >= 0) {
        m_stop_event = api->io_new(api, stop_fd, PA_IO_EVENT_INPUT, note_stop, this);
        if (!m_stop_event)
            return STATUS_NO_MEMORY;
    }

    pa_usec_t const end = pa_rtclock_now() + kBusyWait;
    pa_usec_t pause = kFirstRetryPause;
    for (;;) {
        m_context.reset(pa_context_new(api, "sonvey"));
        if (!m_context)
            return STATUS_NO_MEMORY;
        pa_context_set_state_callback(m_context.get(), note_state, this);
        // No autospawn: looking for outputs or playing must never start a server.
        if (pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
            pa_usec_t const now = pa_rtclock_now();
            bool answered = WaitFor([this] { return m_broken || context_settled(m_context.get()); },
                                    std::min(kServerWait, end > now ? end - now : 0));
            if (m_broken)
                return STATUS_ERROR;
            if (m_stopped)
                return STATUS_INTERRUPTED;
            if (!answered)
                return STATUS_TIMED_OUT;
            if (pa_context_get_state(m_context.get()) == PA_CONTEXT_READY)
                return STATUS_OK;
        }
        // Refused while the queue is full, or taken and then closed at
        // once by a server that has all the clients it will serve
        // (PipeWire's service stops at 64): both are a server that is
        // there, and one of its clients may leave within the bound. The
        // same two with nobody listening any more are no server at all.
        // Any other failure is the server's answer to this client. Before
        // all that: a failure for want of descriptors (note_state).
        if (m_shortage != STATUS_OK)
            return m_shortage;
        int const error = pa_context_errno(m_context.get());
        if (error != PA_ERR_CONNECTIONREFUSED && error != PA_ERR_CONNECTIONTERMINATED)
            return failure_from_pa(error);
        if (!server_busy())
            return STATUS_NO_SERVER;
        m_context.reset();
        if (pa_rtclock_now() + pause >= end)
            return STATUS_TIMED_OUT;
        if (!pause_for(pause, stop_fd))
            return STATUS_INTERRUPTED;
        pause = std::min(2 * pause, kLongestRetryPause);
    }
}

// The thread that runs the loop, when the context's state changes. libpulse
// reports a socket that the process had no descriptor for as a refused
// connection, and descriptors that the server passed and the process had
// no room for as a broken one. It closes the socket only after this
// callback, so a process that cannot open as many descriptors now as one
// message of the server may pass (libpulse takes two at most) failed for
// want of them.
void PulseConnection::note_state(pa_context* context, void* userdata)
{
    auto* connection = static_cast<PulseConnection*>(userdata);
    if (pa_context_get_state(context) == PA_CONTEXT_FAILED && connection->m_shortage == STATUS_OK)
        connection->m_shortage = descriptor_shortage(kPassedDescriptors);
}

// The thread that runs the loop, once the run is stopped. The descriptor
// stays readable, so it is watched no more.
void PulseConnection::note_stop(pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void* userdata)
{
    static_cast<PulseConnection*>(userdata)->m_stopped = true;
    api->io_enable(event, PA_IO_EVENT_NULL);
}

Status PulseConnection::LastError() const
{
    if (Status dead = Alive())
        return dead;
    return failure_from_pa(pa_context_errno(m_context.get()));
}

int PulseConnection::Run(pa_usec_t timeout)
{
    int const usec = int(std::min<pa_usec_t>(timeout, INT_MAX));
    int dispatched = -1;
    if (pa_mainloop_prepare(m_loop.get(), usec) < 0 || pa_mainloop_poll(m_loop.get()) < 0
        || (dispatched = pa_mainloop_dispatch(m_loop.get())) < 0)
        m_broken = true;
    return dispatched;
}

void PulseConnection::RunPending()
{
    for (int pass = 0; pass < kPendingPasses && Run(0) > 0; ++pass) {
    }
}

void PulseConnection::Wake() const { eventfd_write(m_wakeup_fd, 1); }

AudioRange PulseConnection::ClientRange()
{
    // The highest value each check passes, up to the platform's own
    // limits, found once.
    static AudioRange const range = [] {
        pa_sample_spec spec { PA_SAMPLE_S16LE, 1, 1 };
        uint32_t low = 1, high = uint32_t(AUDIO_RANGE.max_rate);
        while (low < high) {
            spec.rate = low + (high - low + 1) / 2;
            if (pa_sample_spec_valid(&spec))
                low = spec.rate;
            else
                high = spec.rate - 1;
        }
        // A channel map holds PA_CHANNELS_MAX positions as these headers
        // have it, whatever a newer library would take.
        uint32_t channels = 1;
        while (channels < PA_CHANNELS_MAX && channels < AUDIO_RANGE.max_channels
               && pa_channels_valid(uint8_t(channels + 1)))
            ++channels;
        return AudioRange { 1, float(low), channels };
    }();
    return range;
}

AudioRange PulseConnection::Range()
{
    // libpulse 16 lets a rate 1% above its limit pass, for servers that
    // adjust their rate; only a library that takes more than that (17 takes
    // 768 kHz) makes the server worth asking.
    AudioRange range = ClientRange();
    if (range.max_rate <= float(kOlderServersRate + kOlderServersRate / 100)) {
        range.max_rate = std::min(range.max_rate, float(kOlderServersRate));
        return range;
    }
    if (m_server_rate < 0 && !Streaming() && Alive() == STATUS_OK) {
        uint32_t limit = kOlderServersRate;
        Status const asked = WaitForOperation(pa_context_get_server_info(Context(), note_server_rate, &limit),
                                              kServerWait, [this] { return Alive(); });
        m_server_rate = asked == STATUS_OK ? limit : kOlderServersRate;
    }
    if (m_server_rate < 0)
        range.max_rate = float(kOlderServersRate);
    if (m_server_rate > 0 && range.max_rate > float(m_server_rate))
        range.max_rate = float(m_server_rate);
    return range;
}
