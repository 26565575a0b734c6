// Loads the FFmpeg decoder module the first time a file, or a track to
// resample, needs it. FFmpeg's libraries are many and slow to map, so the
// program only pays for them when libsndfile could not open the file or a
// rate must be brought down; --list never does.
#include "decoder.h"

#include <mutex>

namespace {

// Set once, under s_lock, by the first open that needs the module. The
// module stays loaded until the process ends, so that no DecodedFile from
// it can outlive its code.
std::mutex s_lock;
bool s_tried = false;
FfmpegModule const* s_module = nullptr;
Status s_failure = STATUS_UNSUPPORTED_FILE; // why there is no module

FfmpegModule const* load_module()
{
    ModuleHandshake const* module = load_program_module(
        SONVEY_FFMPEG_MODULE, SONVEY_MODULE_ENTRY_NAME(SONVEY_FFMPEG_MODULE_ENTRY), FFMPEG_MODULE_HANDSHAKE,
        &s_failure);
    return reinterpret_cast<FfmpegModule const*>(module);
}

// The main thread (any thread is safe). A module that cannot be found or
// loaded means only that no decoder can open the file, and `failure` is
// STATUS_UNSUPPORTED_FILE; one that could not be loaded for want of
// descriptors says so.
FfmpegModule const* module(Status& failure)
{
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_tried) {
        s_tried = true;
        s_module = load_module();
    }
    failure = s_failure;
    return s_module;
}

} // namespace

Status ffmpeg_open(char const* path, Input& input, std::unique_ptr<DecodedFile>& file)
{
    Status failure = STATUS_OK;
    FfmpegModule const* const loaded = module(failure);
    return loaded ? loaded->open(path, input, file) : failure;
}

Status ffmpeg_resample(DecodedTrack& source, std::unique_ptr<DecodedTrack>& resampled)
{
    resampled.reset();
    Status failure = STATUS_OK;
    FfmpegModule const* const loaded = module(failure);
    if (!loaded)
        // No module means no resampling; one that could not be loaded for
        // want of descriptors says so.
        return failure == STATUS_UNSUPPORTED_FILE ? STATUS_NOT_SUPPORTED : failure;
    return loaded->resample(source, resampled);
}
