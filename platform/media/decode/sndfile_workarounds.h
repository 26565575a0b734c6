// Workarounds for libsndfile and the libmpg123 it decodes MP3 with,
// kept apart from the decoder so that each can go once the library it works
// around no longer needs it.
#pragma once

class ByteStream;

// Whether libsndfile may be given the regular file at `path`, or the
// one-pass input `stream` (only peeked at, from its current position). False
// only for a WAV file that this libsndfile could not open without hanging,
// or whose samples it would not read (see sndfile_workarounds.cpp); FFmpeg,
// tried next, reads it safely. The main thread.
bool sndfile_may_open_file(char const* path);
bool sndfile_may_open_stream(ByteStream& stream);
