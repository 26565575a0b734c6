// Stand-ins for a sonvey-alsa.so left behind by another version of sonvey,
// built in two variants. The program must recognise each as not its own and
// never call into it: the factory aborts.
#include <cstdint>
#include <cstdlib>

namespace {

[[noreturn]] void* stale_make()
{
    abort();
}

// The description of a module, as a version with another layout has it.
struct Module {
    uint32_t version;
    uint32_t size;
    uint32_t type_sizes;
    void* (*make)();
};

} // namespace

extern "C" __attribute__((visibility("default"))) Module const* sonvey_alsa_module_v4()
{
#if defined(STALE_other_version)
    // A version that kept the entry's name by mistake.
    static Module const module = {5, sizeof(Module), 0, stale_make};
#else
    // The right version, built against types of other sizes.
    static Module const module = {4, sizeof(Module), 1, stale_make};
#endif
    return &module;
}
