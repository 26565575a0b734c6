/*
 * Checks with stat, or fstat for standard input, that a path's entry exists before storing the
 * path.
 */
#include "file_ref.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

Status FileRefFromPath(char const* path, FileRef* ref)
{
    if (!path || !*path || !ref)
        return STATUS_BAD_VALUE;
    ref->standard_input = strcmp(path, "-") == 0;
    struct stat st;
    // A failure here leaves the old path in place, though standard_input is already overwritten.
    if (ref->standard_input ? fstat(STDIN_FILENO, &st) != 0 : stat(path, &st) != 0)
        return -errno;
    ref->path = path;
    return STATUS_OK;
}
