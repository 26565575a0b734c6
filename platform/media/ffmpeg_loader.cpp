// Loads the FFmpeg decoder module the first time a file needs it. FFmpeg's
// libraries are many and slow to map, so the program only pays for them
// when libsndfile could not open the file; --list never does.
#include "decoder.h"

#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using ModuleOpen = Status (*)(char const* path, std::unique_ptr<DecodedFile>& file);

// Set once, under s_lock, by the first open that needs the module. The
// module stays loaded until the process ends, so that no DecodedFile from
// it can outlive its code.
std::mutex s_lock;
bool s_tried = false;
ModuleOpen s_open = nullptr;

// The directory of the running program, where a build tree keeps the
// module beside the executables and an installed tree finds it at a fixed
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

// The module's open function if `entry` is the entry of a module built for
// this program, else null. Only the first field is read before the version
// is known to match, since a module of another version may lay out the rest
// differently.
ModuleOpen check_module(void* entry)
{
    if (!entry)
        return nullptr;
    FfmpegModule const* module = reinterpret_cast<FfmpegModuleEntry>(entry)();
    if (!module || module->version != SONVEY_FFMPEG_MODULE_VERSION)
        return nullptr;
    FfmpegModule const expected = this_ffmpeg_module(nullptr);
    if (module->size != expected.size || module->format_size != expected.format_size
        || module->raw_format_size != expected.raw_format_size || !module->open)
        return nullptr;
    return module->open;
}

ModuleOpen load_module()
{
    std::string const program = program_directory();
    if (program.empty())
        return nullptr;
    std::string const directories[] = { program, program + "/" SONVEY_MODULE_RELATIVE_DIR };
    for (std::string const& directory : directories) {
        std::string const path = directory + "/" SONVEY_FFMPEG_MODULE;
        // Checked first so that a missing module leaves no dlerror text behind.
        if (access(path.c_str(), R_OK) != 0)
            continue;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            dlerror();
            continue;
        }
        if (ModuleOpen open = check_module(dlsym(module, SONVEY_FFMPEG_MODULE_ENTRY_NAME)))
            return open;
        // Not built for this program (an older or newer sonvey): never called.
        dlclose(module);
    }
    return nullptr;
}

} // namespace

// The main thread (any thread is safe). A module that cannot be found or
// loaded means only that no decoder can open the file.
Status ffmpeg_open(char const* path, std::unique_ptr<DecodedFile>& file)
{
    ModuleOpen open = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_tried) {
            s_tried = true;
            s_open = load_module();
        }
        open = s_open;
    }
    if (!open)
        return STATUS_UNSUPPORTED_FILE;
    return open(path, file);
}
