/*
 * Keeps a record of each new thread in a table under one lock until a join takes it out. Creating
 * a thread only fills in the record; a start, or a join that finds it not started, makes the
 * pthread. That thread names itself, applies its own priority, runs the entry and leaves the
 * result in the record for the joiner.
 */
#include "thread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct Thread {
    thread_func entry;
    std::string name;
    int32_t priority;
    void* arg;
    pthread_t handle {};
    bool started = false;
    Status exit_status = STATUS_OK;
};

std::mutex g_lock;
std::unordered_map<ThreadId, std::shared_ptr<Thread>> g_threads;
// Guarded by g_lock. Ids count up from 1 and are never reused, so a stale id cannot reach a newer
// thread.
ThreadId g_next_id = 1;

// Where real-time scheduling is not permitted, the best ordinary priority
// the process may take: the lowest nice value RLIMIT_NICE allows.
void raise_nice()
{
    rlimit limit {};
    int best = 0;
    // The limit counts down from nice 20: a limit of 30 allows 20 - 30 = -10.
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        best = 20 - int(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        best = -20;
    int current = getpriority(PRIO_PROCESS, 0);
    // Tries the best value first and steps towards the current one until the kernel accepts. A
    // limit of 0 gives 20, so the loop does not run.
    for (int nice = best; nice < current; ++nice) {
        if (setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice) == 0)
            break;
    }
}

void* trampoline(void* raw)
{
    Thread* thread = static_cast<Thread*>(raw);
    // Linux refuses names longer than 15 bytes plus the NUL, hence the cut.
    pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
    thread_set_priority(thread->priority);
    thread->exit_status = thread->entry(thread->arg);
    return nullptr;
}

} // namespace

void thread_set_priority(int32_t priority)
{
    if (priority < REAL_TIME_PRIORITY)
        return;
    // A moderate real-time level: above every ordinary thread, below the
    // kernel's and the sound server's own real-time threads.
    sched_param param {};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        raise_nice();
}

ThreadId thread_new(thread_func entry, char const* name, int32_t priority, void* arg)
{
    if (!entry)
        return STATUS_BAD_VALUE;
    auto thread = std::make_shared<Thread>();
    thread->entry = entry;
    thread->name = name ? name : "thread";
    thread->priority = priority;
    thread->arg = arg;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_next_id == INT32_MAX)
        return STATUS_NO_MEMORY;
    ThreadId id = g_next_id++;
    g_threads.emplace(id, std::move(thread));
    return id;
}

Status thread_start(ThreadId id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_threads.find(id);
    if (it == g_threads.end() || it->second->started)
        return STATUS_BAD_THREAD_ID;
    Thread& thread = *it->second;
    // The new thread gets a bare pointer; the table keeps the record alive until a join takes it
    // over.
    int err = pthread_create(&thread.handle, nullptr, trampoline, &thread);
    if (err != 0)
        return -err;
    thread.started = true;
    return STATUS_OK;
}

Status thread_join(ThreadId id, Status* exit_status)
{
    std::shared_ptr<Thread> thread;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_threads.find(id);
        if (it == g_threads.end())
            return STATUS_BAD_THREAD_ID;
        // The join now owns the record, and a second join on this id finds nothing.
        thread = std::move(it->second);
        g_threads.erase(it);
        if (!thread->started) {
            int err = pthread_create(&thread->handle, nullptr, trampoline, thread.get());
            if (err != 0)
                return -err;
            thread->started = true;
        }
    }
    // Waits without g_lock, since the entry may itself create, start or join threads.
    int err = pthread_join(thread->handle, nullptr);
    if (err != 0)
        return -err;
    if (exit_status)
        *exit_status = thread->exit_status;
    return STATUS_OK;
}
