#include "standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

Status OpenClosedStandardDescriptors()
{
    Status status = STATUS_OK;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is this one, since the ones below it are
        // open by now; the check below only guards against a surprise.
        int const opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            status = -errno;
            continue;
        }
        if (opened != fd) {
            if (dup2(opened, fd) < 0)
                status = -errno;
            close(opened);
        }
    }
    return status;
}
