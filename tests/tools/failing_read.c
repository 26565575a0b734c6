/* Preloaded into sonvey by the read-error tests: read() and pread() on the
 * file that SONVEY_FAIL_PATH names fail with EIO once SONVEY_FAIL_AFTER
 * bytes of it have been read, as on a failing disk or a dropped network
 * mount. No real file system here can be made to fail that way without
 * root and devices.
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

/* How many of `count` bytes the next read of the target may take, or -1
 * when it fails: the limit is reached. */
static long long allowed(size_t count)
{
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
    return (long long)count > limit - served ? limit - served : (long long)count;
}

static ssize_t served(ssize_t got)
{
    if (got > 0)
        __atomic_add_fetch(&s_served, got, __ATOMIC_RELAXED);
    return got;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    static ssize_t (*real_read)(int, void*, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (!is_target(fd))
        return real_read(fd, buffer, count);
    long long const take = allowed(count);
    return take < 0 ? -1 : served(real_read(fd, buffer, (size_t)take));
}

/* A file read where it lies, as a decoder that seeks reads it: the same
 * budget, counted in bytes served whatever their offset. */
ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static ssize_t (*real_pread)(int, void*, size_t, off_t);
    if (!real_pread)
        real_pread = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    if (!is_target(fd))
        return real_pread(fd, buffer, count, offset);
    long long const take = allowed(count);
    return take < 0 ? -1 : served(real_pread(fd, buffer, (size_t)take, offset));
}
