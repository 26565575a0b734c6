// A reference to a file system entry.
#pragma once

#include "status.h"

#include <string>

struct FileRef {
    std::string path;
    bool standard_input = false; // the path "-": the program's standard input
};

// Fills `ref` for `path`; a negative status when the path names no entry.
// "-" stands for standard input, as it does for most programs that read
// sound; "./-" names a file called "-".
Status FileRefFromPath(char const* path, FileRef* ref);
