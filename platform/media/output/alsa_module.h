// What the ALSA module (sonvey-alsa.so) exports. alsa-lib is mapped only in
// runs that open the ALSA backend: a run that plays to a sound-server sink
// never loads it, and so never pays for its relocations and pages.
#pragma once

#include "output_backend.h"
#include "../sample_formats.h"

#include <cstdint>
#include <memory>

// One function, named with the version of this interface, that describes the
// module. Its version and the sizes of the types that cross between program
// and module must match the program's; a module built for another version
// (an old sonvey-alsa.so left installed) is never called and counts as no
// module. Raise the version with every change to the classes of
// output_backend.h or time_source.h, or to the types of media_defs.h.
#define SONVEY_ALSA_MODULE_VERSION 2
#define SONVEY_ALSA_MODULE_ENTRY sonvey_alsa_module_v2

struct AlsaModule {
    uint32_t version; // SONVEY_ALSA_MODULE_VERSION; always the first field
    uint32_t size;    // sizeof(AlsaModule)
    // The sizes of the types that cross, each under 1024, in one word (see
    // alsa_type_sizes).
    uint32_t type_sizes;
    // The ALSA backend, not yet opened; null when it cannot be made. Never
    // throws.
    std::unique_ptr<OutputBackend> (*make)();
};

// What the ALSA backend plays, the same whether the module is loaded or not:
// the platform's whole range above a floor of 1 kHz, below which there is
// nothing worth playing. The plug layer converts what a PCM refuses, but
// takes no rate under 4 kHz itself (alsa-lib 1.2.8): lower rates play only
// on a PCM that takes them as they are.
constexpr AudioRange ALSA_RANGE { 1000, AUDIO_RANGE.max_rate, AUDIO_RANGE.max_channels };

// The module's entry as the program sees it.
typedef AlsaModule const* (*AlsaModuleEntry)();

// What this build's OutputEntry, RawAudioFormat and TimeSource take, ten bits each.
constexpr uint32_t alsa_type_sizes()
{
    return uint32_t(sizeof(OutputEntry)) << 20 | uint32_t(sizeof(RawAudioFormat)) << 10 | uint32_t(sizeof(TimeSource));
}
static_assert(sizeof(OutputEntry) < 1024 && sizeof(RawAudioFormat) < 1024 && sizeof(TimeSource) < 1024,
              "alsa_type_sizes has ten bits for each size");

// The description a module of this build gives of itself.
inline AlsaModule this_alsa_module(std::unique_ptr<OutputBackend> (*make)())
{
    return AlsaModule { SONVEY_ALSA_MODULE_VERSION, sizeof(AlsaModule), alsa_type_sizes(), make };
}
