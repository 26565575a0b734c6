#include "decoder.h"
// Placeholder.
Status sndfile_open(char const*, std::unique_ptr<DecodedFile>&) { return STATUS_UNSUPPORTED_FILE; }
