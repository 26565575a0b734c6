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
    // second of the same signal ends the process at once.
    explicit Application(char const* signature);
    // Closes every window (joining its thread) and removes the handlers.
    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    char const* Signature() const;

    // Handles messages on the calling thread until QUIT_REQUESTED has been
    // handled, also when it was posted before the loop began.
    void RunLoop();

    // Queues a message. Safe from any thread and from a signal handler.
    Status Post(uint32_t what);

    // Whether a quit request has been posted. Any thread.
    bool IsQuitting() const;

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
