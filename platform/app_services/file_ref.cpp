#include "file_ref.h"

#include <cerrno>
#include <sys/stat.h>

Status FileRefFromPath(char const* path, FileRef* ref)
{
    if (!path || !*path || !ref)
        return STATUS_BAD_VALUE;
    struct stat st;
    if (stat(path, &st) != 0)
        return -errno;
    ref->path = path;
    return STATUS_OK;
}
