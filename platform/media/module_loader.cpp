#include "module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

// The directory of the running program, where a build tree keeps the
// modules beside the executables and an installed tree finds them at a fixed
// relative path; empty if it cannot be told. The kernel's link names the
// program file itself, after every symbolic link, wherever the tree was
// moved.
std::string program_directory()
{
    char buffer[PATH_MAX];
    ssize_t const length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    std::string path(buffer, size_t(length));
    size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

ModuleHandshake const* load_program_module(char const* file_name, char const* entry_name,
                                           ModuleHandshake const& expected, Status* failure)
{
    std::string const program = program_directory();
    if (program.empty())
        return nullptr;
    std::string const directories[] = { program, program + "/" SONVEY_MODULE_RELATIVE_DIR };
    for (std::string const& directory : directories) {
        std::string const path = directory + "/" + file_name;
        // Checked first so that a missing module leaves no dlerror text behind.
        if (access(path.c_str(), R_OK) != 0)
            continue;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            dlerror();
            // dlopen keeps no errno; it opens one file at a time (the
            // module, then each library it needs), so one descriptor that
            // cannot be had now is what it lacked.
            Status const shortage = descriptor_shortage(1);
            if (shortage != STATUS_OK && failure)
                *failure = shortage;
            continue;
        }
        void* entry = dlsym(module, entry_name);
        ModuleHandshake const* handshake = entry ? reinterpret_cast<ModuleEntry>(entry)() : nullptr;
        if (handshake && handshake->version == expected.version && handshake->size == expected.size
            && handshake->type_sizes == expected.type_sizes)
            return handshake;
        // Not built for this program (an older or newer sonvey): never called.
        dlclose(module);
    }
    return nullptr;
}
