#include "output_backend.h"
// Placeholder until the sound-server backend lands.
std::unique_ptr<OutputBackend> make_pulse_backend() { return nullptr; }
