#include "decoder.h"
// Placeholder.
Status open_decoded_file(char const*, std::unique_ptr<DecodedFile>&) { return STATUS_UNSUPPORTED_FILE; }
