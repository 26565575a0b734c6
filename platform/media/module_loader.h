// Finding and loading the program's own modules: shared objects that hold a
// backend whose libraries are too costly to map in every run.
#pragma once

#include "../app_services/status.h"

#include <cstddef>
#include <cstdint>

// The name under which a module's entry `entry` (a macro naming the function,
// such as SONVEY_FFMPEG_MODULE_ENTRY) is looked up.
#define SONVEY_MODULE_ENTRY_NAME(entry) SONVEY_MODULE_NAME_OF_(entry)
#define SONVEY_MODULE_NAME_OF_(entry) #entry

// How a module says which program it was built for. Each module exports one
// function, named with the version of its interface, that returns its
// description; the description starts with this. A module whose version, or
// whose description's size or sizes of the types that cross between program
// and module, differ from the program's (an old module left installed) is
// never called and counts as no module. Only the version is read before it
// is known to match, since a module of another version may lay out the rest
// differently.
struct ModuleHandshake {
    uint32_t version;    // the interface's version; always the first field
    uint32_t size;       // the size of the module's whole description
    uint32_t type_sizes; // module_type_sizes of the types that cross
};

// A module's entry as the program sees it: its description, which starts
// with the handshake.
typedef ModuleHandshake const* (*ModuleEntry)();

// Three sizes, each under 1024, in one word, ten bits each.
constexpr uint32_t module_type_sizes(size_t a, size_t b, size_t c)
{
    return uint32_t(a) << 20 | uint32_t(b) << 10 | uint32_t(c);
}

// Loads the module `file_name` and returns the description that its entry
// `entry_name` gives, or null when no module built for this program is
// found: one whose handshake equals `expected`. The module is looked for
// beside the program (a build tree) and then in the installed module
// directory relative to the program's own location, so that a moved tree
// still finds its modules; a module that is not the program's own is closed
// and the search goes on. The module that is found stays loaded until the
// process ends, so that no object it made can outlive its code. Quiet on
// failure; a module that could not be loaded for want of descriptors sets
// `failure` (when given) to -EMFILE or -ENFILE. Not thread-safe: the caller
// loads each module once.
ModuleHandshake const* load_program_module(char const* file_name, char const* entry_name,
                                           ModuleHandshake const& expected, Status* failure = nullptr);
