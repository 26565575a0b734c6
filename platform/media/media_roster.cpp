#include "media_roster.h"
#include "output_backend.h"
// Placeholder.
struct MediaRoster::Node { };
struct MediaRoster::Dormant { };
MediaRoster* MediaRoster::Open(Status* out_status) { *out_status = STATUS_NO_BACKEND; return nullptr; }
