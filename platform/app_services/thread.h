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

// Adds `delta` to `*value` indivisibly and returns the previous value.
inline int32_t atomic_add(int32_t* value, int32_t delta)
{
    return __atomic_fetch_add(value, delta, __ATOMIC_SEQ_CST);
}
inline int32_t atomic_get(int32_t* value)
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}
