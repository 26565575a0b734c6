// The application object: a message loop woken through an eventfd, the quit
// signals, and the list of windows the application closes when it goes.
//
// The loop has no message but the quit request, so a quit request is all that
// is carried: one write of 1 to the eventfd. That write is atomic and
// async-signal-safe, so the same Post serves other threads and the signal
// handlers, and a quit posted before the loop began is still counted when
// RunLoop looks.

#include "application.h"

#include "window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <time.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

Application* the_app = nullptr;

namespace {

// The eventfd as the signal handlers see it; -1 while no application exists.
// An atomic int is lock-free, so the handlers may read it.
std::atomic<int> s_quit_fd{-1};

// Set once a quit request has been posted, so that the threads still
// producing work for the application (a sound player) can stop early.
std::atomic<bool> s_quitting{false};

// A second eventfd, written with the first quit request and never read, so
// that it stays readable: a thread waiting for input polls it beside its own
// descriptor, and no wait for a writer outlasts a quit.
std::atomic<int> s_quitting_fd{-1};

// How long the orderly stop that the first SIGINT or SIGTERM starts may take
// before the process ends without it. Some waits cannot be woken (a library
// spinning in its own loop); the process then still ends, within two seconds
// of the signal, as an orderly stop does, and the sound server drops the
// stream with the connection.
constexpr unsigned kStopGraceSeconds = 1;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need a lock-free descriptor");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need a lock-free flag");

// Any thread, and the signal handlers: only async-signal-safe calls. Other
// messages mean nothing to the loop and are dropped here.
Status post_to_fd(int fd, uint32_t what)
{
    if (what != QUIT_REQUESTED)
        return fd < 0 ? STATUS_ERROR : STATUS_OK;
    s_quitting.store(true);
    uint64_t const one = 1;
    int const quitting_fd = s_quitting_fd.load();
    if (quitting_fd >= 0 && write(quitting_fd, &one, sizeof one) < 0) {
        // Already readable, or the application is going: either way nobody
        // waits on it for longer.
    }
    if (fd < 0)
        return STATUS_OK; // a loop without its eventfd looks at s_quitting
    while (write(fd, &one, sizeof one) < 0) {
        // EAGAIN: the counter is at its maximum, which still wakes the loop.
        if (errno == EAGAIN)
            break;
        if (errno != EINTR)
            return status_from_errno(-errno);
    }
    return STATUS_OK;
}

// Set by the first SIGINT or SIGTERM; the ones after it are not the
// application's to handle.
std::atomic<bool> s_signalled{false};

// What the forced end writes to standard error before the process goes, so
// that the terminal is left clean; null for nothing. A string that lives as
// long as the process.
std::atomic<char const*> s_forced_end_text{nullptr};
static_assert(std::atomic<char const*>::is_always_lock_free, "the signal handlers need a lock-free pointer");

// Signal handler, on whichever thread the kernel picks. The first SIGINT or
// SIGTERM asks for the orderly stop and arms its deadline, once; from then
// on both have their default action back, so that a second of either kind
// ends the process at once, as the user (or a service manager) whose
// orderly stop is stuck wants. A second that comes before the defaults are
// back (on another thread) is raised again to meet them.
void on_quit_signal(int signal_number)
{
    int saved_errno = errno;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
    if (s_signalled.exchange(true)) {
        raise(signal_number);
    } else {
        post_to_fd(s_quit_fd.load(), QUIT_REQUESTED);
        alarm(kStopGraceSeconds);
    }
    errno = saved_errno;
}

// The monotonic clock in microseconds.
int64_t now_us()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Signal handler: the orderly stop is overdue. Exit status 0, that of an
// orderly stop, since the user asked for the stop and nothing failed. The
// process ends straight through the kernel: a sanitizer's _exit would first
// report the threads that the stuck stop could not join.
void on_stop_overdue(int)
{
    char const* const text = s_forced_end_text.load();
    if (text) {
        ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
        (void)ignored;
    }
    syscall(SYS_exit_group, 0);
}

} // namespace

struct Application::State {
    std::string signature;
    int quit_fd = -1;
    int quitting_fd = -1;

    struct sigaction previous_int {};
    struct sigaction previous_term {};
    struct sigaction previous_alarm {};
    bool handlers_installed = false;

    std::mutex windows_lock;
    std::vector<Window*> windows;

    // The loop's thread alone.
    int64_t tick_interval = 0;
    void (*tick)(void*) = nullptr;
    void* tick_cookie = nullptr;
};

// Main thread.
Application::Application(char const* signature) : m_state(new State)
{
    m_state->signature = signature != nullptr ? signature : "";

    // Non-blocking: a poster must never wait for the loop, and the loop
    // reads only after poll has said that the count is not zero.
    m_state->quit_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_state->quitting_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_quitting.store(false);
    s_quit_fd.store(m_state->quit_fd);
    s_quitting_fd.store(m_state->quitting_fd);

    struct sigaction overdue {};
    overdue.sa_handler = on_stop_overdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, &m_state->previous_alarm);

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    s_signalled.store(false);
    s_forced_end_text.store(nullptr);
    if (sigaction(SIGINT, &action, &m_state->previous_int) == 0) {
        if (sigaction(SIGTERM, &action, &m_state->previous_term) == 0)
            m_state->handlers_installed = true;
        else
            sigaction(SIGINT, &m_state->previous_int, nullptr);
    }

    the_app = this;
}

// Main thread.
Application::~Application()
{
    // Windows are closed first, while the_app and the eventfd still exist, since
    // a window's QuitRequested may post to the application until its thread
    // has been joined.
    std::vector<Window*> windows;
    {
        std::lock_guard<std::mutex> guard(m_state->windows_lock);
        windows.swap(m_state->windows);
    }
    for (Window* window : windows) {
        window->Close();
        delete window;
    }

    if (m_state->handlers_installed) {
        sigaction(SIGINT, &m_state->previous_int, nullptr);
        sigaction(SIGTERM, &m_state->previous_term, nullptr);
    }
    // The stop is over: no deadline for it is left to end the process.
    alarm(0);
    sigaction(SIGALRM, &m_state->previous_alarm, nullptr);
    s_forced_end_text.store(nullptr);
    s_quit_fd.store(-1);
    s_quitting_fd.store(-1);
    the_app = nullptr;

    if (m_state->quit_fd >= 0)
        close(m_state->quit_fd);
    if (m_state->quitting_fd >= 0)
        close(m_state->quitting_fd);
    delete m_state;
}

// Any thread.
char const* Application::Signature() const
{
    return m_state->signature.c_str();
}

// The thread that runs the loop (the main thread in the program).
void Application::RunLoop()
{
    // Without its eventfd (none could be made, or poll fails on it) the
    // loop looks at the quit flag between short sleeps instead, so that a
    // run goes on to its end rather than ending with no word.
    int fd = m_state->quit_fd;
    bool const ticking = m_state->tick && m_state->tick_interval > 0;
    int64_t next_tick = ticking ? now_us() + m_state->tick_interval : 0;
    for (;;) {
        int timeout = -1;
        if (ticking) {
            int64_t const now = now_us();
            if (now >= next_tick) {
                m_state->tick(m_state->tick_cookie);
                // The next tick keeps to the interval without catching up
                // on ticks that a slow one made the loop miss.
                next_tick = std::max(next_tick + m_state->tick_interval, now + 1);
            }
            timeout = int((next_tick - now + 999) / 1000);
        }
        if (fd < 0) {
            if (s_quitting.load())
                return;
            int const slice = 10;
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? slice : std::min(timeout, slice)));
            continue;
        }
        // Sleep in poll, not in read: a thread blocked in read may not run
        // a signal handler at once under some runtimes (ThreadSanitizer holds
        // signals until the next call it knows to block), and the quit
        // request of SIGINT or SIGTERM comes from a handler.
        pollfd ready = { fd, POLLIN, 0 };
        int const polled = poll(&ready, 1, timeout);
        if (polled < 0) {
            if (errno != EINTR)
                fd = -1;
            continue;
        }
        if (polled == 0)
            continue; // time for the tick

        // The read takes every quit posted so far: the loop is over, and
        // the extra ones are spent with it.
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
            return;
        if (errno != EAGAIN && errno != EINTR)
            fd = -1;
    }
}

// The loop's thread, before the loop.
void Application::SetTick(int64_t interval_us, void (*tick)(void*), void* cookie)
{
    m_state->tick_interval = interval_us;
    m_state->tick = tick;
    m_state->tick_cookie = cookie;
}

// Any thread.
void Application::SetForcedEndText(char const* text)
{
    s_forced_end_text.store(text);
}

// Any thread.
bool Application::IsQuitting() const
{
    return s_quitting.load();
}

// Any thread.
int Application::QuittingFd() const
{
    return m_state->quitting_fd;
}

// Any thread, and signal handlers.
Status Application::Post(uint32_t what)
{
    return post_to_fd(m_state->quit_fd, what);
}

// Any thread.
void Application::AddWindow(Window* window)
{
    if (window == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_state->windows_lock);
    if (std::find(m_state->windows.begin(), m_state->windows.end(), window) == m_state->windows.end())
        m_state->windows.push_back(window);
}

// Any thread.
void Application::RemoveWindow(Window* window)
{
    std::lock_guard<std::mutex> guard(m_state->windows_lock);
    auto& windows = m_state->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
}
