// The application's message loop, its quit signals and its windows.

#include "platform/app_services/application.h"
#include "platform/app_services/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The loop running on a thread of its own. A loop that has not returned by
// the end is sent a quit request, so that a broken test fails instead of
// hanging when the loop still reads messages at all.
class LoopThread {
public:
    explicit LoopThread(Application& app) : m_app(app), m_done(m_returned.get_future())
    {
        m_thread = std::thread([this] {
            m_app.RunLoop();
            m_returned.set_value();
        });
    }
    ~LoopThread()
    {
        if (!Returned(0ms))
            m_app.Post(QUIT_REQUESTED);
        m_thread.join();
    }

    // Whether the loop has returned, waiting at most `bound` for it.
    bool Returned(std::chrono::milliseconds bound = 5000ms)
    {
        return m_done.wait_for(bound) == std::future_status::ready;
    }

private:
    Application& m_app;
    std::promise<void> m_returned;
    std::future<void> m_done;
    std::thread m_thread;
};

// Whether a loop started now returns (within a bound that only catches hangs).
bool loop_returns(Application& app)
{
    return LoopThread(app).Returned();
}

// Counts how many windows were destroyed, whoever destroyed them.
std::atomic<int> destroyed_windows{0};

class CountingWindow : public Window {
public:
    CountingWindow() : Window(Rect(0, 0, 9, 9), "counted", TITLED_WINDOW, 0, CURRENT_WORKSPACE) { }
    ~CountingWindow() override
    {
        Close();
        ++destroyed_windows;
    }
};

void note_signal(int) { }

class ApplicationTest : public testing::Test {
protected:
    // No test here may reach the user's display through a window.
    void SetUp() override { unsetenv("DISPLAY"); }
};

TEST_F(ApplicationTest, TheAppPointsToTheApplicationOnlyWhileItExists)
{
    EXPECT_EQ(the_app, nullptr);
    {
        Application app("application/x-vnd.test");
        EXPECT_EQ(the_app, &app);
        EXPECT_STREQ(app.Signature(), "application/x-vnd.test");
    }
    EXPECT_EQ(the_app, nullptr);
}

TEST_F(ApplicationTest, QuitPostedBeforeTheLoopEndsItAndExtraQuitsAreHarmless)
{
    Application app("application/x-vnd.test");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(app.Post(QUIT_REQUESTED), STATUS_OK);
    EXPECT_TRUE(loop_returns(app));
    // The quits left in the queue, and ones posted after the loop, change
    // nothing; a later loop simply ends at once.
    EXPECT_EQ(app.Post(QUIT_REQUESTED), STATUS_OK);
    EXPECT_TRUE(loop_returns(app));
}

TEST_F(ApplicationTest, OnlyAQuitRequestEndsTheLoop)
{
    Application app("application/x-vnd.test");
    ASSERT_EQ(app.Post(42), STATUS_OK);
    LoopThread loop(app);
    // The other message has long been read by now on any sane machine; the
    // loop must still be waiting.
    EXPECT_FALSE(loop.Returned(200ms));
    ASSERT_EQ(app.Post(QUIT_REQUESTED), STATUS_OK);
    EXPECT_TRUE(loop.Returned());
}

// A tick that asks the loop to quit on its third call, noting the thread of
// each call.
struct TickCount {
    Application* app = nullptr;
    int calls = 0;
    bool elsewhere = false; // a call on a thread other than the loop's
    std::thread::id loop;
};

void count_tick(void* cookie)
{
    auto& count = *static_cast<TickCount*>(cookie);
    count.elsewhere |= std::this_thread::get_id() != count.loop;
    if (++count.calls == 3)
        count.app->Post(QUIT_REQUESTED);
}

TEST_F(ApplicationTest, TheTickRunsOnTheLoopsThreadUntilTheLoopReturns)
{
    Application app("application/x-vnd.test");
    TickCount count;
    count.app = &app;
    count.loop = std::this_thread::get_id();
    app.SetTick(10000, count_tick, &count);
    app.RunLoop();
    EXPECT_EQ(count.calls, 3);
    EXPECT_FALSE(count.elsewhere);
    // Turned off, the loop waits for a quit alone again.
    app.SetTick(0, nullptr, nullptr);
    ASSERT_EQ(app.Post(QUIT_REQUESTED), STATUS_OK);
    app.RunLoop();
    EXPECT_EQ(count.calls, 3);
}

TEST_F(ApplicationTest, PostsFromManyThreadsReachTheRunningLoop)
{
    Application app("application/x-vnd.test");
    LoopThread loop(app);

    // Fewer words in all than the queue holds, so that none may be refused
    // even if the loop were slow to drain them.
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 1000;
    std::atomic<int> failures{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPostsEach; ++i)
                if (app.Post(static_cast<uint32_t>(t * kPostsEach + i)) != STATUS_OK)
                    ++failures;
        });
    }
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(loop.Returned(0ms)) << "the loop ended without a quit request";

    // Every poster then asks to quit at once: one ends the loop, the rest are extra.
    posters.clear();
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            if (app.Post(QUIT_REQUESTED) != STATUS_OK)
                ++failures;
        });
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(loop.Returned());
}

TEST_F(ApplicationTest, QuitIsNotLostBehindManyOtherMessages)
{
    Application app("application/x-vnd.test");
    // With no loop reading, far more ordinary messages than a pipe would hold
    // are taken, and the quit request after them still ends the loop.
    Status last = STATUS_OK;
    for (int i = 0; i < 100000 && last == STATUS_OK; ++i)
        last = app.Post(7);
    EXPECT_EQ(last, STATUS_OK);
    EXPECT_EQ(app.Post(QUIT_REQUESTED), STATUS_OK);
    EXPECT_TRUE(loop_returns(app));
}

TEST_F(ApplicationTest, QuitSignalsEndTheLoop)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        {
            // Raised before the loop begins.
            Application app("application/x-vnd.test");
            ASSERT_EQ(raise(signal_number), 0);
            EXPECT_TRUE(loop_returns(app));
        }
        {
            // Sent to the process while the loop waits on another thread.
            Application app("application/x-vnd.test");
            LoopThread loop(app);
            ASSERT_EQ(kill(getpid(), signal_number), 0);
            EXPECT_TRUE(loop.Returned());
        }
    }
}

TEST_F(ApplicationTest, SecondQuitSignalEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        EXPECT_EXIT(
            {
                Application app("application/x-vnd.test");
                raise(signal_number);
                raise(signal_number);
                _exit(0);
            },
            testing::KilledBySignal(signal_number), "");
    }
}

TEST_F(ApplicationTest, SecondQuitSignalOfTheOtherKindEndsTheProcessByItself)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        int first, second;
    } const cases[] = { { SIGINT, SIGTERM }, { SIGTERM, SIGINT } };
    for (auto const& c : cases) {
        SCOPED_TRACE(strsignal(c.second));
        EXPECT_EXIT(
            {
                Application app("application/x-vnd.test");
                raise(c.first);
                raise(c.second);
                _exit(0);
            },
            testing::KilledBySignal(c.second), "");
    }
}

TEST_F(ApplicationTest, AStopPastItsDeadlineWritesTheForcedEndTextAndExitsWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Application app("application/x-vnd.test");
            app.SetForcedEndText("[forced end]");
            raise(SIGINT);
            // A stop that never comes: only the deadline ends this.
            for (;;)
                pause();
        },
        testing::ExitedWithCode(0), "\\[forced end\\]");
}

TEST_F(ApplicationTest, DestructorRestoresThePreviousHandlers)
{
    struct sigaction mine {};
    mine.sa_handler = note_signal;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved_int {}, saved_term {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &saved_int), 0);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &saved_term), 0);

    {
        Application app("application/x-vnd.test");
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, note_signal);
    }
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction after {};
        sigaction(signal_number, nullptr, &after);
        EXPECT_EQ(after.sa_handler, note_signal) << strsignal(signal_number);
    }

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

TEST_F(ApplicationTest, DestructorClosesAndDeletesTheWindowsStillRegistered)
{
    destroyed_windows = 0;
    {
        Application app("application/x-vnd.test");
        new CountingWindow(); // never shown
        CountingWindow* shown = new CountingWindow();
        shown->ShowWindow(); // headless here: there is no display
        // A window deleted by its owner leaves the list, so the application
        // must not delete it a second time.
        delete new CountingWindow();
        EXPECT_EQ(destroyed_windows.load(), 1);
    }
    EXPECT_EQ(destroyed_windows.load(), 3);
}

} // namespace
