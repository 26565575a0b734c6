/*
 * Maps status numbers to fixed texts and tells a lack of descriptors from other failures. When a
 * failed call gave no reason, the probe supplies a status that the predicate recognises and the
 * text lookup can describe. No state is kept between calls, though the probe briefly uses up
 * descriptors the whole process shares.
 */
#include "status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char* status_text(Status status)
{
    switch (status) {
    case STATUS_OK: return "No error";
    case STATUS_ERROR: return "General error";
    case STATUS_BAD_VALUE: return "Bad value";
    case STATUS_NAME_NOT_FOUND: return "Name not found";
    case STATUS_NOT_SUPPORTED: return "Operation not supported";
    case STATUS_NO_SERVER: return "Sound server not reachable";
    case STATUS_SERVER_FAILED: return "Sound server connection failed";
    case STATUS_TIMED_OUT: return "Timed out";
    case STATUS_NO_BACKEND: return "No audio output backend can be used";
    case STATUS_BAD_FORMAT: return "Audio format not supported";
    case STATUS_UNSUPPORTED_FILE: return "No decoder can open this file";
    case STATUS_END_OF_STREAM: return "End of stream";
    case STATUS_READ_FAILED: return "File can no longer be read";
    case STATUS_BAD_SEM_ID: return "Bad semaphore id";
    case STATUS_BAD_THREAD_ID: return "Bad thread id";
    case STATUS_DEVICE_FAILED: return "Output device failed";
    case STATUS_NO_MEMORY: return "Out of memory";
    case STATUS_INTERRUPTED: return "Interrupted by a stop";
    case STATUS_TOO_MANY_CHANNELS: return "More channels than the output takes";
    case STATUS_RATE_NOT_SUPPORTED: return "Sample rate the output does not take";
    default: break;
    }
    // The lower bound keeps out codes near INT32_MIN, whose negation could overflow; -2 looks up
    // errno 2, while a positive status falls through to the last return.
    if (status < 0 && status > -4096) {
        // strerrordesc_np, unlike strerror, returns a static text and is safe from any thread.
        if (char const* text = strerrordesc_np(-status))
            return text;
    }
    return "Unknown error";
}

bool status_out_of_descriptors(Status status)
{
    return status == -EMFILE || status == -ENFILE;
}

Status descriptor_shortage(int needed)
{
    enum { MOST = 8 };
    int fds[MOST];
    int opened = 0;
    Status shortage = STATUS_OK;
    // Copies are held together, since closing each at once would prove only one number free. With
    // needed 3 and two free, the third copy fails and -EMFILE is returned; a needed above 8 is
    // probed as 8.
    while (opened < needed && opened < MOST) {
        // A copy of a standard descriptor, which is always open (main opens
        // /dev/null onto a closed one first).
        fds[opened] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fds[opened] < 0) {
            if (errno == EMFILE || errno == ENFILE)
                shortage = -errno;
            // Any other errno also ends the probe, but leaves STATUS_OK.
            break;
        }
        ++opened;
    }
    while (opened > 0)
        close(fds[--opened]);
    return shortage;
}
