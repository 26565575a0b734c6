// The registry of output backends.
#pragma once

#include "output_backend.h"
#include "../sample_formats.h"

// Every backend this build has, in probe order.
std::vector<std::unique_ptr<OutputBackend>> make_output_backends();

// What every backend of the list plays, so that a file the file stage takes
// plays on whichever output was chosen: the sound server's ceiling (libpulse
// takes 384 kHz and 32 channels) over ALSA's floor of 1 kHz. Each backend
// checks that it takes at least this much.
constexpr AudioRange EVERY_OUTPUT_RANGE { 1000, 384000, 32 };
