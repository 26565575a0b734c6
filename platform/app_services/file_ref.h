// A reference to a file system entry.
#pragma once

#include "status.h"

#include <string>

struct FileRef {
    std::string path;
};

// Fills `ref` for `path`; a negative status when the path names no entry.
Status FileRefFromPath(char const* path, FileRef* ref);
