// Workarounds for libsndfile and the libmpg123 it decodes MP3 with,
// kept apart from the decoder so that each can go once the library it works
// around no longer needs it.
#pragma once

class ByteStream;

// Whether libsndfile may be given the regular file at `path`, or the input
// `stream` (a one-pass input only peeked at, from its current position; a
// regular file handed over looked at whole, as by path). False only for a
// WAV file that this libsndfile could not open without hanging, or whose
// samples it would not read (see sndfile_workarounds.cpp); FFmpeg, tried
// next, reads it safely. The main thread.
bool sndfile_may_open_file(char const* path);
bool sndfile_may_open_stream(ByteStream& stream);
