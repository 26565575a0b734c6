// The only list of output backends, in probe order, and what every backend
// shares.
#include "output_backends.h"

namespace {

using BackendFactory = std::unique_ptr<OutputBackend> (*)();

// Live backends first: the roster asks the sound server before ALSA.
BackendFactory const kBackends[] = { make_pulse_backend, make_alsa_backend };

} // namespace

std::vector<std::unique_ptr<OutputBackend>> make_output_backends()
{
    std::vector<std::unique_ptr<OutputBackend>> backends;
    for (BackendFactory make : kBackends) {
        if (auto backend = make())
            backends.push_back(std::move(backend));
    }
    return backends;
}
