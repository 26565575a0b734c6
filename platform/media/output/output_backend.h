// Every audio output backend, in one shape. Each backend lives in a file of
// its own; output_backends.cpp holds the only list of them, in probe order.
// No type of a backend's C library appears outside its file.
#pragma once

#include "../../app_services/status.h"
#include "../media_defs.h"
#include "../stream_description.h"
#include "../sample_formats.h"
#include "../time_source.h"

#include <memory>
#include <string>
#include <vector>

// One output that a backend can play to.
struct OutputEntry {
    std::string name;  // the name shown and matched (at most 63 bytes, whole UTF-8 characters)
    std::string alias; // another name the output answers to, or empty
    std::string key;   // what the backend needs to find the output again (sink or PCM name)
    uint32_t kinds = KIND_BUFFER_CONSUMER;
};

// An open stream of audio to one output. The sound player's constructor and
// destructor, on the main thread, create and destroy it (the destructor only
// after the player's thread has been joined); in between only the player's
// thread writes, drains and drops, and Interrupt may come from any thread.
class OutputStream {
public:
    // Main thread, once the player's thread has ended. Closes at once,
    // without draining.
    virtual ~OutputStream() = default;

    // Main thread, right after the stream was opened. The format the stream
    // was opened with, its buffer size set to the size of the writes the
    // stream prefers (whole frames, a few ms).
    virtual RawAudioFormat const& Format() const = 0;

    // The player's thread. Memory of the output's own for the next buffer
    // of exactly `bytes` bytes, for the player to fill and then Write, which
    // queues it without a copy; null when the output has none, and the
    // player fills a buffer of its own. Writing anything else, or Drop,
    // gives it back unused.
    virtual void* WriteBuffer(size_t bytes)
    {
        (void)bytes;
        return nullptr;
    }

    // The player's thread. Queues `bytes` bytes (whole frames) for playing;
    // blocks while the device is full, never for long. A negative status
    // means the output failed for good (server gone, sink removed, device
    // unplugged).
    virtual Status Write(void const* data, size_t bytes) = 0;

    // The player's thread. Plays out what was written and returns when it
    // has been heard, or after a bound of a few seconds at most.
    virtual Status Drain() = 0;

    // Any thread. Makes a Write or Drain that blocks on the player's thread,
    // now or later, return at once with STATUS_INTERRUPTED: the player has
    // been told to stop. Never blocks; may be called more than once.
    virtual void Interrupt() = 0;

    // The player's thread, after a stop. Throws away what was queued and not
    // yet heard, at once, so that the output falls silent; nothing is
    // written afterwards.
    virtual void Drop() = 0;
    // The player's thread, after a Write. How many of the frames written
    // have not been heard yet, as far as the output can tell without asking
    // anyone; -1 when it cannot tell.
    virtual int64_t HeldFrames() { return -1; }
};

// A running output node's audio path: a sink of the sound server, or a PCM
// opened in this process. Shared by the roster and every sound player that
// plays to it; the last reference closes it.
class OutputDevice {
public:
    virtual ~OutputDevice() = default;

    // Main thread, from the sound player's constructor. Opens a stream in
    // `format` (buffer size 0: the stream chooses, never more than
    // `max_buffer_bytes`). `stream_name` names it for the server, and
    // `description` says what else the server is told of it, before it
    // starts; a device that has no use for it ignores it.
    virtual Status OpenStream(RawAudioFormat const& format, size_t max_buffer_bytes, char const* stream_name,
                              StreamDescription const& description, std::unique_ptr<OutputStream>& stream) = 0;

    // Any thread; constant. Whether the device's streams play at the volume
    // of their description by themselves (a sink, which mixers show it on).
    // Otherwise the sound player scales the samples it writes.
    virtual bool AppliesVolume() const { return false; }

    // Main thread, when the roster instantiates the node. The device's own
    // clock, counted (the caller releases it), or null when the device has
    // none and the system time source serves.
    virtual TimeSource* OwnTimeSource() { return nullptr; }
};

class OutputBackend {
public:
    virtual ~OutputBackend() = default;

    // Any thread; constant. Live backends list running outputs (sound-server
    // sinks); dormant ones list outputs that must be instantiated first (ALSA
    // PCMs).
    virtual bool Live() const = 0;

    // Main thread. Makes the backend ready; quiet. 0 when it can be used.
    virtual Status Open() = 0;

    // Main thread. The backend's outputs, in its own order. Never opens a device.
    virtual Status ListOutputs(std::vector<OutputEntry>& outputs) = 0;

    // Main thread, during a node query. Whether the output can take
    // `format` through the conversion the backend offers: a known sample
    // format within Range.
    virtual bool Accepts(OutputEntry const& output, RawAudioFormat const& format) const;

    // Main thread. The rates and channel counts the output takes through
    // that conversion; the platform's whole range unless the backend's
    // library takes less.
    virtual AudioRange Range(OutputEntry const& output) const;

    // Main thread: when the roster instantiates a node, or when a sound
    // player's constructor acquires a live node's device. Gets the audio path
    // of `output`. For a dormant backend this opens the device (busy or
    // missing devices fail with their status).
    virtual Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) = 0;
};

// Why an output whose range is `range` cannot open a stream in `format`:
// STATUS_TOO_MANY_CHANNELS, STATUS_RATE_NOT_SUPPORTED, or STATUS_BAD_FORMAT
// for a sample format the platform does not know; STATUS_OK when it can.
Status check_output_format(RawAudioFormat const& format, AudioRange const& range);

std::unique_ptr<OutputBackend> make_pulse_backend();
std::unique_ptr<OutputBackend> make_alsa_backend();
