// Loads the FFmpeg decoder module the first time a file needs it. FFmpeg's
// libraries are many and slow to map, so the program only pays for them
// when libsndfile could not open the file; --list never does.
#include "decoder.h"
#include "module_loader.h"

#include <mutex>

namespace {

using ModuleOpen = Status (*)(char const* path, std::unique_ptr<DecodedFile>& file);

// Set once, under s_lock, by the first open that needs the module. The
// module stays loaded until the process ends, so that no DecodedFile from
// it can outlive its code.
std::mutex s_lock;
bool s_tried = false;
ModuleOpen s_open = nullptr;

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

bool accept_module(void* entry)
{
    return check_module(entry) != nullptr;
}

ModuleOpen load_module()
{
    void* entry = load_program_module(SONVEY_FFMPEG_MODULE, SONVEY_MODULE_ENTRY_NAME(SONVEY_FFMPEG_MODULE_ENTRY), accept_module);
    return entry ? check_module(entry) : nullptr;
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
