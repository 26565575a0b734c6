#include "output_backend.h"
// Placeholder until the ALSA backend lands.
std::unique_ptr<OutputBackend> make_alsa_backend() { return nullptr; }
