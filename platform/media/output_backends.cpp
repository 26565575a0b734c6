#include "output_backend.h"

// Placeholder.
bool OutputBackend::Accepts(OutputEntry const&, RawAudioFormat const&) const { return true; }
