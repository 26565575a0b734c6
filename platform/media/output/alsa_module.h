// What the ALSA module (sonvey-alsa.so) exports. alsa-lib is mapped only in
// runs that open the ALSA backend: a run that plays to a sound-server sink
// never loads it, and so never pays for its relocations and pages.
#pragma once

#include "output_backend.h"
#include "../module_loader.h"
#include "../sample_formats.h"

#include <cstdint>
#include <memory>

// The module's entry, named with the version of this interface, returns the
// handshake that starts its AlsaModule; the module loader checks its handshake (module_loader.h). Raise
// the version with every change to the classes of output_backend.h or
// time_source.h, or to the types of media_defs.h.
#define SONVEY_ALSA_MODULE_VERSION 4
#define SONVEY_ALSA_MODULE_ENTRY sonvey_alsa_module_v4

struct AlsaModule {
    ModuleHandshake handshake; // always first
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

// The handshake of a module of this build: the types that cross are
// OutputEntry, RawAudioFormat and TimeSource.
constexpr ModuleHandshake ALSA_MODULE_HANDSHAKE { SONVEY_ALSA_MODULE_VERSION, uint32_t(sizeof(AlsaModule)),
                                                  module_type_sizes(sizeof(OutputEntry), sizeof(RawAudioFormat),
                                                                    sizeof(TimeSource)) };
static_assert(sizeof(OutputEntry) < 1024 && sizeof(RawAudioFormat) < 1024 && sizeof(TimeSource) < 1024,
              "module_type_sizes has ten bits for each size");
