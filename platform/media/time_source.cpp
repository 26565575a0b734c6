/*
 * Reads the monotonic clock and creates time sources.
 */
#include "time_source.h"

#include <ctime>

bigtime_t system_time()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down: 1 s and 1999 ns give 1000001.
    return bigtime_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TimeSource* make_system_time_source(int32_t id)
{
    return new TimeSource(id);
}
