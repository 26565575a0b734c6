/* Preloaded into sonvey by the read-error tests: read() on the file that
 * SONVEY_FAIL_PATH names fails with EIO once SONVEY_FAIL_AFTER bytes of it
 * have been read, as on a failing disk or a dropped network mount. No real
 * file system here can be made to fail that way without root and devices.
 * With SONVEY_FAIL_HANG set, that read never returns instead, whatever
 * signal comes, as a library stuck in a loop of its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long long s_served;

static int is_target(int fd)
{
    const char* target = getenv("SONVEY_FAIL_PATH");
    struct stat open_file, named;
    if (!target || fstat(fd, &open_file) != 0 || stat(target, &named) != 0)
        return 0;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    static ssize_t (*real_read)(int, void*, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (!is_target(fd))
        return real_read(fd, buffer, count);
    const char* after = getenv("SONVEY_FAIL_AFTER");
    long long const limit = after ? atoll(after) : 0;
    long long const served = __atomic_load_n(&s_served, __ATOMIC_RELAXED);
    if (served >= limit) {
        if (getenv("SONVEY_FAIL_HANG"))
            for (;;)
                pause();
        errno = EIO;
        return -1;
    }
    if ((long long)count > limit - served)
        count = (size_t)(limit - served);
    ssize_t const got = real_read(fd, buffer, count);
    if (got > 0)
        __atomic_add_fetch(&s_served, got, __ATOMIC_RELAXED);
    return got;
}
