#include "decoder.h"
// Placeholder.
Status ffmpeg_open(char const*, std::unique_ptr<DecodedFile>&) { return STATUS_UNSUPPORTED_FILE; }
