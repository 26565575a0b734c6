// The registry of output backends.
#pragma once

#include "output_backend.h"

// Every backend this build has, in probe order.
std::vector<std::unique_ptr<OutputBackend>> make_output_backends();
