// Counting semaphores that take and give several units at once.
//
// Takes are all or nothing and served in arrival order: a large take at the
// head of the queue is not overtaken by later small ones. Removing a semaphore
// wakes every waiter with STATUS_BAD_SEM_ID; later calls on it fail the same
// way and have no other effect. All functions are safe from any thread.
#pragma once

#include "status.h"

#include <cstdint>

typedef int32_t SemId;

enum : uint32_t {
    NO_RESCHEDULE = 2, // give without handing the processor to a woken thread
};

// A new semaphore with `count` units, or a negative status.
SemId sem_new(int32_t count, char const* name);
Status sem_remove(SemId id);
Status sem_take(SemId id);
// Takes `n` (at least 1) units at once; `flags` and `timeout` are for
// compatibility and must be 0 (wait forever).
Status sem_take_n(SemId id, int32_t n, uint32_t flags = 0, int64_t timeout = 0);
Status sem_give_n(SemId id, int32_t n, uint32_t flags = NO_RESCHEDULE);
// The units held now and, when `waiting` is given, the number of threads
// waiting to take some (for tests and diagnostics).
Status sem_count(SemId id, int32_t* count, int32_t* waiting = nullptr);
