// The sound-server backend. Its outputs are the server's sinks, reached
// through libpulse: the stream, the device and the backend are here, the
// connection they share in pulse_connection.cpp/.h. No libpulse type leaves
// these files.
//
// A run needs one connection, which the backend makes when it is opened:
// the backend lists the sinks on it from the main thread, and then the one
// stream of the run holds it for the whole of its life, while the sound
// player's thread runs its loop alone. While a stream holds it, the
// connection serves nothing else: a second stream or a listing is refused
// with -EBUSY, as a PCM that carries a stream refuses a second one.
#include "../channel_layout.h"
#include "output_backend.h"
#include "output_backends.h"
#include "pulse_connection.h"
#include "pulse_description.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long a sink that answers may hold off asking for more. A sink may
// have rendered its whole latency ahead, and asks for nothing until that
// has played.
constexpr pa_usec_t kStallWait = 5 * PA_USEC_PER_SEC;
// How long a write waits for room before it asks the server whether it
// still answers at all: longer than the pause between two of the server's
// requests (the sink's latency, at most kTargetLength - 2 * kRequestLength),
// so that a healthy stream never pays for the question, which costs two
// wake-ups each time.
constexpr pa_usec_t kQuietWait = 2500 * PA_USEC_PER_MSEC;
// How long a drain sleeps, at least, between two looks at what the server
// said meanwhile: a stream killed or a connection lost while the end plays
// out is heard of within this, and a server that sends a notice every few
// milliseconds wakes the thread no more often.
constexpr pa_usec_t kListenGap = 500 * PA_USEC_PER_MSEC;
// How long a stop waits for the server to confirm that the queue is gone.
constexpr pa_usec_t kDropWait = 500 * PA_USEC_PER_MSEC;

// The stream's buffer on the server: without PA_STREAM_ADJUST_LATENCY a
// sink that no other client holds lower renders tlength - 2 * minreq (0.75 s)
// at a time and asks for it in one request, so that the player and the loader
// wake about once for each, for no more memory than a player that leaves the
// buffer to the server (bench/README.md has the runs that chose it).
//
// The stream starts corked and is uncorked once the whole buffer has been
// written (or at the drain, for a shorter sound), behind the data on the same
// connection: the server then holds all of it before the sink plays any. The
// player writes that much at once, so an idle machine starts as soon as it
// would on the first write. On a loaded machine the server's main thread,
// which moves our writes into the stream's queue, may run only now and then
// while the sink's real-time thread plays on: a stream that starts while its
// first writes still trickle in runs dry, and each time data comes back the
// server has the sink rewind and render again up to its latency, part of
// which it had already rendered of the stream, so that a piece of the
// sound's start is never heard. The prebuffer, as long as the server allows
// (tlength - minreq), makes a stream that ran dry later wait for as much
// again before it goes on.
constexpr pa_usec_t kTargetLength = 1250 * PA_USEC_PER_MSEC;
// The smallest request: a sink held low by another client, and PipeWire's
// service, ask every minreq, so this is four wake-ups a second there where
// the default of 20 ms would be fifty (bench/README.md). A stop waits for
// none of it: it is flushed.
constexpr pa_usec_t kRequestLength = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPrebuffer = kTargetLength - kRequestLength;
// The write size offered to the player: one refill request.
constexpr uint32_t kWritesPerSecond = PA_USEC_PER_SEC / kRequestLength;
// What a wildcard in the stream's format becomes; the server converts anyway.
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultChannels = 2;
// libpulse's name for each row of SAMPLE_FORMATS, little- and big-endian.
// Samples with fewer valid bits still travel in 32-bit words.
constexpr pa_sample_format_t kPulseFormats[][2] = {
    { PA_SAMPLE_U8, PA_SAMPLE_U8 },
    { PA_SAMPLE_S16LE, PA_SAMPLE_S16BE },
    { PA_SAMPLE_S32LE, PA_SAMPLE_S32BE },
    { PA_SAMPLE_FLOAT32LE, PA_SAMPLE_FLOAT32BE },
};
// Only used where none of the stream's callbacks can run at the same time.
struct StreamFree {
    void operator()(pa_stream* stream) const
    {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_CREATING || state == PA_STREAM_READY)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;

// The sinks that one list request collects, on the thread running the loop.
struct SinkList {
    std::vector<OutputEntry> entries;
    bool failed;
};

void add_sink(pa_context*, pa_sink_info const* info, int eol, void* userdata)
{
    auto* list = static_cast<SinkList*>(userdata);
    if (eol != 0) {
        list->failed = list->failed || eol < 0;
        return;
    }
    if (!info || !info->name)
        return;
    // An allocation failure must not unwind through libpulse.
    try {
        OutputEntry entry;
        entry.name = info->description && *info->description ? info->description : info->name;
        entry.alias = info->name;
        entry.key = info->name;
        entry.kinds = KIND_BUFFER_CONSUMER | KIND_TIME_SOURCE;
        if (info->flags & PA_SINK_HARDWARE)
            entry.kinds |= KIND_PHYSICAL_OUTPUT;
        list->entries.push_back(std::move(entry));
    } catch (...) {
        list->failed = true;
    }
}

// The format a stream is opened in, with the wildcards filled, or why the
// server, which takes `range`, cannot play it.
Status resolve_format(RawAudioFormat const& wanted, AudioRange const& range, RawAudioFormat& format,
                      pa_sample_spec& spec)
{
    format = wanted;
    if (format.frame_rate == 0)
        format.frame_rate = kDefaultRate;
    if (format.channel_count == 0)
        format.channel_count = kDefaultChannels;
    if (format.format == AUDIO_FORMAT_WILDCARD)
        format.format = AUDIO_FLOAT;
    if (format.byte_order == 0)
        format.byte_order = AUDIO_HOST_ENDIAN;
    if (Status refused = check_output_format(format, range))
        return refused;
    spec.format = sample_format_column(kPulseFormats, format.format, format.byte_order, PA_SAMPLE_INVALID);
    spec.rate = uint32_t(format.frame_rate + 0.5f);
    spec.channels = uint8_t(format.channel_count);
    return pa_sample_spec_valid(&spec) ? STATUS_OK : STATUS_BAD_FORMAT;
}

// The write size the stream prefers: the size asked for in `format`, or
// about one refill request, in whole frames, never above `max_bytes` (0: no
// limit) nor above `tile`, one block of libpulse's shared memory (so that the
// player can fill that block itself: WriteBuffer), and at least one frame.
size_t preferred_write_size(RawAudioFormat const& format, size_t max_bytes, size_t tile)
{
    size_t frame = audio_frame_size(format);
    size_t bytes = format.buffer_size / frame * frame;
    if (bytes == 0)
        bytes = std::max<size_t>(1, size_t(format.frame_rate) / kWritesPerSecond) * frame;
    if (max_bytes != 0)
        bytes = std::min(bytes, max_bytes / frame * frame);
    if (tile != size_t(-1))
        bytes = std::min(bytes, tile / frame * frame);
    return std::max(bytes, frame);
}

// libpulse's position for each speaker bit, lowest first.
constexpr pa_channel_position_t kPulsePositions[SPEAKER_COUNT] = {
    PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER, PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER, PA_CHANNEL_POSITION_TOP_FRONT_LEFT, PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT, PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// The stream's channel map: the speakers of the format's mask, position by
// position, with an aux position of its own for each channel that has none.
// A lone centre channel is the server's mono, which it spreads over every
// speaker as it always has. A format that says nothing of its channels gets
// the WAV order for their count (never libpulse's default, the AIFF order).
bool stream_channel_map(RawAudioFormat const& format, pa_channel_map& map)
{
    uint32_t const channels = format.channel_count;
    if ((format.channel_mask & SPEAKER_ALL) == 0)
        return pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX) != nullptr;
    if (channels == 0 || channels > PA_CHANNELS_MAX)
        return false;
    uint32_t speakers[PA_CHANNELS_MAX];
    channel_speakers(format.channel_mask, channels, speakers);
    pa_channel_map_init(&map);
    map.channels = uint8_t(channels);
    int aux = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t const speaker = speakers[c];
        map.map[c] = speaker ? kPulsePositions[__builtin_ctz(speaker)]
                             : pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + aux++);
    }
    if (channels == 1 && speakers[0] == SPEAKER_FRONT_CENTER)
        map.map[0] = PA_CHANNEL_POSITION_MONO;
    return pa_channel_map_valid(&map) != 0;
}

// The outcome of an operation that reports success, recorded on the thread
// that runs the stream's loop.
void record_success(pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

// A playback stream on one sink. Opened on the main thread, then used by the
// sound player's thread alone (Interrupt excepted), and destroyed on the main
// thread once that thread has ended. It holds the connection, which its
// opener took for it (BeginStream), for the whole of its life.
class PulseStream final : public OutputStream {
public:
    PulseStream(RawAudioFormat const& format, std::shared_ptr<PulseConnection> connection)
        : m_format(format)
        , m_frame_size(audio_frame_size(format))
        , m_connection(std::move(connection))
    {
    }

    // The main thread, once the player's thread has ended, or after a failed
    // open. The server drops whatever it still holds for the stream; the
    // disconnect is sent on its way before the connection goes back to the
    // backend.
    ~PulseStream() override
    {
        m_stream.reset();
        m_connection->Run(0);
        m_connection->EndStream();
        if (m_wakeup_fd >= 0)
            close(m_wakeup_fd);
    }

    // The thread that opens the stream. Connects to exactly `sink` and runs
    // the loop, bounded, until the server has set the stream up. A volume
    // given here is the stream's from its start, on every channel: mixers
    // show it, and it wins over one the server remembers for the program.
    Status Connect(char const* name, char const* sink, pa_sample_spec const& spec,
                   StreamDescription const& description)
    {
        pa_channel_map map;
        if (!stream_channel_map(m_format, map))
            return STATUS_BAD_FORMAT;
        m_wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wakeup_fd < 0)
            return status_from_errno(-errno);
        PulseConnection& connection = *m_connection;
        auto const properties = stream_properties(description);
        m_stream.reset(pa_stream_new_with_proplist(connection.Context(), name, &spec, &map, properties.get()));
        if (!m_stream)
            return connection.LastError();

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLength, &spec));
        attr.minreq = uint32_t(pa_usec_to_bytes(kRequestLength, &spec));
        attr.prebuf = uint32_t(pa_usec_to_bytes(kPrebuffer, &spec));
        attr.fragsize = uint32_t(-1);
        // Never moved: when the sink goes, the server kills the stream and
        // the player hears of it, instead of playing on some other output.
        // No timing flags: their updates would wake the thread ten times a
        // second for figures nobody reads.
        pa_stream_flags_t const flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        pa_stream_set_suspended_callback(m_stream.get(), note_suspension, this);
        pa_cvolume volume;
        pa_cvolume const* start_volume = stream_volume(description, spec.channels, volume);
        if (pa_stream_connect_playback(m_stream.get(), sink, &attr, flags, start_volume, nullptr) < 0)
            return connection.LastError();

        bool settled = connection.WaitFor([&] {
            pa_stream_state_t state = pa_stream_get_state(m_stream.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || connection.Alive() != STATUS_OK;
        }, kServerWait);
        if (Status dead = connection.Alive())
            return dead;
        if (!settled)
            return STATUS_TIMED_OUT;
        if (pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return connection.LastError();
        // A server that routes an unknown name elsewhere must not win.
        char const* device = pa_stream_get_device_name(m_stream.get());
        if (!device || std::strcmp(device, sink) != 0)
            return STATUS_NAME_NOT_FOUND;
        if (pa_buffer_attr const* granted = pa_stream_get_buffer_attr(m_stream.get()))
            m_buffered = pa_bytes_to_usec(granted->tlength, &spec);
        return start_volume ? hold_stream_volume(connection, m_stream.get(), *start_volume) : STATUS_OK;
    }

    // Any thread; the format never changes after the open.
    RawAudioFormat const& Format() const override { return m_format; }

    // The player's thread. A block of libpulse's own shared memory: the
    // player decodes into it, and the write hands it to the server as it is,
    // where a write from other memory would copy it into such a block.
    void* WriteBuffer(size_t bytes) override
    {
        give_back_block();
        if (alive() != STATUS_OK)
            return nullptr;
        void* block = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(m_stream.get(), &block, &size) < 0 || !block)
            return nullptr;
        if (size < bytes) {
            pa_stream_cancel_write(m_stream.get());
            return nullptr;
        }
        m_block = block;
        return block;
    }

    // The player's thread.
    Status Write(void const* data, size_t bytes) override
    {
        if (bytes % m_frame_size != 0)
            return STATUS_BAD_VALUE;
        // A block from WriteBuffer goes to the server in one piece, once the
        // server asks for anything, so the stream may hold up to one write
        // more than its target for a while; other memory is copied in as
        // the server asks for it.
        bool const own_block = data && data == m_block;
        if (!own_block)
            give_back_block();
        auto const* next = static_cast<uint8_t const*>(data);
        while (bytes > 0) {
            // The buffer is full: nothing more is asked for until it plays.
            Status status = STATUS_OK;
            if (m_corked && pa_stream_writable_size(m_stream.get()) < m_frame_size)
                status = start();
            size_t writable = 0;
            if (status == STATUS_OK)
                status = wait_for_room(writable);
            size_t chunk = own_block ? bytes : std::min(bytes, writable);
            if (status == STATUS_OK && pa_stream_write(m_stream.get(), next, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                status = failure();
            if (status != STATUS_OK) {
                give_back_block();
                return status;
            }
            m_block = nullptr; // the server has it now
            next += chunk;
            bytes -= chunk;
        }
        // libpulse sends what was written from the loop's next pass. That
        // pass is made now, without waiting, so that the server has the
        // sound while the player prepares the next buffer.
        m_connection->Run(0);
        return alive();
    }

    // The player's thread. Plays out what the stream holds, bounded by what
    // it holds and as much again in the sink; a sink that the server says
    // is suspended holds the bound off, as it holds off a write
    // (wait_for_room), for as long as the server answers.
    Status Drain() override
    {
        give_back_block();
        if (Status dead = alive())
            return dead;
        if (Status status = start())
            return status;
        // Starts playback of a sound shorter than the prebuffer; its answer
        // does not matter, the drain's does.
        if (pa_operation* trigger = pa_stream_trigger(m_stream.get(), nullptr, nullptr))
            pa_operation_unref(trigger);
        bool success = false;
        std::unique_ptr<pa_operation, OperationFree> drain(
            pa_stream_drain(m_stream.get(), record_success, &success));
        if (!drain)
            return failure();
        pa_usec_t const bound = kServerWait + 2 * m_buffered;
        pa_usec_t end = pa_rtclock_now() + bound;
        Status status = sleep_through_queue(drain.get(), end);
        while (status == STATUS_OK && pa_operation_get_state(drain.get()) == PA_OPERATION_RUNNING) {
            pa_usec_t const now = pa_rtclock_now();
            bool const finished = m_connection->WaitFor([&] {
                status = alive();
                return status != STATUS_OK || pa_operation_get_state(drain.get()) != PA_OPERATION_RUNNING;
            }, end > now ? end - now : 0);
            if (finished || status != STATUS_OK)
                break;
            if (Status dead = alive()) {
                status = dead; // the loop itself failed
                break;
            }
            end = paused_until(end, bound);
            if (pa_rtclock_now() >= end)
                status = STATUS_TIMED_OUT;
            else
                status = ask_timing(); // a suspended sink's server must still answer
        }
        // A drain left unfinished is cancelled, so that its callback can
        // never run into this frame.
        if (pa_operation_get_state(drain.get()) == PA_OPERATION_RUNNING)
            pa_operation_cancel(drain.get());
        else if (status == STATUS_OK && pa_operation_get_state(drain.get()) != PA_OPERATION_DONE)
            status = failure();
        if (status == STATUS_OK && !success) {
            // A server that refuses the drain of a stream it has just killed
            // (PipeWire's, when the sink goes) says so in the next message.
            m_connection->RunPending();
            status = failure();
        }
        return status;
    }

    // The player's thread. The stream's target length less what the server
    // has asked for since: what the server holds of the stream by its last
    // word. The sink's own latency after that is not counted, since asking
    // for it would wake the server and the player for a figure only a
    // progress line reads.
    int64_t HeldFrames() override
    {
        if (alive() != STATUS_OK)
            return -1;
        pa_buffer_attr const* attr = pa_stream_get_buffer_attr(m_stream.get());
        size_t const writable = pa_stream_writable_size(m_stream.get());
        if (!attr || writable == size_t(-1))
            return -1;
        return writable >= attr->tlength ? 0 : int64_t((attr->tlength - writable) / m_frame_size);
    }

    // Any thread.
    void Interrupt() override
    {
        m_interrupted.store(true);
        m_connection->Wake();
        eventfd_write(m_wakeup_fd, 1);
    }

    // The player's thread, after a stop. The flush drops what the server
    // holds for the stream, and the sink rewinds what it had already mixed
    // of it; the cork keeps the server from asking for more. The wait for
    // the answer only makes sure both have been done before the player goes.
    void Drop() override
    {
        give_back_block();
        if (m_connection->Alive() != STATUS_OK || pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return;
        if (pa_operation* flush = pa_stream_flush(m_stream.get(), nullptr, nullptr))
            pa_operation_unref(flush);
        m_connection->WaitForOperation(pa_stream_cork(m_stream.get(), 1, nullptr, nullptr), kDropWait, [this] {
            return m_connection->Alive() != STATUS_OK ? m_connection->Alive() : stream_alive();
        });
    }

private:
    // The player's thread, once `drain` is on its way. Sleeps until the
    // server should have played what the stream holds, or `end`, the
    // drain's bound. It asks once for the stream's timing, then sleeps
    // through what the sink has yet to take and what it holds of the stream
    // itself. Meanwhile the server goes on sending requests and notices,
    // once a render or once a quantum, and each would wake the thread for
    // nothing; so the thread listens to it at most once every kListenGap
    // and naps in between, which still hears of a stream killed or a
    // connection lost within that gap. A stop ends the sleep at once.
    Status sleep_through_queue(pa_operation* drain, pa_usec_t end)
    {
        if (Status status = ask_timing())
            return status;
        pa_timing_info const* timing = pa_stream_get_timing_info(m_stream.get());
        if (pa_operation_get_state(drain) != PA_OPERATION_RUNNING || !timing || timing->write_index_corrupt
            || timing->read_index_corrupt || timing->write_index < timing->read_index)
            return STATUS_OK;
        size_t const queued = size_t(timing->write_index - timing->read_index);
        pa_usec_t const left = pa_bytes_to_usec(queued, pa_stream_get_sample_spec(m_stream.get())) + timing->sink_usec;
        pa_usec_t const wake = std::min(end, pa_rtclock_now() + left);
        pa_usec_t listened = 0;
        for (pa_usec_t now = pa_rtclock_now(); now < wake; now = pa_rtclock_now()) {
            if (m_interrupted.load())
                return STATUS_INTERRUPTED;
            if (now < listened + kListenGap) {
                if (!nap(std::min(listened + kListenGap, wake)))
                    return STATUS_OK; // the drain's own wait goes on without the naps
                continue;
            }
            // Sleeps until the server says something, or the sleep is over.
            listened = now;
            m_connection->Run(wake - now);
            m_connection->RunPending();
            if (Status dead = alive())
                return dead;
            if (pa_operation_get_state(drain) != PA_OPERATION_RUNNING)
                return STATUS_OK;
        }
        return STATUS_OK;
    }

    // The player's thread. Sleeps until `until` or a stop, without running
    // the loop; false when it cannot sleep at all.
    bool nap(pa_usec_t until)
    {
        for (pa_usec_t now = pa_rtclock_now(); now < until && !m_interrupted.load(); now = pa_rtclock_now()) {
            pollfd event { m_wakeup_fd, POLLIN, 0 };
            timespec const pause { time_t((until - now) / PA_USEC_PER_SEC), long((until - now) % PA_USEC_PER_SEC) * 1000 };
            if (ppoll(&event, 1, &pause, nullptr) < 0 && errno != EINTR)
                return false;
        }
        return true;
    }

    // The player's thread. Asks the server for the stream's timing and
    // waits for the answer: a server that does not give it within
    // kServerWait has stopped answering.
    Status ask_timing()
    {
        return m_connection->WaitForOperation(pa_stream_update_timing_info(m_stream.get(), nullptr, nullptr),
                                              kServerWait, [this] { return alive(); });
    }

    // The player's thread. `deadline`, held off while the sink is
    // suspended: a bound of `grace` from now while the server says it is,
    // and from the server's last word on it (suspended or resumed) after
    // that. A suspended sink is paused, not stalled.
    pa_usec_t paused_until(pa_usec_t deadline, pa_usec_t grace) const
    {
        if (pa_stream_is_suspended(m_stream.get()) == 1)
            return std::max(deadline, pa_rtclock_now() + grace);
        if (m_suspension_noticed != 0)
            return std::max(deadline, m_suspension_noticed + grace);
        return deadline;
    }

    // The thread that runs the loop, when the server says that the sink was
    // suspended or resumed.
    static void note_suspension(pa_stream*, void* userdata)
    {
        static_cast<PulseStream*>(userdata)->m_suspension_noticed = pa_rtclock_now();
    }

    // The player's thread. Lets the server play what it holds: the uncork
    // travels behind everything written so far. A failure on the server's
    // side shows in the next wait, as the stream's or the connection's
    // state; an uncork libpulse could not even send would leave the stream
    // silent until the drain's bound, and is the stream's failure at once.
    Status start()
    {
        if (!m_corked)
            return STATUS_OK;
        m_corked = false;
        pa_operation* uncork = pa_stream_cork(m_stream.get(), 0, nullptr, nullptr);
        if (!uncork)
            return failure();
        pa_operation_unref(uncork);
        return STATUS_OK;
    }

    // The player's thread. Runs the loop until the server takes at least one
    // whole frame and sets `writable` to the whole frames it takes. A server
    // that says nothing for kQuietWait is asked for the stream's timing: one
    // that does not answer that within kServerWait times out, and so does
    // one that answers but takes nothing for kStallWait while it does not
    // say that the sink is suspended. A suspended sink waits for as long as
    // the server answers, and the stall limit starts again once it resumes.
    Status wait_for_room(size_t& writable)
    {
        pa_usec_t stall_end = pa_rtclock_now() + kStallWait;
        for (;;) {
            Status failure = STATUS_OK;
            bool woken = m_connection->WaitFor([&] {
                failure = alive();
                if (failure != STATUS_OK)
                    return true;
                writable = pa_stream_writable_size(m_stream.get());
                if (writable == size_t(-1)) {
                    failure = m_connection->LastError();
                    return true;
                }
                writable -= writable % m_frame_size;
                return writable > 0;
            }, kQuietWait);
            if (failure != STATUS_OK)
                return failure;
            if (woken)
                return STATUS_OK;
            stall_end = paused_until(stall_end, kStallWait);
            if (pa_rtclock_now() > stall_end)
                return STATUS_TIMED_OUT;
            if (Status answer = ask_timing())
                return answer;
        }
    }

    // The player's thread. A block from WriteBuffer that will not be
    // written goes back to libpulse's pool.
    void give_back_block()
    {
        if (!m_block)
            return;
        m_block = nullptr;
        pa_stream_cancel_write(m_stream.get());
    }

    // The thread that runs the loop. Whether the stream is still up.
    Status stream_alive() const
    {
        return pa_stream_get_state(m_stream.get()) == PA_STREAM_READY ? STATUS_OK : STATUS_DEVICE_FAILED;
    }

    // The player's thread. 0 while the connection and the stream are up and
    // the player has not been stopped.
    Status alive() const
    {
        if (m_interrupted.load())
            return STATUS_INTERRUPTED;
        if (Status dead = m_connection->Alive())
            return dead;
        return stream_alive();
    }

    // The player's thread. The status of a request that libpulse refused or
    // the server turned down.
    Status failure() const
    {
        Status dead = alive();
        return dead != STATUS_OK ? dead : m_connection->LastError();
    }

    RawAudioFormat m_format;
    size_t m_frame_size;
    pa_usec_t m_buffered = kTargetLength;
    std::shared_ptr<PulseConnection> m_connection;
    std::atomic<bool> m_interrupted { false };
    // Written by Interrupt, so that a sleep of the player's thread outside
    // the loop ends at a stop. Never read: a stopped stream sleeps no more.
    int m_wakeup_fd = -1;
    bool m_corked = true; // nothing plays until the first buffer is written
    pa_usec_t m_suspension_noticed = 0; // when the server last said the sink was suspended or resumed
    void* m_block = nullptr; // from WriteBuffer, not yet written
    StreamPtr m_stream;
};

// One sink, as the roster and the players hold it.
class PulseDevice final : public OutputDevice {
public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, std::string sink, AudioRange range)
        : m_connection(std::move(connection))
        , m_sink(std::move(sink))
        , m_range(range)
    {
    }

    // Main thread, from the sound player's constructor. The stream takes the
    // backend's connection, and needs no look-up of the sink: it connects to
    // the sink by name and checks where it landed.
    Status OpenStream(RawAudioFormat const& wanted, size_t max_buffer_bytes, char const* stream_name,
                      StreamDescription const& description, std::unique_ptr<OutputStream>& stream) override
    {
        stream.reset();
        RawAudioFormat format;
        pa_sample_spec spec;
        if (Status refused = resolve_format(wanted, m_range, format, spec))
            return refused;

        if (!m_connection->BeginStream())
            return -EBUSY;
        format.buffer_size =
            preferred_write_size(format, max_buffer_bytes, pa_context_get_tile_size(m_connection->Context(), &spec));
        std::unique_ptr<PulseStream> opened(new (std::nothrow) PulseStream(format, m_connection));
        if (!opened) {
            m_connection->EndStream();
            return STATUS_NO_MEMORY;
        }
        if (Status status = opened->Connect(stream_name ? stream_name : "sonvey", m_sink.c_str(), spec, description))
            return status;
        stream = std::move(opened);
        return STATUS_OK;
    }

    // Any thread. The server applies the stream's volume.
    bool AppliesVolume() const override { return true; }

private:
    std::shared_ptr<PulseConnection> m_connection;
    std::string const m_sink;
    AudioRange const m_range;
};

class PulseBackend final : public OutputBackend {
public:
    bool Live() const override { return true; }

    // Main thread. Makes the backend's connection. STATUS_NO_SERVER when
    // there is no server to ask; any other failure comes from a server that
    // is there.
    Status Open() override
    {
        if (m_connection)
            return STATUS_OK;
        auto made = std::make_shared<PulseConnection>();
        if (Status status = made->Connect())
            return status;
        m_connection = std::move(made);
        return STATUS_OK;
    }

    // Main thread. The server's sinks in the server's order.
    Status ListOutputs(std::vector<OutputEntry>& outputs) override
    {
        outputs.clear();
        if (!m_connection)
            return STATUS_NO_SERVER;
        if (m_connection->Streaming())
            return -EBUSY;
        if (Status dead = m_connection->Alive())
            return dead;
        SinkList list { {}, false };
        Status status = m_connection->WaitForOperation(
            pa_context_get_sink_info_list(m_connection->Context(), add_sink, &list), kServerWait,
            [this] { return m_connection->Alive(); });
        if (status == STATUS_OK && list.failed)
            status = m_connection->LastError();
        if (status == STATUS_OK)
            outputs = std::move(list.entries);
        return status;
    }

    // Main thread. The server converts rate, channels and sample format,
    // within what both libpulse and the server take.
    AudioRange Range(OutputEntry const&) const override
    {
        if (m_connection)
            return m_connection->Range();
        AudioRange range = PulseConnection::ClientRange();
        range.max_rate = std::min(range.max_rate, float(kOlderServersRate));
        return range;
    }

    // Main thread. The sink itself is checked when a stream opens.
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override
    {
        device.reset();
        if (!m_connection)
            return STATUS_NO_SERVER;
        // A connection that a stream holds is up as far as anyone here knows.
        if (!m_connection->Streaming()) {
            if (Status dead = m_connection->Alive())
                return dead;
        }
        device = std::make_shared<PulseDevice>(m_connection, output.key, Range(output));
        return STATUS_OK;
    }

private:
    std::shared_ptr<PulseConnection> m_connection;
};

} // namespace

std::unique_ptr<OutputBackend> make_pulse_backend() { return std::make_unique<PulseBackend>(); }
