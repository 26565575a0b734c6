// A top-level X11 window through xcb, run by a thread of its own.
//
// The window's thread owns the X connection from start to end: it connects
// (display_connection.cpp), creates and maps the window, then sleeps in poll
// on the connection and on an eventfd. Other threads never touch the
// connection; Close wakes the thread through the eventfd instead, so a window
// closing and a server vanishing can never race over a half-freed connection.
//
// When there is no display, or the server refuses, or it does not answer
// within the connection's setup wait, or it goes away later, the window is
// headless: nothing is shown and nothing is printed, and the program goes on
// without it. Nobody waits for the window to appear: ShowWindow returns at
// once.

#include "window.h"

#include "application.h"
#include "display_connection.h"

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Replies and events from xcb are malloc'd and are the caller's to free.
struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
template <typename T> using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// What the window's class is, as window managers and taskbars group it.
constexpr char kWindowClass[] = "sonvey\0sonvey"; // instance and class, each NUL-ended

// _MOTIF_WM_HINTS: flag 1 says the functions field is given, and the
// functions listed are the ones the window manager offers.
enum : uint32_t {
    MOTIF_HINT_FUNCTIONS = 1 << 0,
    MOTIF_FUNCTION_RESIZE = 1 << 1,
    MOTIF_FUNCTION_MOVE = 1 << 2,
    MOTIF_FUNCTION_MINIMIZE = 1 << 3,
    MOTIF_FUNCTION_MAXIMIZE = 1 << 4,
    MOTIF_FUNCTION_CLOSE = 1 << 5,
};

enum class Phase {
    Hidden,   // not shown yet
    Starting, // the thread is connecting and creating the window
    Shown,    // the window is mapped and its thread waits for events
    Headless, // no X window: no display, a refusing server, or one that went away
    Closed,   // the window was closed and its thread has ended or is ending
};

// The atoms the window uses that the core protocol does not predefine.
struct Atoms {
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t delete_window = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t motif_wm_hints = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type_normal = XCB_ATOM_NONE;
};

// Window thread. Asks for every atom in one round trip; false if any failed.
bool intern_atoms(xcb_connection_t* connection, Atoms& atoms)
{
    struct Wanted {
        char const* name;
        xcb_atom_t* atom;
    } const wanted[] = {
        {"WM_PROTOCOLS", &atoms.protocols},
        {"WM_DELETE_WINDOW", &atoms.delete_window},
        {"_NET_WM_NAME", &atoms.net_wm_name},
        {"UTF8_STRING", &atoms.utf8_string},
        {"_MOTIF_WM_HINTS", &atoms.motif_wm_hints},
        {"_NET_WM_WINDOW_TYPE", &atoms.net_wm_window_type},
        {"_NET_WM_WINDOW_TYPE_NORMAL", &atoms.net_wm_window_type_normal},
    };
    constexpr size_t count = sizeof wanted / sizeof wanted[0];
    xcb_intern_atom_cookie_t cookies[count];
    for (size_t i = 0; i < count; ++i) {
        std::string_view name(wanted[i].name);
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), wanted[i].name);
    }
    bool complete = true;
    // Every reply is collected, even after a failure, so that none is left
    // queued in the connection.
    for (size_t i = 0; i < count; ++i) {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
        if (reply == nullptr)
            complete = false;
        else
            *wanted[i].atom = reply->atom;
    }
    return complete;
}

// Window thread.
void set_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                  uint8_t format, size_t count, void const* data)
{
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, format,
                        static_cast<uint32_t>(count), data);
}

// Main thread. Rounds a frame coordinate to a pixel.
int32_t to_pixel(float coordinate)
{
    if (!std::isfinite(coordinate))
        return 0;
    return static_cast<int32_t>(std::lround(std::fmax(-32768.0f, std::fmin(32767.0f, coordinate))));
}

} // namespace

struct Window::State {
    Window* owner = nullptr;

    // The frame in X terms, and what the window looks like; fixed at
    // construction, read by the window's thread.
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 1;
    uint16_t height = 1;
    std::string title;
    uint32_t flags = 0;

    // Written by Close to wake the window's thread; -1 if it could not be made.
    int wake_fd = -1;

    // Serialises ShowWindow and Close, which start and join the thread. The
    // window's thread never takes it, so a join under it cannot deadlock.
    std::mutex control_lock;
    std::thread thread;
    bool closed = false;

    std::atomic<Phase> phase{Phase::Hidden};

    // Window thread.
    void run();
    bool create_window(xcb_connection_t* connection, int screen_number, Atoms& atoms, xcb_window_t& window);
    Phase wait_for_events(xcb_connection_t* connection, Atoms const& atoms, xcb_window_t window);
};

// Window thread: the whole life of the X window.
void Window::State::run()
{
    // The quit signals belong to the application's handlers, which then run
    // on another thread. SIGPIPE is blocked so that a write to a server that
    // has just died fails with EPIPE instead of ending the process.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // The whole setup, from the connection to the mapped window, is bounded
    // by the connection's one deadline.
    DisplayConnection display;
    if (!display.Open(wake_fd)) {
        phase.store(Phase::Headless);
        return;
    }
    xcb_connection_t* const connection = display.Get();
    Atoms atoms;
    xcb_window_t window = XCB_WINDOW_NONE;
    bool shown = xcb_connection_has_error(connection) == 0
                 && create_window(connection, display.ScreenNumber(), atoms, window);
    // The watchdog may have cut the connection just as the window was made.
    if (!display.EndSetup() || !shown) {
        phase.store(Phase::Headless);
        return;
    }
    phase.store(Phase::Shown);
    Phase ended = wait_for_events(connection, atoms, window);
    display.Close();
    phase.store(ended);
}

// Window thread. Creates the window with its properties and maps it.
bool Window::State::create_window(xcb_connection_t* connection, int screen_number, Atoms& atoms,
                                  xcb_window_t& window)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0 || !intern_atoms(connection, atoms))
        return false;
    xcb_screen_t const* screen = screens.data;

    window = xcb_generate_id(connection);
    if (window == static_cast<xcb_window_t>(-1))
        return false;
    uint32_t const values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_void_cookie_t created = xcb_create_window_checked(
        connection, XCB_COPY_FROM_PARENT, window, screen->root, x, y, width, height, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(connection, created));
    if (error != nullptr)
        return false;

    uint32_t const title_size = static_cast<uint32_t>(title.size());
    xcb_icccm_set_wm_name(connection, window, XCB_ATOM_STRING, 8, title_size, title.data());
    set_property(connection, window, atoms.net_wm_name, atoms.utf8_string, 8, title_size, title.data());
    xcb_icccm_set_wm_class(connection, window, sizeof kWindowClass, kWindowClass);

    // The position is the user's, so that a window manager places the window
    // where the frame says; a window that cannot be resized gets its size as
    // both the least and the most it may have.
    xcb_size_hints_t hints {};
    xcb_icccm_size_hints_set_position(&hints, 1, x, y);
    xcb_icccm_size_hints_set_size(&hints, 1, width, height);
    if ((flags & WINDOW_NOT_RESIZABLE) != 0) {
        xcb_icccm_size_hints_set_min_size(&hints, width, height);
        xcb_icccm_size_hints_set_max_size(&hints, width, height);
    }
    xcb_icccm_set_wm_normal_hints(connection, window, &hints);

    uint32_t functions = MOTIF_FUNCTION_MOVE | MOTIF_FUNCTION_MINIMIZE | MOTIF_FUNCTION_CLOSE;
    if ((flags & WINDOW_NOT_RESIZABLE) == 0)
        functions |= MOTIF_FUNCTION_RESIZE;
    if ((flags & WINDOW_NOT_ZOOMABLE) == 0)
        functions |= MOTIF_FUNCTION_MAXIMIZE;
    uint32_t const motif[5] = {MOTIF_HINT_FUNCTIONS, functions, 0, 0, 0};
    set_property(connection, window, atoms.motif_wm_hints, atoms.motif_wm_hints, 32, 5, motif);

    set_property(connection, window, atoms.net_wm_window_type, XCB_ATOM_ATOM, 32, 1,
                 &atoms.net_wm_window_type_normal);
    xcb_icccm_set_wm_protocols(connection, window, atoms.protocols, 1, &atoms.delete_window);

    xcb_map_window(connection, window);
    return xcb_flush(connection) > 0 && xcb_connection_has_error(connection) == 0;
}

// Window thread. Handles events until the window is closed or the server goes
// away, and says which of the two it was.
Phase Window::State::wait_for_events(xcb_connection_t* connection, Atoms const& atoms, xcb_window_t window)
{
    auto destroy = [&] {
        xcb_destroy_window(connection, window);
        xcb_flush(connection);
        return Phase::Closed;
    };

    int const x_fd = xcb_get_file_descriptor(connection);
    for (;;) {
        // Events may already sit in xcb's queue, read along with an earlier
        // reply, so the queue is emptied before every sleep.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
            XcbPtr<xcb_generic_event_t> event(raw);
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                continue;
            auto const* message = reinterpret_cast<xcb_client_message_event_t const*>(event.get());
            if (message->window == window && message->type == atoms.protocols && message->format == 32
                && message->data.data32[0] == atoms.delete_window && owner->QuitRequested())
                return destroy();
        }
        if (xcb_connection_has_error(connection) != 0)
            return Phase::Headless;

        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Phase::Headless;
        }
        if ((fds[1].revents & POLLIN) != 0)
            return destroy();
        if ((fds[0].revents & POLLNVAL) != 0)
            return Phase::Headless;
        // Readable, or hung up: the next xcb_poll_for_event reads it, and a
        // server that has gone shows as an error on the connection.
    }
}

// Main thread.
Window::Window(Rect frame, char const* title, uint32_t type, uint32_t flags, uint32_t workspaces)
    : m_state(new State)
{
    // Every window is an ordinary titled one on the current workspace; the
    // type and workspaces say nothing more for now.
    (void)type;
    (void)workspaces;

    State& state = *m_state;
    state.owner = this;
    state.title = title != nullptr ? title : "";
    state.flags = flags;
    // Right and bottom are inclusive: Rect(100, 100, 300, 200) covers 201 by 101 pixels.
    int32_t left = to_pixel(frame.left);
    int32_t top = to_pixel(frame.top);
    state.x = static_cast<int16_t>(left);
    state.y = static_cast<int16_t>(top);
    int32_t width = to_pixel(frame.right) - left + 1;
    int32_t height = to_pixel(frame.bottom) - top + 1;
    state.width = static_cast<uint16_t>(width < 1 ? 1 : width > 65535 ? 65535 : width);
    state.height = static_cast<uint16_t>(height < 1 ? 1 : height > 65535 ? 65535 : height);
    state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    if (the_app != nullptr)
        the_app->AddWindow(this);
}

// The thread that owns the window (the main thread, or the application's
// destructor). A subclass whose QuitRequested uses its own members should call
// Close in its own destructor, before those members go.
Window::~Window()
{
    Close();
    if (the_app != nullptr)
        the_app->RemoveWindow(this);
    if (m_state->wake_fd >= 0)
        close(m_state->wake_fd);
    delete m_state;
}

// Main thread.
void Window::ShowWindow()
{
    State& state = *m_state;
    std::lock_guard<std::mutex> control(state.control_lock);
    if (state.closed || state.phase.load() != Phase::Hidden)
        return;
    if (state.wake_fd < 0) {
        // Without a way to wake its thread the window could never be closed.
        state.phase.store(Phase::Headless);
        return;
    }
    state.phase.store(Phase::Starting);
    try {
        state.thread = std::thread(&State::run, &state);
        pthread_setname_np(state.thread.native_handle(), "sonvey window");
    } catch (std::system_error const&) {
        state.phase.store(Phase::Headless);
    }
}

// Window thread.
bool Window::QuitRequested()
{
    return true;
}

// Any thread but the window's: from the window's own thread the join is left
// to a later Close, so that the thread never waits for itself.
void Window::Close()
{
    State& state = *m_state;
    std::lock_guard<std::mutex> control(state.control_lock);
    state.closed = true;
    if (!state.thread.joinable())
        return;
    uint64_t const one = 1;
    ssize_t written = write(state.wake_fd, &one, sizeof one);
    (void)written; // A full counter is still readable, which is all the thread looks at.
    if (state.thread.get_id() == std::this_thread::get_id())
        return;
    state.thread.join();
    if (state.phase.load() != Phase::Headless)
        state.phase.store(Phase::Closed);
}

// Any thread. True while no X window is shown: before ShowWindow, without a
// display, and after the window was closed or its server went away.
bool Window::IsHeadless() const
{
    return m_state->phase.load() != Phase::Shown;
}
