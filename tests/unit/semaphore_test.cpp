/*
 * Exercises a counting semaphore that moves several units in one call, and threads that are
 * created suspended. Helper threads block in sem_take_n while the test thread gives units or
 * removes the semaphore, and sem_count watches the units and the waiters without taking anything.
 * Where the order of arrival matters, wait_for_waiters() confirms that a thread is queued before
 * the next step.
 */
#include "platform/app_services/semaphore.h"
#include "platform/app_services/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Semaphore, TakesAndGivesSeveralUnitsAllOrNothing)
{
    SemId sem = sem_new(5, "units");
    ASSERT_GT(sem, 0);
    EXPECT_EQ(sem_take_n(sem, 3), STATUS_OK);
    int32_t count = -1;
    EXPECT_EQ(sem_count(sem, &count), STATUS_OK);
    EXPECT_EQ(count, 2);

    // A take of more than is there waits, and takes nothing meanwhile.
    std::atomic<bool> done { false };
    std::thread taker([&] {
        EXPECT_EQ(sem_take_n(sem, 4), STATUS_OK);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(sem_count(sem, &count), STATUS_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(sem_give_n(sem, 0, NO_RESCHEDULE), STATUS_OK); // changes nothing
    // Two units left and two given make the four that the waiting take needs, so it ends and
    // leaves 0.
    EXPECT_EQ(sem_give_n(sem, 2, NO_RESCHEDULE), STATUS_OK);
    taker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(sem_count(sem, &count), STATUS_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sem_remove(sem), STATUS_OK);
}

// Waits (bounded) until `n` threads wait on `sem`.
static bool wait_for_waiters(SemId sem, int32_t n)
{
    // Gives up after at least five seconds of polling, so a waiter that never arrives fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
        int32_t count = 0, waiting = 0;
        if (sem_count(sem, &count, &waiting) == STATUS_OK && waiting == n)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(Semaphore, ServesWaitersInArrivalOrder)
{
    SemId sem = sem_new(0, "order");
    std::vector<int> order;
    std::mutex lock;
    // A large take at the head is not overtaken by a small one behind it.
    std::thread big([&] {
        EXPECT_EQ(sem_take_n(sem, 10), STATUS_OK);
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(10);
    });
    // The large take must be queued before the second thread starts, or the order of arrival would
    // be left to the scheduler.
    ASSERT_TRUE(wait_for_waiters(sem, 1));
    std::thread small([&] {
        EXPECT_EQ(sem_take_n(sem, 1), STATUS_OK);
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(1);
    });
    ASSERT_TRUE(wait_for_waiters(sem, 2));
    // Five units would satisfy the small take but not the ten at the head, so neither may finish.
    sem_give_n(sem, 5, NO_RESCHEDULE);
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(order.empty());
    }
    // Exactly enough for the head: the small take behind it must still wait.
    sem_give_n(sem, 5, NO_RESCHEDULE);
    big.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(order, (std::vector<int> { 10 }));
    }
    sem_give_n(sem, 1, NO_RESCHEDULE);
    small.join();
    // Both threads are joined by now, so order can be read without the lock.
    EXPECT_EQ(order, (std::vector<int> { 10, 1 }));
    sem_remove(sem);
}

TEST(Semaphore, RemovalWakesEveryWaiterAndLaterCallsFail)
{
    SemId sem = sem_new(0, "removed");
    std::vector<std::thread> waiters;
    std::atomic<int> failed { 0 };
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (sem_take_n(sem, 2) < 0)
                ++failed;
        });
    }
    // All three must be blocked before the removal; a late one would fail merely for using a
    // removed id and prove nothing about waking.
    ASSERT_TRUE(wait_for_waiters(sem, 3));
    EXPECT_EQ(sem_remove(sem), STATUS_OK);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(failed, 3);
    EXPECT_LT(sem_take(sem), 0);
    EXPECT_LT(sem_give_n(sem, 1, NO_RESCHEDULE), 0);
    EXPECT_LT(sem_remove(sem), 0);
    EXPECT_LT(sem_take(-1), 0);
}

TEST(Semaphore, ManyUnitsCrossBetweenTwoThreadsWithoutLoss)
{
    SemId sem = sem_new(0, "flow");
    int32_t const rounds = 20000;
    std::thread consumer([&] {
        for (int32_t i = 0; i < rounds; ++i)
            ASSERT_EQ(sem_take_n(sem, 3), STATUS_OK);
    });
    // Gives 60000 units in all, exactly what the consumer takes. A lost unit would leave it
    // blocked in the join, and an extra one would show in the final count.
    for (int32_t i = 0; i < rounds; ++i)
        sem_give_n(sem, 3, NO_RESCHEDULE);
    consumer.join();
    int32_t count = -1;
    EXPECT_EQ(sem_count(sem, &count), STATUS_OK);
    EXPECT_EQ(count, 0);
    sem_remove(sem);
}

static Status entry(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    // Differs from the 0 that the test puts in exit_status, so the value can only have come
    // through the join.
    return -42;
}

TEST(Thread, RunsOnlyOnceStartedAndJoinReturnsTheEntryStatus)
{
    std::atomic<int> runs { 0 };
    ThreadId id = thread_new(entry, "suspended", REAL_TIME_PRIORITY, &runs);
    ASSERT_GT(id, 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(thread_start(id), STATUS_OK);
    Status exit_status = 0;
    EXPECT_EQ(thread_join(id, &exit_status), STATUS_OK);
    EXPECT_EQ(exit_status, -42);
    EXPECT_EQ(runs, 1);
    // The first join used up the id, so a second one fails.
    EXPECT_LT(thread_join(id, &exit_status), 0);

    // Joining a thread that was never started starts it rather than hang.
    ThreadId idle = thread_new(entry, "idle", NORMAL_PRIORITY, &runs);
    // A null pointer is accepted when the exit status is not wanted.
    EXPECT_EQ(thread_join(idle, nullptr), STATUS_OK);
    EXPECT_EQ(runs, 2);
}
