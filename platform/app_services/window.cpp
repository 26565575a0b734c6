// A top-level X11 window through xcb, run by a thread of its own.
//
// The window's thread owns the X connection from start to end: it connects,
// creates and maps the window, then sleeps in poll on the connection and on an
// eventfd. Other threads never touch the connection; Close wakes the thread
// through the eventfd instead, so a window closing and a server vanishing can
// never race over a half-freed connection.
//
// When there is no display, or the server refuses, or it does not answer
// within kSetupWait, or it goes away later, the window is headless: nothing
// is shown and nothing is printed, and the program goes on without it.
// Nobody waits for the window to appear: ShowWindow returns at once.

#include "window.h"

#include "application.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
typedef std::unique_ptr<xcb_connection_t, ConnectionDeleter> ConnectionPtr;

// Replies and events from xcb are malloc'd and are the caller's to free.
struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
template <typename T> using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// How long the window's thread gives the X server to accept the connection,
// answer its setup and create the window. xcb itself waits for ever: a server
// that accepts and never answers (a stale ssh -X forwarding, a frozen server)
// would hold the thread, and whoever joins it, for good.
constexpr std::chrono::milliseconds kSetupWait{1000};

// The X protocol's TCP ports start here, one per display number.
constexpr int kX11TcpPort = 6000;

// The authority file's address families for TCP servers. X11/X.h names them
// too, but its typedef of Window clashes with the class here.
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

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

// Milliseconds from now to `deadline` for poll; 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) { }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int release()
    {
        int const value = fd;
        fd = -1;
        return value;
    }
};

// What the X authority file is searched by: the family and address of the
// server as the client reached it.
struct ServerAddress {
    unsigned short family = FamilyLocal;
    std::string address;
};

// The local server's socket for `display`: the abstract name first, then the
// file, as xcb tries them. Non-blocking, so that a server whose backlog is
// full refuses at once instead of holding the caller.
int connect_local(int display)
{
    std::string const path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (bool abstract : {true, false}) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        size_t const offset = abstract ? 1 : 0;
        if (offset + path.size() + 1 > sizeof address.sun_path)
            return -1;
        memcpy(address.sun_path + offset, path.c_str(), path.size() + 1 - offset);
        socklen_t const size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size()
                                                      + (abstract ? 0 : 1));
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.fd < 0)
            return -1;
        if (connect(fd.fd, reinterpret_cast<sockaddr const*>(&address), size) == 0)
            return fd.release();
    }
    return -1;
}

// Whether `address` is this machine, for which the authority file keys the
// cookie by host name, as for a local socket.
bool is_loopback(sockaddr const* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in const*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return a.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// The authority file's key for a server reached at `address`.
void server_address(sockaddr const* address, ServerAddress& server)
{
    if (is_loopback(address))
        return; // FamilyLocal, keyed by host name
    if (address->sa_family == AF_INET) {
        auto const& a = reinterpret_cast<sockaddr_in const*>(address)->sin_addr;
        server.family = kFamilyInternet;
        server.address.assign(reinterpret_cast<char const*>(&a), 4);
    } else if (address->sa_family == AF_INET6) {
        auto const& a = reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr;
        server.family = IN6_IS_ADDR_V4MAPPED(&a) ? kFamilyInternet : kFamilyInternet6;
        if (server.family == kFamilyInternet)
            server.address.assign(reinterpret_cast<char const*>(a.s6_addr) + 12, 4);
        else
            server.address.assign(reinterpret_cast<char const*>(a.s6_addr), 16);
    }
}

// A TCP connection to `host`'s X server `display`, given up at `deadline` or
// when `wake_fd` becomes readable. A name that needs the resolver may take as
// long as the resolver does; numeric addresses and localhost never do.
int connect_tcp(std::string const& host, int display, std::chrono::steady_clock::time_point deadline,
                int wake_fd, ServerAddress& server)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: on a machine whose only IPv4 address is loopback, it
    // hides IPv4 altogether, 127.0.0.1 of an ssh -X forwarding included.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string const port = std::to_string(kX11TcpPort + display);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    for (addrinfo const* a = found; a != nullptr; a = a->ai_next) {
        Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.fd < 0)
            continue;
        if (connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS)
                continue;
            pollfd fds[2] = {{fd.fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
            int ready;
            do
                ready = poll(fds, 2, ms_until(deadline));
            while (ready < 0 && errno == EINTR);
            if (ready <= 0 || (fds[1].revents & POLLIN) != 0)
                return -1; // out of time, or the window is closing
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                continue;
        }
        int const one = 1;
        setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        server_address(a->ai_addr, server);
        return fd.release();
    }
    return -1;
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
    int connect_display(std::chrono::steady_clock::time_point deadline, int& display, int& screen_number,
                        ServerAddress& server);
    xcb_connection_t* open_connection(int fd, int display, ServerAddress const& server);
    void watch_setup(int guard_fd, int done_fd, std::chrono::steady_clock::time_point deadline);
    bool create_window(xcb_connection_t* connection, int screen_number, Atoms& atoms, xcb_window_t& window);
    Phase wait_for_events(xcb_connection_t* connection, Atoms const& atoms, xcb_window_t window);
};

// Window thread. A socket connected to the display that DISPLAY names,
// within `deadline`; -1 when there is none to reach.
int Window::State::connect_display(std::chrono::steady_clock::time_point deadline, int& display,
                                   int& screen_number, ServerAddress& server)
{
    char const* name = getenv("DISPLAY");
    char* parsed_host = nullptr;
    if (name == nullptr || *name == '\0' || xcb_parse_display(name, &parsed_host, &display, &screen_number) == 0)
        return -1;
    std::string const host = parsed_host;
    free(parsed_host);
    int const fd = host.empty() || host == "unix" ? connect_local(display)
                                                  : connect_tcp(host, display, deadline, wake_fd, server);
    if (fd >= 0 && server.family == FamilyLocal) {
        char hostname[256] = {};
        if (gethostname(hostname, sizeof hostname - 1) == 0)
            server.address = hostname;
    }
    return fd;
}

// Window thread. The X connection over `fd`, which xcb owns from here on,
// also when it fails, with the cookie that xcb itself would pick from the
// authority file. xcb waits for the server's answer without a time limit.
xcb_connection_t* Window::State::open_connection(int fd, int display, ServerAddress const& server)
{
    std::string const number = std::to_string(display);
    char cookie_type[] = "MIT-MAGIC-COOKIE-1";
    char* types[] = {cookie_type};
    int const type_lengths[] = {static_cast<int>(sizeof cookie_type - 1)};
    Xauth* auth = XauGetBestAuthByAddr(server.family, static_cast<unsigned>(server.address.size()),
                                       server.address.data(), static_cast<unsigned>(number.size()),
                                       number.data(), 1, types, type_lengths);
    xcb_auth_info_t info {};
    if (auth != nullptr) {
        info.namelen = auth->name_length;
        info.name = auth->name;
        info.datalen = auth->data_length;
        info.data = auth->data;
    }
    xcb_connection_t* connection = xcb_connect_to_fd(fd, auth != nullptr ? &info : nullptr);
    if (auth != nullptr)
        XauDisposeAuth(auth);
    return connection;
}

// The setup watchdog's thread. Shuts the connection's socket down unless the
// window thread says by `deadline` that its setup is over; the window is
// closing (wake_fd) counts as out of time. xcb, blocked on the socket, then
// sees the connection fail and the window thread goes on headless.
void Window::State::watch_setup(int guard_fd, int done_fd, std::chrono::steady_clock::time_point deadline)
{
    pthread_setname_np(pthread_self(), "sonvey x setup");
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready;
    do
        ready = poll(fds, 2, ms_until(deadline));
    while (ready < 0 && errno == EINTR);
    if ((fds[0].revents & POLLIN) == 0)
        shutdown(guard_fd, SHUT_RDWR);
}

// Window thread: the whole life of the X window.
void Window::State::run()
{
    pthread_setname_np(pthread_self(), "sonvey window");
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
    // by one deadline. The socket is connected within it here; then xcb and
    // the window's creation wait on the server, and a watchdog thread keeps
    // the deadline by shutting the socket down through a second descriptor
    // of its own.
    auto const deadline = std::chrono::steady_clock::now() + kSetupWait;
    int display = 0;
    int screen_number = 0;
    ServerAddress server;
    Fd fd(connect_display(deadline, display, screen_number, server));
    Fd guard_fd(fd.fd >= 0 ? fcntl(fd.fd, F_DUPFD_CLOEXEC, 0) : -1);
    Fd done_fd(eventfd(0, EFD_CLOEXEC));
    std::thread watchdog;
    if (guard_fd.fd >= 0 && done_fd.fd >= 0) {
        try {
            watchdog = std::thread(&State::watch_setup, this, guard_fd.fd, done_fd.fd, deadline);
        } catch (std::system_error const&) {
        }
    }
    if (!watchdog.joinable()) {
        phase.store(Phase::Headless);
        return;
    }
    ConnectionPtr connection(open_connection(fd.release(), display, server));
    Atoms atoms;
    xcb_window_t window = XCB_WINDOW_NONE;
    bool shown = xcb_connection_has_error(connection.get()) == 0
                 && create_window(connection.get(), screen_number, atoms, window);
    uint64_t const one = 1;
    ssize_t written = write(done_fd.fd, &one, sizeof one);
    (void)written; // a fresh eventfd always takes one write
    watchdog.join();
    // The watchdog may have cut the connection just as the window was made.
    if (!shown || xcb_connection_has_error(connection.get()) != 0) {
        phase.store(Phase::Headless);
        return;
    }
    phase.store(Phase::Shown);
    Phase ended = wait_for_events(connection.get(), atoms, window);
    connection.reset();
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
