// Time sources: a clock in performance time (microseconds) and its mapping
// to real time, which is CLOCK_MONOTONIC in microseconds.
#pragma once

#include "media_defs.h"

#include <atomic>

// Real time now: CLOCK_MONOTONIC in microseconds. Safe from any thread.
bigtime_t system_time();

// A counted clock. Every holder of a pointer owns one reference and gives it
// back with ReleaseRef; the last release deletes the object. All methods are
// safe from any thread.
class TimeSource {
public:
    explicit TimeSource(int32_t id) : m_id(id) { }
    TimeSource(TimeSource const&) = delete;
    TimeSource& operator=(TimeSource const&) = delete;

    int32_t ID() const { return m_id; }

    // The default mapping is the identity: performance time is real time.
    virtual bigtime_t PerformanceNow() { return ToPerformanceTime(system_time()); }
    // The real time at which `performance_time` comes, moved earlier by `latency`.
    virtual bigtime_t ToRealTime(bigtime_t performance_time, bigtime_t latency) { return performance_time - latency; }
    virtual bigtime_t ToPerformanceTime(bigtime_t real_time) { return real_time; }

    void AcquireRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void ReleaseRef()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    virtual ~TimeSource() = default;

private:
    int32_t const m_id;
    std::atomic<int32_t> m_refs { 1 };
};

// The system time source on the monotonic clock, used by every node that has
// no clock of its own. Created with one reference.
TimeSource* make_system_time_source(int32_t id);
