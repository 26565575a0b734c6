// Stand-ins for a sonvey-ffmpeg.so left behind by another version of sonvey,
// built in three variants. The program must recognise each as not its own
// and never call into it: every function here aborts.
#include <cstdint>
#include <cstdlib>

namespace {

[[noreturn]] int32_t stale_open(char const*, void*)
{
    abort();
}

// The description of a module, as a version with another layout has it.
struct Module {
    uint32_t version;
    uint32_t size;
    uint32_t format_size;
    uint32_t raw_format_size;
    int32_t (*open)(char const*, void*);
};

} // namespace

extern "C" {

#if defined(STALE_old_entry)
// The entry point of the modules before they carried a version.
__attribute__((visibility("default"))) int32_t sonvey_ffmpeg_open(char const* path, void* file)
{
    return stale_open(path, file);
}
#else
// The entry's name as this build of sonvey looks it up (SONVEY_FFMPEG_MODULE_ENTRY).
__attribute__((visibility("default"))) Module const* sonvey_ffmpeg_module_v6()
{
#if defined(STALE_other_version)
    // A version that kept the entry's name by mistake.
    static Module const module = {7, sizeof(Module), 0, 0, stale_open};
#else
    // The right version (SONVEY_FFMPEG_MODULE_VERSION), built against types of other sizes.
    static Module const module = {6, sizeof(Module), 1, 1, stale_open};
#endif
    return &module;
}
#endif
}
