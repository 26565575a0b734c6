// The window thread's connection to the X display that DISPLAY names, with
// its setup bounded by one deadline. xcb itself waits for ever: a server that
// accepts and never answers (a stale ssh -X forwarding, a frozen server)
// would hold the window's thread, and whoever joins it, for good. So the
// socket is connected here, non-blocking, within the deadline and with the
// cookie that xcb would pick from the authority file; then xcb's own setup
// and whatever the window asks of the server until EndSetup run under a
// watchdog thread, which shuts the socket down when the deadline passes.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <thread>

class DisplayConnection {
public:
    // How long the server is given to accept the connection, answer its
    // setup and have the window created: from Open to EndSetup.
    static constexpr std::chrono::milliseconds kSetupWait { 1000 };

    DisplayConnection() = default;
    DisplayConnection(DisplayConnection const&) = delete;
    DisplayConnection& operator=(DisplayConnection const&) = delete;
    // Window thread. Ends a setup still under way and disconnects.
    ~DisplayConnection();

    // Window thread. Connects and starts the watchdog; `wake_fd` becoming
    // readable (the window is closing) counts as out of time. False when
    // there is no display to reach, or no watchdog could be started; the
    // connection may still fail in xcb's setup (Get then has an error).
    bool Open(int wake_fd);

    // Window thread. The connection, from a successful Open until Close.
    xcb_connection_t* Get() const { return m_connection; }
    // The screen DISPLAY names.
    int ScreenNumber() const { return m_screen_number; }

    // Window thread. The setup is over: the watchdog ends. False when the
    // connection did not come through it (xcb failed, or the watchdog cut
    // the connection, perhaps just as the setup ended).
    bool EndSetup();

    // Window thread. Disconnects.
    void Close();

private:
    xcb_connection_t* m_connection = nullptr;
    int m_screen_number = 0;
    // The watchdog's own descriptor of the socket, which it shuts down, and
    // the eventfd through which EndSetup tells it the setup is over.
    int m_guard_fd = -1;
    int m_done_fd = -1;
    std::thread m_watchdog;
};
