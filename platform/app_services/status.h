// Status values returned by every platform call, and their texts.
#pragma once

#include <cstdint>

typedef int32_t Status;

// 0 is success and negative values are failures. Failures that come from the
// operating system are the negative errno; the platform's own failures use the
// codes below, which lie far below any errno value.
enum : Status {
    STATUS_OK = 0,
    STATUS_ERROR = INT32_MIN,       // general failure
    STATUS_BAD_VALUE,               // an argument is out of range
    STATUS_NAME_NOT_FOUND,          // no node, output or entry of that name or id
    STATUS_NOT_SUPPORTED,           // the backend cannot do this
    STATUS_NO_SERVER,               // the sound server cannot be reached
    STATUS_SERVER_FAILED,           // the sound server failed or closed the connection
    STATUS_TIMED_OUT,               // a bounded wait ran out
    STATUS_NO_BACKEND,              // no output backend can be used
    STATUS_BAD_FORMAT,              // the format cannot be played or decoded
    STATUS_UNSUPPORTED_FILE,        // no decoder can open the file
    STATUS_END_OF_STREAM,           // no frame is left to read
    STATUS_READ_FAILED,             // the file can no longer be read
    STATUS_BAD_SEM_ID,              // the semaphore does not exist or was removed
    STATUS_BAD_THREAD_ID,           // the thread does not exist or was joined
    STATUS_DEVICE_FAILED,           // the output device failed for good
    STATUS_NO_MEMORY,               // an allocation failed
    STATUS_INTERRUPTED,             // a wait was cut short because playing was stopped
    STATUS_TOO_MANY_CHANNELS,       // the output takes fewer channels than the sound has
    STATUS_RATE_NOT_SUPPORTED,      // the output takes no such rate, and it was not resampled
};

// The text of any Status: strerror's text for negative errno values, the
// platform's own text for its codes. Never null; safe from any thread.
const char* status_text(Status status);

// Whether `status` says that the process (EMFILE) or the whole system
// (ENFILE) has no descriptor left to open: a failure of the moment, not of
// the file, device or server that was being opened.
bool status_out_of_descriptors(Status status);

// After a call that needs descriptors failed without saying why (a library
// that takes a lost descriptor for a broken connection, a dlopen): -EMFILE
// or -ENFILE when fewer than `needed` descriptors can be opened now, else 0.
// Opens and closes them again.
Status descriptor_shortage(int needed);

// Turns a negative errno returned by a C library into a Status.
inline Status status_from_errno(int negative_errno)
{
    return negative_errno < 0 ? negative_errno : STATUS_ERROR;
}
