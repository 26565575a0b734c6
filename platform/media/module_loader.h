// Finding and loading the program's own modules: shared objects that hold a
// backend whose libraries are too costly to map in every run.
#pragma once

// The name under which a module's entry `entry` (a macro naming the function,
// such as SONVEY_FFMPEG_MODULE_ENTRY) is looked up.
#define SONVEY_MODULE_ENTRY_NAME(entry) SONVEY_MODULE_NAME_OF_(entry)
#define SONVEY_MODULE_NAME_OF_(entry) #entry

// Loads the module `file_name` and returns the address of its symbol
// `entry_name`, or null when no usable module is found. The module is looked
// for beside the program (a build tree) and then in the installed module
// directory relative to the program's own location, so that a moved tree
// still finds its modules. `accept` is given the entry of each module found
// (never null) and says whether it was built for this program; a module it
// refuses is closed and the search goes on. An accepted module stays loaded
// until the process ends, so that no object it made can outlive its code.
// Quiet on failure. Not thread-safe: the caller loads each module once.
void* load_program_module(char const* file_name, char const* entry_name, bool (*accept)(void* entry));
