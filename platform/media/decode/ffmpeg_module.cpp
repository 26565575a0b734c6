// Loads the FFmpeg decoder module the first time a file needs it. FFmpeg's
// libraries are many and slow to map, so the program only pays for them
// when libsndfile could not open the file; --list never does.
#include "decoder.h"

#include <mutex>

namespace {

// Set once, under s_lock, by the first open that needs the module. The
// module stays loaded until the process ends, so that no DecodedFile from
// it can outlive its code.
std::mutex s_lock;
bool s_tried = false;
FfmpegModule const* s_module = nullptr;

FfmpegModule const* load_module()
{
    ModuleHandshake const* module = load_program_module(
        SONVEY_FFMPEG_MODULE, SONVEY_MODULE_ENTRY_NAME(SONVEY_FFMPEG_MODULE_ENTRY), FFMPEG_MODULE_HANDSHAKE);
    return reinterpret_cast<FfmpegModule const*>(module);
}

// The main thread (any thread is safe). A module that cannot be found or
// loaded means only that no decoder can open the file.
FfmpegModule const* module()
{
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_tried) {
        s_tried = true;
        s_module = load_module();
    }
    return s_module;
}

} // namespace

Status ffmpeg_open(char const* path, Input& input, std::unique_ptr<DecodedFile>& file)
{
    FfmpegModule const* const loaded = module();
    return loaded ? loaded->open(path, input, file) : STATUS_UNSUPPORTED_FILE;
}
