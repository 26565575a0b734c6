#include "display_connection.h"

#include <X11/Xauth.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace {

// The X protocol's TCP ports start here, one per display number.
constexpr int kX11TcpPort = 6000;

// The authority file's address families for TCP servers. X11/X.h names them
// too, but its typedef of Window clashes with the window's class.
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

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

// A socket connected to the display that DISPLAY names, within `deadline`;
// -1 when there is none to reach.
int connect_display(std::chrono::steady_clock::time_point deadline, int wake_fd, int& display, int& screen_number,
                    ServerAddress& server)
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

// The X connection over `fd`, which xcb owns from here on, also when it
// fails, with the cookie that xcb itself would pick from the authority file.
// xcb waits for the server's answer without a time limit.
xcb_connection_t* open_connection(int fd, int display, ServerAddress const& server)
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
void watch_setup(int guard_fd, int done_fd, int wake_fd, std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready;
    do
        ready = poll(fds, 2, ms_until(deadline));
    while (ready < 0 && errno == EINTR);
    if ((fds[0].revents & POLLIN) == 0)
        shutdown(guard_fd, SHUT_RDWR);
}

} // namespace

DisplayConnection::~DisplayConnection()
{
    EndSetup();
    Close();
}

bool DisplayConnection::Open(int wake_fd)
{
    auto const deadline = std::chrono::steady_clock::now() + kSetupWait;
    int display = 0;
    ServerAddress server;
    Fd fd(connect_display(deadline, wake_fd, display, m_screen_number, server));
    if (fd.fd < 0)
        return false;
    m_guard_fd = fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
    m_done_fd = eventfd(0, EFD_CLOEXEC);
    if (m_guard_fd < 0 || m_done_fd < 0)
        return false;
    try {
        m_watchdog = std::thread(watch_setup, m_guard_fd, m_done_fd, wake_fd, deadline);
        pthread_setname_np(m_watchdog.native_handle(), "sonvey x setup");
    } catch (std::system_error const&) {
        return false;
    }
    m_connection = open_connection(fd.release(), display, server);
    return true;
}

bool DisplayConnection::EndSetup()
{
    if (m_watchdog.joinable()) {
        uint64_t const one = 1;
        ssize_t written = write(m_done_fd, &one, sizeof one);
        (void)written; // a fresh eventfd always takes one write
        m_watchdog.join();
    }
    for (int* fd : {&m_guard_fd, &m_done_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    return m_connection != nullptr && xcb_connection_has_error(m_connection) == 0;
}

void DisplayConnection::Close()
{
    if (m_connection != nullptr)
        xcb_disconnect(m_connection);
    m_connection = nullptr;
}
