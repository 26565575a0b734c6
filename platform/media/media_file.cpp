/*
 * Presents any file as having zero tracks; format negotiation and reads answer STATUS_ERROR.
 */
#include "media_file.h"
#include "decoder.h"
// Placeholder.
Status MediaTrack::NegotiateOutputFormat(MediaFormat*) { return STATUS_ERROR; }
Status MediaTrack::ReadDecodedFrames(void*, int64_t*, void*) { return STATUS_ERROR; }
MediaFile::MediaFile(FileRef const*, int32_t) { }
MediaFile::~MediaFile() { }
int32_t MediaFile::TrackCount() const { return 0; }
// Null for every index, 0 included, matching TrackCount.
MediaTrack* MediaFile::TrackByIndex(int32_t) { return nullptr; }
