// The xcb window against a private Xvfb: its properties as a window manager
// reads them, the window manager's close, Close, and the headless cases,
// among them a server that takes the connection and never answers.

#include "platform/app_services/application.h"
#include "platform/app_services/window.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Polls `condition` until it holds or the bound (which only catches hangs) runs out.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds bound = 5000ms)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Sets or unsets DISPLAY for one scope and puts the old value back after.
class DisplayVariable {
public:
    explicit DisplayVariable(char const* value)
    {
        if (char const* old = getenv("DISPLAY"))
            m_saved = old;
        if (value != nullptr)
            setenv("DISPLAY", value, 1);
        else
            unsetenv("DISPLAY");
    }
    ~DisplayVariable()
    {
        if (m_saved)
            setenv("DISPLAY", m_saved->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> m_saved;
};

// A private Xvfb on a display number it picks itself and reports when ready.
class XServer {
public:
    ~XServer() { Stop(); }

    // Returns the display name (":N"), or empty if the server did not start.
    std::string Start()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return "";
        m_pid = fork();
        if (m_pid == 0) {
            // The server dies with the test, even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        pollfd wait_for = {ready[0], POLLIN, 0};
        char c;
        while (m_pid > 0 && poll(&wait_for, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (number.empty()) {
            Stop();
            return "";
        }
        return ":" + number;
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
template <typename T> using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// The test's own connection, reading windows as a window manager does.
class XClient {
public:
    explicit XClient(std::string const& display) : m_connection(xcb_connect(display.c_str(), nullptr)) { }
    ~XClient() { xcb_disconnect(m_connection); }

    bool Ok() const { return xcb_connection_has_error(m_connection) == 0; }

    xcb_atom_t Atom(char const* name)
    {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // The property's bytes and its type, or nullopt when the window has none.
    std::optional<std::string> Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t* type = nullptr)
    {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        if (type != nullptr)
            *type = reply->type;
        return std::string(static_cast<char const*>(xcb_get_property_value(reply.get())),
                           xcb_get_property_value_length(reply.get()));
    }

    std::vector<uint32_t> Words(xcb_window_t window, xcb_atom_t property)
    {
        std::string bytes = Property(window, property).value_or("");
        std::vector<uint32_t> words(bytes.size() / 4);
        memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    // The top-level window whose WM_NAME is `title`, or XCB_WINDOW_NONE.
    xcb_window_t Find(std::string const& title)
    {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        XcbPtr<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        xcb_window_t const* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            if (Property(children[i], XCB_ATOM_WM_NAME) == title)
                return children[i];
        return XCB_WINDOW_NONE;
    }

    // True while the window exists and is mapped.
    bool Viewable(xcb_window_t window)
    {
        XcbPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    bool Exists(xcb_window_t window)
    {
        XcbPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        return geometry != nullptr;
    }

    XcbPtr<xcb_get_geometry_reply_t> Geometry(xcb_window_t window)
    {
        return XcbPtr<xcb_get_geometry_reply_t>(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    }

    // What a window manager sends when the user clicks the close button.
    void SendDelete(xcb_window_t window)
    {
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = Atom("WM_PROTOCOLS");
        message.data.data32[0] = Atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const*>(&message));
        xcb_flush(m_connection);
    }

private:
    xcb_connection_t* m_connection;
};

// Records each close request from the window manager, and on which thread.
class TestWindow : public Window {
public:
    TestWindow(char const* title, uint32_t flags, bool allow_close)
        : Window(Rect(100, 100, 300, 200), title, TITLED_WINDOW, flags, CURRENT_WORKSPACE), m_allow(allow_close)
    {
    }
    ~TestWindow() override { Close(); }

    bool QuitRequested() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_asked_on.push_back(std::this_thread::get_id());
        return m_allow;
    }

    std::vector<std::thread::id> AskedOn()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_asked_on;
    }

private:
    bool const m_allow;
    std::mutex m_lock;
    std::vector<std::thread::id> m_asked_on;
};

constexpr uint32_t kProgramFlags = WINDOW_NOT_RESIZABLE | WINDOW_NOT_ZOOMABLE;

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // No user cookie is read or written while the test talks to its server.
        setenv("XAUTHORITY", "/nonexistent/sonvey-window-test", 1);
        m_display = m_server.Start();
        ASSERT_FALSE(m_display.empty()) << "Xvfb did not start";
        m_display_variable.emplace(m_display.c_str());
        m_client = std::make_unique<XClient>(m_display);
        ASSERT_TRUE(m_client->Ok());
        m_app = std::make_unique<Application>("application/x-vnd.test");
    }

    void TearDown() override
    {
        // The application closes and deletes any window the test left behind.
        m_app.reset();
        m_client.reset();
        m_server.Stop();
        m_display_variable.reset();
    }

    // Shows a window and waits until the test's own connection sees it mapped.
    xcb_window_t ShowAndFind(Window& window, std::string const& title)
    {
        window.ShowWindow();
        xcb_window_t found = XCB_WINDOW_NONE;
        eventually([&] {
            found = m_client->Find(title);
            return found != XCB_WINDOW_NONE && m_client->Viewable(found);
        });
        return found;
    }

    XServer m_server;
    std::string m_display;
    std::optional<DisplayVariable> m_display_variable;
    std::unique_ptr<XClient> m_client;
    std::unique_ptr<Application> m_app;
};

TEST_F(WindowTest, ShownWindowTellsTheWindowManagerWhatItAllows)
{
    struct Case {
        char const* title;
        uint32_t flags;
        bool fixed_size;
        bool maximizable;
    } const cases[] = {
        {"sonvey", kProgramFlags, true, false},
        {"free", 0, false, true},
    };
    enum : uint32_t { MIN_SIZE = 16, MAX_SIZE = 32, RESIZE = 0x2, MOVE = 0x4, MINIMIZE = 0x8, MAXIMIZE = 0x10, CLOSE = 0x20 };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.title);
        TestWindow window(c.title, c.flags, true);
        xcb_window_t id = ShowAndFind(window, c.title);
        ASSERT_NE(id, XCB_WINDOW_NONE);
        EXPECT_FALSE(window.IsHeadless());

        // No window manager runs, so the frame is exactly where it was asked,
        // with its right and bottom edges inclusive.
        auto geometry = m_client->Geometry(id);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->x, 100);
        EXPECT_EQ(geometry->y, 100);
        EXPECT_EQ(geometry->width, 201);
        EXPECT_EQ(geometry->height, 101);

        xcb_atom_t type = XCB_ATOM_NONE;
        EXPECT_EQ(m_client->Property(id, m_client->Atom("_NET_WM_NAME"), &type), c.title);
        EXPECT_EQ(type, m_client->Atom("UTF8_STRING"));
        EXPECT_EQ(m_client->Property(id, XCB_ATOM_WM_CLASS), std::string("sonvey\0sonvey\0", 14));

        std::vector<uint32_t> hints = m_client->Words(id, XCB_ATOM_WM_NORMAL_HINTS);
        ASSERT_EQ(hints.size(), 18u);
        EXPECT_TRUE(hints[0] & 1) << "user position";
        EXPECT_EQ((hints[0] & (MIN_SIZE | MAX_SIZE)) == (MIN_SIZE | MAX_SIZE), c.fixed_size);
        if (c.fixed_size) {
            EXPECT_EQ(hints[5], 201u);
            EXPECT_EQ(hints[6], 101u);
            EXPECT_EQ(hints[7], 201u);
            EXPECT_EQ(hints[8], 101u);
        }

        std::vector<uint32_t> motif = m_client->Words(id, m_client->Atom("_MOTIF_WM_HINTS"));
        ASSERT_EQ(motif.size(), 5u);
        EXPECT_TRUE(motif[0] & 1) << "functions given";
        EXPECT_EQ(motif[1] & (MOVE | MINIMIZE | CLOSE), MOVE | MINIMIZE | CLOSE);
        EXPECT_EQ((motif[1] & RESIZE) != 0, !c.fixed_size);
        EXPECT_EQ((motif[1] & MAXIMIZE) != 0, c.maximizable);

        std::vector<uint32_t> protocols = m_client->Words(id, m_client->Atom("WM_PROTOCOLS"));
        EXPECT_NE(std::find(protocols.begin(), protocols.end(), m_client->Atom("WM_DELETE_WINDOW")), protocols.end());

        window.Close();
        EXPECT_TRUE(eventually([&] { return !m_client->Exists(id); })) << "Close left the window";
        window.Close(); // a second Close changes nothing
    }
}

TEST_F(WindowTest, WindowManagerCloseAsksTheWindowOnItsOwnThread)
{
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        // Made with new, as the program does: the application deletes it.
        TestWindow* window = new TestWindow("sonvey", kProgramFlags, allow);
        xcb_window_t id = ShowAndFind(*window, "sonvey");
        ASSERT_NE(id, XCB_WINDOW_NONE);

        m_client->SendDelete(id);
        ASSERT_TRUE(eventually([&] { return !window->AskedOn().empty(); })) << "QuitRequested never ran";
        std::vector<std::thread::id> asked = window->AskedOn();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0], std::this_thread::get_id());

        if (allow) {
            EXPECT_TRUE(eventually([&] { return !m_client->Exists(id); })) << "the window stayed";
            EXPECT_TRUE(eventually([&] { return window->IsHeadless(); }));
        } else {
            // The refusal is final: a moment later the window is still there.
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(m_client->Viewable(id));
            EXPECT_FALSE(window->IsHeadless());
        }
        // Whatever the answer, the application closes what is left.
        delete window;
        EXPECT_TRUE(eventually([&] { return !m_client->Exists(id); }));
    }
}

TEST_F(WindowTest, ServerGoingAwayEndsTheWindowQuietly)
{
    TestWindow* window = new TestWindow("sonvey", kProgramFlags, true);
    ASSERT_NE(ShowAndFind(*window, "sonvey"), XCB_WINDOW_NONE);

    testing::internal::CaptureStderr();
    m_client.reset();
    m_server.Stop();
    EXPECT_TRUE(eventually([&] { return window->IsHeadless(); })) << "the window thread did not notice";
    window->Close();
    m_app.reset(); // deletes the window
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HeadlessWindow, ShowsNothingPrintsNothingAndCloses)
{
    for (char const* display : {static_cast<char const*>(nullptr), ":99999"}) {
        SCOPED_TRACE(display != nullptr ? display : "DISPLAY unset");
        DisplayVariable variable(display);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto app = std::make_unique<Application>("application/x-vnd.test");
        {
            TestWindow window("sonvey", kProgramFlags, true);
            window.ShowWindow();
            EXPECT_TRUE(window.IsHeadless());
            window.Close();
        }
        // And one the application closes and deletes.
        (new TestWindow("sonvey", kProgramFlags, true))->ShowWindow();
        app.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// An X server that takes every connection and never says a word: a TCP
// listener on 127.0.0.1 whose backlog completes the connections that it never
// accepts, like a frozen server or a stale ssh forwarding.
class SilentXServer {
public:
    SilentXServer()
    {
        for (int display = 150; display < 250 && m_fd < 0; ++display) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(6000 + display));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0) {
                m_fd = fd;
                m_display = "127.0.0.1:" + std::to_string(display);
            } else {
                close(fd);
            }
        }
    }
    ~SilentXServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    std::string const& Display() const { return m_display; }

private:
    int m_fd = -1;
    std::string m_display;
};

TEST(SilentDisplay, NeitherShowingNorClosingWaitsForIt)
{
    SilentXServer server;
    ASSERT_FALSE(server.Display().empty()) << "no free port for the silent server";
    DisplayVariable variable(server.Display().c_str());
    auto app = std::make_unique<Application>("application/x-vnd.test");
    // Only hangs are caught here: before the server was given up, ShowWindow
    // took 5 s and Close never returned.
    auto const quick = 500ms;
    auto timed = [](auto&& step) {
        auto const start = std::chrono::steady_clock::now();
        step();
        return std::chrono::steady_clock::now() - start;
    };
    for (bool wait_for_give_up : {false, true}) {
        SCOPED_TRACE(wait_for_give_up ? "closed after the deadline" : "closed while connecting");
        TestWindow window("sonvey", kProgramFlags, true);
        EXPECT_LT(timed([&] { window.ShowWindow(); }), quick);
        EXPECT_TRUE(window.IsHeadless());
        if (wait_for_give_up)
            std::this_thread::sleep_for(1500ms);
        EXPECT_LT(timed([&] { window.Close(); }), wait_for_give_up ? quick : 1500ms);
        EXPECT_TRUE(window.IsHeadless());
    }
    // One the application closes as it goes, in the middle of connecting.
    (new TestWindow("sonvey", kProgramFlags, true))->ShowWindow();
    EXPECT_LT(timed([&] { app.reset(); }), 1500ms);
}

} // namespace
