// Every decoder backend, in one shape. Each backend lives in a file of its
// own; decoders.cpp holds the only list of them, in probe order. No type of a
// decoder's C library appears outside its file.
#pragma once

#include "../../app_services/status.h"
#include "../media_defs.h"
#include "../module_loader.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One stream of an open file. Used by one thread at a time (the main thread
// to negotiate, then the loader to read).
class DecodedTrack {
public:
    virtual ~DecodedTrack() = default;
    // Fills the wildcards of `format` (type and raw-audio fields) with the
    // track's own values and honours what is set by converting. A stream that
    // is not audio sets its own media type or answers a negative status.
    virtual Status Negotiate(MediaFormat& format) = 0;
    // Reads up to `frames` frames in the negotiated format. Only the last read
    // may be short; negative when no frame is left or the file cannot be read.
    virtual Status Read(void* buffer, int64_t& frames) = 0;
    // Any thread; constant once open. The track's length in microseconds as
    // the file states it, or -1 when the file does not say (a pipe, a
    // stream without an index).
    virtual bigtime_t Duration() const { return -1; }
};

class DecodedFile {
public:
    virtual ~DecodedFile() = default;
    virtual int32_t TrackCount() const = 0;
    virtual DecodedTrack* Track(int32_t index) = 0; // owned by the file
};

// The bytes of the input that the decoders read, by offset from its first
// byte, whatever it is: a regular file (by path or on standard input, read
// with pread from where the descriptor was handed over, which never moves),
// or a pipe, a FIFO or a terminal, read once and kept while decoders may
// still ask for its bytes again (inputs.h). decoders.cpp opens it once, and
// every decoder in turn reads it from its first byte; it outlives the file
// that a decoder opens on it. Used by one thread at a time: the main thread
// while opening, then the loader.
class Input {
public:
    virtual ~Input() = default;
    // Reads up to `size` bytes from `offset` into `buffer` and sets `got`:
    // none only at the end of the input (and past it), fewer than asked at
    // its end and, from a pipe, when no more has come yet. A pipe waits for
    // its writer, but never past the stop it was opened with, which fails
    // with STATUS_INTERRUPTED; an offset whose bytes a pipe no longer keeps
    // fails with STATUS_NOT_SUPPORTED. Negative when no byte could be read.
    virtual Status ReadAt(int64_t offset, void* buffer, size_t size, size_t& got) = 0;
    // The input's length in bytes, or -1 for one whose end is known only
    // once a read comes to it (a pipe).
    virtual int64_t Length() const = 0;
};

// Reads all `size` bytes of `input` from `offset` into `buffer`, however
// many reads that takes; false at the end of the input or on a failure.
bool read_exactly(Input& input, int64_t offset, void* buffer, size_t size);

// Each decoder backend opens `input`, read from its first byte, which `path`
// only names; quiet on failure, which is a negative status.
using DecoderOpen = Status (*)(char const* path, Input& input, std::unique_ptr<DecodedFile>& file);

// Opens `path` with the first decoder backend that can, in probe order, and
// hands `input` what the file reads from, which must outlive the file.
// `standard_input` reads the program's standard input instead of a path:
// descriptor 0 itself, from where it is, never reopened by a path. Every
// wait for a pipe's writer ends once `stop_fd` polls readable (-1: no stop
// but the input's own end).
Status open_decoded_file(char const* path, bool standard_input, int stop_fd, std::unique_ptr<DecodedFile>& file,
                         std::unique_ptr<Input>& input);

Status sndfile_open(char const* path, Input& input, std::unique_ptr<DecodedFile>& file);
// Load the FFmpeg module on first use and open the file through it.
Status ffmpeg_open(char const* path, Input& input, std::unique_ptr<DecodedFile>& file);

// What the FFmpeg module exports. Its entry, named with the version of this
// interface, returns the handshake that starts its FfmpegModule; the module
// loader checks it (module_loader.h). Raise the version with every change to
// the classes above or to the types of media_defs.h.
#define SONVEY_FFMPEG_MODULE_VERSION 6
#define SONVEY_FFMPEG_MODULE_ENTRY sonvey_ffmpeg_module_v6

struct FfmpegModule {
    ModuleHandshake handshake; // always first
    DecoderOpen open;
};

// The handshake of a module of this build: the types that cross are
// MediaFormat and RawAudioFormat (the classes above cross too, as vtables).
constexpr ModuleHandshake FFMPEG_MODULE_HANDSHAKE { SONVEY_FFMPEG_MODULE_VERSION, uint32_t(sizeof(FfmpegModule)),
                                                    module_type_sizes(sizeof(MediaFormat), sizeof(RawAudioFormat), 0) };
static_assert(sizeof(MediaFormat) < 1024 && sizeof(RawAudioFormat) < 1024,
              "module_type_sizes has ten bits for each size");

// Negotiation shared by every decoder: given the track's own format `native`
// (every field set), answers the track's own rate, channels and byte order
// whatever `format` asks (no decoder resamples, remixes or swaps bytes, which
// the program never asks for), fills the other wildcards of `format` from it
// and keeps the fields that are set: a decoder converts the sample format.
// The buffer size becomes a whole number of frames.
void negotiate_raw_audio(RawAudioFormat const& native, RawAudioFormat& format);

// The frames of a buffer whose size the request leaves open: about 170 ms
// at 48 kHz, so that a reader that takes a buffer at a time wakes a few times
// a second rather than every few milliseconds. A caller that needs another
// size sets it in the request.
enum { DECODER_BUFFER_FRAMES = 8192 };

// Whether a decoder can honour the fields that `request` sets: a known sample
// format and byte order, and a frame rate that is not negative or NaN.
// STATUS_BAD_FORMAT otherwise. Rate and channel limits are the decoder's.
Status check_raw_audio_request(RawAudioFormat const& request);

// The checks each decoder's Read starts with. Moves the count asked for from
// `frames` to `wanted`, leaving `frames` at 0; negative for a track not yet
// negotiated, a negative count or a missing buffer.
Status begin_read(bool negotiated, void const* buffer, int64_t& frames, int64_t& wanted);
