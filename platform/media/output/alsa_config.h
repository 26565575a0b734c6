// The ALSA backend's reading of the user's ALSA configuration: what alsa-lib
// takes on trust and the backend checks before it plays, and the plug layer
// that the stream puts over a PCM. Built into the ALSA module with
// alsa_output.cpp, the only file that includes it.
#pragma once

#include "../../app_services/status.h"

#include <alsa/asoundlib.h>

#include <memory>

struct AlsaConfigDeleter {
    void operator()(snd_config_t* config) const { snd_config_delete(config); }
};
using AlsaConfigTree = std::unique_ptr<snd_config_t, AlsaConfigDeleter>;

// Main thread. Whether every file named in ALSA_CONFIG_PATH can be read:
// alsa-lib passes over one it cannot read, and a typo in the name of a
// configuration the user chose must not pass for a configuration without
// PCMs.
Status check_alsa_config_path();

// Main thread, once the PCM called `name` has opened. Whether it can play
// where its definition says it will: every `type file` PCM on its way down
// can create its file.
Status check_alsa_pcm(char const* name);

// The thread that opens a stream. A copy of the user's configuration in
// which `name` is the plug layer over the PCM `slave`, for
// snd_pcm_open_lconf. The definition is made as a tree rather than as an
// argument string, so that no PCM name, whatever it holds, is parsed.
Status make_plug_layer_config(char const* name, char const* slave, AlsaConfigTree& config);
