// The application object and its message loop.
#pragma once

#include "status.h"

#include <cstdint>

class Window;

enum : uint32_t {
    QUIT_REQUESTED = 0x5F515251,
};

class Application {
public:
    // One per process, made on the main thread. Installs the SIGINT and
    // SIGTERM handlers: the first of either asks the application to quit, a
    // second of either kind ends the process at once by that signal's
    // default action, and a stop that has not ended a second after the
    // first ends the process with status 0.
    explicit Application(char const* signature);
    // Main thread. Closes every window (joining its thread) and removes the
    // handlers.
    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // Any thread.
    char const* Signature() const;

    // The calling thread (the main thread in the program). Returns once
    // QUIT_REQUESTED has been posted, also when it was posted before the
    // loop began; quits posted before that return are spent with it.
    void RunLoop();

    // The thread that runs the loop, before RunLoop. Has the loop call
    // `tick(cookie)` on its own thread every `interval_us` microseconds
    // until it returns; null turns it off. Without a tick the loop sleeps
    // until a quit request, with no timed wake-up at all.
    void SetTick(int64_t interval_us, void (*tick)(void* cookie), void* cookie);

    // Any thread, and signal handlers. A quit request wakes the loop; the
    // loop has no use for other messages, which are taken and dropped.
    Status Post(uint32_t what);

    // Any thread. Has a stop that the deadline above ends write `text` to
    // standard error first (the progress line's erasure); null for nothing.
    // `text` must live as long as the process.
    void SetForcedEndText(char const* text);

    // Whether a quit request has been posted. Any thread.
    bool IsQuitting() const;
    // A descriptor that polls readable from the first quit request on, for
    // a thread that waits on a descriptor of its own and must not outlast a
    // quit; -1 if none could be made. Any thread; never read it.
    int QuittingFd() const;

    // Windows register here when they are created, so that the application
    // closes them when it is destroyed. Any thread.
    void AddWindow(Window* window);
    void RemoveWindow(Window* window);

private:
    struct State;
    State* m_state;
};

// The application object while it exists, else null.
extern Application* the_app;
