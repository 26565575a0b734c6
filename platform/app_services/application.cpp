// The application object: a message loop fed through a self-pipe, the quit
// signals, and the list of windows the application closes when it goes.
//
// Messages are written to a pipe as four-byte words. A write of four bytes is
// atomic and async-signal-safe, so the same Post serves other threads and the
// signal handlers, and messages posted before the loop began simply wait in
// the pipe until RunLoop reads them.

#include "application.h"

#include "window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

Application* the_app = nullptr;

namespace {

// The pipe's write end as the signal handlers see it; -1 while no application
// exists. An atomic int is lock-free, so the handlers may read it.
std::atomic<int> s_post_fd{-1};

// Set by a quit request that found the pipe full, so that it is not lost: a
// full pipe always wakes the loop, which then finds the flag.
std::atomic<bool> s_quit_overflow{false};

// Set once a quit request has been posted, so that the threads still
// producing work for the application (a sound player) can stop early.
std::atomic<bool> s_quitting{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need a lock-free descriptor");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need a lock-free flag");

// Any thread, and the signal handlers: only async-signal-safe calls.
Status post_to_fd(int fd, uint32_t what)
{
    if (fd < 0)
        return STATUS_ERROR;
    if (what == QUIT_REQUESTED)
        s_quitting.store(true);
    for (;;) {
        ssize_t written = write(fd, &what, sizeof what);
        if (written == static_cast<ssize_t>(sizeof what))
            return STATUS_OK;
        if (written < 0 && errno == EINTR)
            continue;
        // The loop has fallen far behind. A quit request is kept in the flag,
        // and the pipe being full is what wakes the loop to see it.
        if (written < 0 && errno == EAGAIN && what == QUIT_REQUESTED) {
            s_quit_overflow.store(true);
            return STATUS_OK;
        }
        return written < 0 ? status_from_errno(-errno) : STATUS_ERROR;
    }
}

// Signal handler, on whichever thread the kernel picks.
void on_quit_signal(int signal_number)
{
    (void)signal_number;
    int saved_errno = errno;
    post_to_fd(s_post_fd.load(), QUIT_REQUESTED);
    errno = saved_errno;
}

} // namespace

struct Application::State {
    std::string signature;
    int read_fd = -1;
    int write_fd = -1;

    struct sigaction previous_int {};
    struct sigaction previous_term {};
    bool handlers_installed = false;

    // Bytes of a message that a read split, kept for the next read.
    uint8_t partial[sizeof(uint32_t)] = {};
    size_t partial_size = 0;

    std::mutex windows_lock;
    std::vector<Window*> windows;
};

// Main thread.
Application::Application(char const* signature) : m_state(new State)
{
    m_state->signature = signature != nullptr ? signature : "";

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        m_state->read_fd = fds[0];
        m_state->write_fd = fds[1];
        // Only the writer is non-blocking: a poster must never wait for the
        // loop, while the loop itself sleeps in read until a message comes.
        int flags = fcntl(fds[1], F_GETFL);
        if (flags >= 0)
            fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    }

    s_quit_overflow.store(false);
    s_quitting.store(false);
    s_post_fd.store(m_state->write_fd);

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Each handler runs once: the kernel puts the default action back as it
    // delivers the first signal, so a second SIGINT or SIGTERM ends the
    // process at once for a user (or a service manager) whose orderly quit
    // is stuck.
    action.sa_flags |= SA_RESETHAND;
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
    // Windows are closed first, while the_app and the pipe still exist, since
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
    s_post_fd.store(-1);
    the_app = nullptr;

    if (m_state->read_fd >= 0)
        close(m_state->read_fd);
    if (m_state->write_fd >= 0)
        close(m_state->write_fd);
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
    State& state = *m_state;
    if (state.read_fd < 0)
        return; // Without a pipe nothing could ever wake the loop.

    uint8_t buffer[256 * sizeof(uint32_t)];
    for (;;) {
        if (s_quit_overflow.exchange(false))
            return;

        // Sleep in poll, not in read: a thread blocked in read may not run
        // a signal handler at once under some runtimes (ThreadSanitizer holds
        // signals until the next call it knows to block), and the quit
        // request of SIGINT or SIGTERM comes from a handler.
        pollfd ready = { state.read_fd, POLLIN, 0 };
        if (poll(&ready, 1, -1) < 0 && errno == EINTR)
            continue;

        std::memcpy(buffer, state.partial, state.partial_size);
        ssize_t got = read(state.read_fd, buffer + state.partial_size, sizeof buffer - state.partial_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // The pipe broke; waiting on would be waiting forever.

        size_t total = state.partial_size + static_cast<size_t>(got);
        size_t whole = total - total % sizeof(uint32_t);
        state.partial_size = total - whole;
        std::memcpy(state.partial, buffer + whole, state.partial_size);
        for (size_t offset = 0; offset < whole; offset += sizeof(uint32_t)) {
            uint32_t what;
            std::memcpy(&what, buffer + offset, sizeof what);
            // Only the quit request has a meaning for the loop itself. The
            // words read after it are dropped: the loop is over.
            if (what == QUIT_REQUESTED)
                return;
        }
    }
}

// Any thread.
bool Application::IsQuitting() const
{
    return s_quitting.load();
}

// Any thread, and signal handlers.
Status Application::Post(uint32_t what)
{
    return post_to_fd(m_state->write_fd, what);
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
