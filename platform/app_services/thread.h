// Threads created suspended, with priorities, and the atomic add.
#pragma once

#include "status.h"

#include <cstdint>

typedef int32_t ThreadId;
typedef Status (*thread_func)(void* arg);

enum : int32_t {
    NORMAL_PRIORITY = 10,
    REAL_TIME_PRIORITY = 100, // asks the kernel for real-time scheduling
};

// A new thread that runs `entry(arg)` once thread_start is called, or a
// negative status. The name shows in /proc (cut to 15 bytes).
ThreadId thread_new(thread_func entry, char const* name, int32_t priority, void* arg);
Status thread_start(ThreadId id);
// Waits for the entry to return; its status goes to *exit_status when given.
// A thread that was never started is started first, so a join never hangs.
Status thread_join(ThreadId id, Status* exit_status);

// Gives the calling thread the scheduling that `priority` stands for, as a
// thread made with that priority gets it: from REAL_TIME_PRIORITY on,
// real-time scheduling where RLIMIT_RTPRIO allows it, else the best nice
// value the process may take; silently, since an ordinary thread still works.
// Lower priorities leave the thread as it is. For threads the platform makes
// itself, which need the same standing as the ones made here.
void thread_set_priority(int32_t priority);

// Adds `delta` to `*value` indivisibly and returns the previous value.
inline int32_t atomic_add(int32_t* value, int32_t delta)
{
    return __atomic_fetch_add(value, delta, __ATOMIC_SEQ_CST);
}
inline int32_t atomic_get(int32_t* value)
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}
