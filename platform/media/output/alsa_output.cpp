// The ALSA output backend: every playback PCM of the user's ALSA
// configuration, opened in this process when the roster instantiates it.
// alsa-lib's types stay inside this file and alsa_config.cpp, its checks of
// the user's configuration, which are built into the ALSA module
// (alsa_module.h) and reached through alsa_module.cpp.
#include "alsa_config.h"
#include "alsa_module.h"
#include "../channel_layout.h"
#include "output_backend.h"
#include "../sample_formats.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Our name check for card PCMs, defined below the backend.
uint32_t alsa_output_kinds(char const* pcm_name);

namespace {

// A card's clock ids start here, well away from the roster's node ids.
constexpr int32_t FIRST_CLOCK_ID = 1000;
// The buffer we aim for: half a second in four periods, as aplay takes. A
// card interrupts once a period and the player wakes once a period, so this
// is a few wake-ups a second instead of a hundred; a stop drops the queue
// instead of draining it, so the length costs nothing when a sound is cut
// short, and the end of a file drains it as it would a short one.
constexpr unsigned BUFFER_US = 500000;
constexpr unsigned PERIODS = 4;
// How long a device may stand still before a write or a drain gives up.
constexpr bigtime_t STALL_LIMIT_US = 2000000;
// A device that has not played a frame since it was prepared may still be
// waking: a sound server's idle sink can sleep for 2 s before it looks at a
// new stream. Until the first frame is played, a longer wait is allowed.
constexpr bigtime_t WAKE_LIMIT_US = 5000000;
// How long one wait for room in the buffer lasts before the stall check;
// longer than a period, so that a wait normally ends because there is room.
constexpr int WAIT_SLICE_MS = 500;
// The longest and the shortest nap of a drain between two looks at the PCM.
constexpr int DRAIN_NAP_MAX_MS = 100;
constexpr int DRAIN_NAP_MIN_MS = 5;
// The name under which the plug layer over a PCM is defined for opening.
constexpr char const PLUG_LAYER_NAME[] = "sonvey_plug_layer";

// alsa-lib prints its errors to standard error unless it is given a handler;
// every failure reaches the caller as a Status, so its text is dropped here.
void quiet_alsa_errors(char const*, int, char const*, int, char const*, ...) { }

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HintsFreer {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

struct HintString {
    void operator()(char* text) const { free(text); }
};
using HintText = std::unique_ptr<char, HintString>;

struct HwParamsFreer {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsFreer {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};

bool starts_with(char const* text, char const* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool recoverable(long err)
{
    return err == -EPIPE || err == -ESTRPIPE || err == -EINTR;
}

// alsa-lib's name for each row of SAMPLE_FORMATS, little- and big-endian.
constexpr snd_pcm_format_t ALSA_FORMATS[][2] = {
    { SND_PCM_FORMAT_U8, SND_PCM_FORMAT_U8 },
    { SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_BE },
    { SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S32_BE },
    { SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE },
};

// ALSA's position for each speaker bit, lowest first.
constexpr unsigned ALSA_POSITIONS[SPEAKER_COUNT] = {
    SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR, SND_CHMAP_FLC,
    SND_CHMAP_FRC, SND_CHMAP_RC, SND_CHMAP_SL, SND_CHMAP_SR, SND_CHMAP_TC, SND_CHMAP_TFL, SND_CHMAP_TFC,
    SND_CHMAP_TFR, SND_CHMAP_TRL, SND_CHMAP_TRC, SND_CHMAP_TRR,
};

// The speaker of an ALSA position; 0 for one that has none. ALSA's mono is
// the centre, where a lone channel of a file is.
uint32_t alsa_speaker(unsigned position)
{
    position &= SND_CHMAP_POSITION_MASK;
    if (position == SND_CHMAP_MONO)
        return SPEAKER_FRONT_CENTER;
    for (unsigned bit = 0; bit < SPEAKER_COUNT; ++bit) {
        if (ALSA_POSITIONS[bit] == position)
            return uint32_t(1) << bit;
    }
    return 0;
}

// The order a PCM that reports no map of its own is written in: what ALSA's
// surround PCMs and speaker-test take (the back pair before the centre).
constexpr uint32_t ALSA_ORDER[] = {
    SPEAKER_FRONT_LEFT, SPEAKER_FRONT_RIGHT, SPEAKER_BACK_LEFT, SPEAKER_BACK_RIGHT,
    SPEAKER_FRONT_CENTER, SPEAKER_LOW_FREQUENCY, SPEAKER_SIDE_LEFT, SPEAKER_SIDE_RIGHT,
};

struct ChmapsFreer {
    void operator()(snd_pcm_chmap_query_t** maps) const { snd_pcm_free_chmaps(maps); }
};

// Whether the map `to` (speakers) has a place for every speaker of `from`.
bool holds_speakers(uint32_t const* from, uint32_t const* to, uint32_t channels)
{
    uint32_t have = 0;
    uint32_t want = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        have |= to[c];
        want |= from[c];
    }
    return (want & ~have) == 0;
}

// The thread that opens the stream, once the hardware parameters are set.
// The order the PCM takes `format`'s channels in: a map the PCM offers for
// the channel count that has every speaker of the file (one that may be
// changed is set first), else the map it has now, else, for a PCM that
// knows no maps, ALSA's own order.
ChannelOrder pcm_channel_order(snd_pcm_t* pcm, RawAudioFormat const& format)
{
    uint32_t const channels = format.channel_count;
    uint32_t from[AUDIO_RANGE.max_channels] = {};
    uint32_t to[AUDIO_RANGE.max_channels] = {};
    if (channels > AUDIO_RANGE.max_channels || (format.channel_mask & SPEAKER_ALL) == 0)
        return ChannelOrder(); // nothing is known of where the channels go
    channel_speakers(format.channel_mask, channels, from);
    auto speakers_of = [&](snd_pcm_chmap_t const& map) {
        for (uint32_t c = 0; c < channels; ++c)
            to[c] = alsa_speaker(map.pos[c]);
    };

    std::unique_ptr<snd_pcm_chmap_query_t*, ChmapsFreer> maps(snd_pcm_query_chmaps(pcm));
    if (maps) {
        for (snd_pcm_chmap_query_t** query = maps.get(); *query; ++query) {
            snd_pcm_chmap_t const& map = (*query)->map;
            if (map.channels != channels)
                continue;
            speakers_of(map);
            if (!holds_speakers(from, to, channels))
                continue;
            if ((*query)->type == SND_CHMAP_TYPE_FIXED || snd_pcm_set_chmap(pcm, &map) >= 0)
                return channel_order(from, to, channels);
        }
        if (snd_pcm_chmap_t* current = snd_pcm_get_chmap(pcm)) {
            bool const usable = current->channels == channels;
            if (usable)
                speakers_of(*current);
            free(current);
            if (usable)
                return channel_order(from, to, channels);
        }
    }
    for (uint32_t c = 0; c < channels; ++c)
        to[c] = c < sizeof ALSA_ORDER / sizeof ALSA_ORDER[0] ? ALSA_ORDER[c] : 0;
    return channel_order(from, to, channels);
}

std::atomic<int32_t> nextClockId { FIRST_CLOCK_ID };

// Releases a counted time source when the holder goes.
struct ClockReleaser {
    void operator()(TimeSource* clock) const { clock->ReleaseRef(); }
};

class AlsaDevice;

// A stream over the device's PCM. The PCM stays non-blocking, so every wait
// is one the stream bounds itself, and every wait also watches an eventfd
// through which Interrupt cuts it short.
class AlsaStream final : public OutputStream {
public:
    // The thread that opens the stream.
    AlsaStream(std::shared_ptr<AlsaDevice> device, RawAudioFormat const& format, ChannelOrder const& order);
    ~AlsaStream() override;

    // Any thread; the format does not change once the stream is open.
    RawAudioFormat const& Format() const override { return m_format; }
    Status Write(void const* data, size_t bytes) override;
    Status Drain() override;
    void Interrupt() override;
    void Drop() override;
    int64_t HeldFrames() override;

    // The thread that opens the stream: 0 when the stream can be woken
    // from another thread, else why not.
    Status OpenStatus() const { return m_wake_fd >= 0 ? STATUS_OK : m_open_status; }

private:
    Status write_frames(uint8_t const* data, snd_pcm_uframes_t frames);
    bool interrupted() const { return m_interrupted.load(std::memory_order_acquire); }
    Status wait_for_room(bigtime_t& last_progress);
    void nap(int ms);
    Status recover(long err);
    void note_progress();
    void restart_run();
    bigtime_t stall_limit() const { return m_moved ? STALL_LIMIT_US : WAKE_LIMIT_US; }

    std::shared_ptr<AlsaDevice> m_device;
    snd_pcm_t* m_pcm; // the device's; it outlives the stream
    RawAudioFormat m_format;
    size_t m_frame_bytes;
    unsigned m_rate;
    // Frames written since the PCM was last prepared.
    uint64_t m_run_frames = 0;
    // Whether the device has played a frame since the PCM was prepared.
    bool m_moved = false;
    // Set by Interrupt on any thread; the eventfd wakes a wait that is
    // under way, the flag turns away every later one.
    std::atomic<bool> m_interrupted { false };
    int m_wake_fd;
    Status m_open_status = STATUS_DEVICE_FAILED; // why there is no m_wake_fd
    // The PCM's poll descriptors and the eventfd after them.
    std::vector<pollfd> m_fds;
    // From the order of the player's buffers to the PCM's, and room for one
    // write in the PCM's order; empty when no channel moves.
    ChannelOrder m_order;
    std::vector<uint8_t> m_reordered;
};

// A PCM opened for playback in this process, shared by the roster and the
// sound players; the last reference closes it.
class AlsaDevice final : public OutputDevice, public std::enable_shared_from_this<AlsaDevice> {
public:
    // Main thread. A card's PCM gets a clock of its own, which the program
    // reads only to schedule the node's start, before any stream runs: it
    // keeps real time, as the system's does, under an id of its own.
    AlsaDevice(PcmHandle pcm, std::string name, bool card) : m_pcm(std::move(pcm)), m_name(std::move(name))
    {
        if (card)
            m_clock.reset(make_system_time_source(nextClockId.fetch_add(1)));
    }

    // Main thread, from the sound player's constructor.
    // A PCM has no volume of its own: the player scales the samples.
    Status OpenStream(RawAudioFormat const& format, size_t max_buffer_bytes, char const* stream_name,
                      StreamDescription const& description, std::unique_ptr<OutputStream>& stream) override;

    // Any thread.
    TimeSource* OwnTimeSource() override
    {
        if (!m_clock)
            return nullptr;
        m_clock->AcquireRef();
        return m_clock.get();
    }

    snd_pcm_t* Pcm() const { return m_pcm.get(); }

    // Main thread, from the stream's destructor: the PCM is free for the
    // next stream.
    void StreamClosed() { m_streaming.store(false); }

private:
    Status configure(RawAudioFormat const& format, snd_pcm_uframes_t& period, bool& refused, ChannelOrder& order);
    Status open_plug_layer();

    PcmHandle m_pcm;
    std::string m_name;   // the PCM's name in the configuration
    bool m_plug = false;  // m_pcm is the plug layer over that PCM
    std::unique_ptr<TimeSource, ClockReleaser> m_clock;
    // A PCM carries one set of hardware parameters, so one stream at a time.
    std::atomic<bool> m_streaming { false };
};

// Main thread, from the sound player's constructor.
Status AlsaDevice::OpenStream(RawAudioFormat const& requested, size_t max_buffer_bytes, char const*,
                              StreamDescription const&, std::unique_ptr<OutputStream>& stream)
{
    RawAudioFormat format = requested;
    if (format.byte_order == 0)
        format.byte_order = AUDIO_HOST_ENDIAN;
    size_t frame = audio_frame_size(format);
    if (frame == 0 || format.frame_rate == 0)
        return STATUS_BAD_FORMAT;
    if (Status refused = check_output_format(format, ALSA_RANGE))
        return refused;
    if (max_buffer_bytes < frame)
        return STATUS_BAD_VALUE;
    format.frame_rate = std::round(format.frame_rate);

    bool expected = false;
    if (!m_streaming.compare_exchange_strong(expected, true))
        return -EBUSY;
    snd_pcm_uframes_t period = 0;
    bool refused = false;
    ChannelOrder order;
    Status status = configure(format, period, refused, order);
    if (status != STATUS_OK && refused && !m_plug) {
        // The PCM does not take the format as it is (most cards take no
        // float and not every rate): the plug layer over it converts.
        status = open_plug_layer();
        if (status == STATUS_OK)
            status = configure(format, period, refused, order);
    }
    if (status != STATUS_OK) {
        m_streaming.store(false);
        return status;
    }
    size_t bytes = std::min<size_t>(period * frame, max_buffer_bytes / frame * frame);
    format.buffer_size = bytes;
    auto made = std::make_unique<AlsaStream>(shared_from_this(), format, order);
    if (Status const failed = made->OpenStatus())
        return failed; // the stream frees the PCM as it goes
    stream = std::move(made);
    return STATUS_OK;
}

// The thread that opens the stream. Puts the plug layer over the device's PCM
// in the place of the PCM itself, for good: a plug layer passes a format the
// PCM takes through untouched, so later streams lose nothing by it. The PCM
// is closed first, as a card can be opened only once; if the plug layer
// cannot be opened, the PCM is opened again as it was.
Status AlsaDevice::open_plug_layer()
{
    AlsaConfigTree local;
    Status status = make_plug_layer_config(PLUG_LAYER_NAME, m_name.c_str(), local);
    if (status != STATUS_OK)
        return status;

    m_pcm.reset();
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open_lconf(&raw, PLUG_LAYER_NAME, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, local.get());
    if (err >= 0) {
        m_pcm.reset(raw);
        m_plug = true;
        return STATUS_OK;
    }
    if (snd_pcm_open(&raw, m_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0)
        m_pcm.reset(raw);
    return status_from_errno(err);
}

// The thread that opens the stream. Sets the PCM's hardware and software
// parameters for `format`; `period` receives the period the PCM settled on,
// in frames, and `order` the order the PCM takes the channels in. `refused`
// says whether the PCM cannot take the format as it is.
Status AlsaDevice::configure(RawAudioFormat const& format, snd_pcm_uframes_t& period, bool& refused,
                             ChannelOrder& order)
{
    refused = false;
    if (!m_pcm)
        return STATUS_DEVICE_FAILED; // the plug layer failed and the PCM could not be had back
    snd_pcm_t* pcm = m_pcm.get();
    snd_pcm_hw_params_t* raw_hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&raw_hw);
    if (err < 0)
        return STATUS_NO_MEMORY;
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> hw(raw_hw);
    err = snd_pcm_hw_params_any(pcm, hw.get());
    if (err < 0)
        return status_from_errno(err);
    // The plug layer's resampler lets a rate the card lacks still play.
    snd_pcm_hw_params_set_rate_resample(pcm, hw.get(), 1);
    // Exact values, not near ones: a PCM that lacks one refuses it and the
    // plug layer converts, where a near rate would play at the wrong speed.
    snd_pcm_format_t sample = sample_format_column(ALSA_FORMATS, format.format, format.byte_order, SND_PCM_FORMAT_UNKNOWN);
    if (snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw.get(), sample) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw.get(), format.channel_count) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw.get(), unsigned(format.frame_rate), 0) < 0) {
        refused = true;
        return STATUS_BAD_FORMAT;
    }
    // Near values are fine; a device that cannot come near keeps its own
    // choice rather than failing the stream.
    unsigned buffer_us = BUFFER_US;
    unsigned periods = PERIODS;
    int dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, &dir);
    dir = 0;
    snd_pcm_hw_params_set_periods_near(pcm, hw.get(), &periods, &dir);
    err = snd_pcm_hw_params(pcm, hw.get());
    if (err < 0) {
        // Every value was in the PCM's ranges, but not all together.
        refused = err == -EINVAL;
        return err == -EINVAL ? STATUS_BAD_FORMAT : status_from_errno(err);
    }

    snd_pcm_uframes_t buffer = 0;
    err = snd_pcm_get_params(pcm, &buffer, &period);
    if (err < 0)
        return status_from_errno(err);
    if (period == 0 || period > buffer)
        period = buffer;
    if (period == 0)
        return STATUS_BAD_FORMAT;
    // A map is set between the hardware parameters and the prepare.
    order = pcm_channel_order(pcm, format);

    snd_pcm_sw_params_t* raw_sw = nullptr;
    err = snd_pcm_sw_params_malloc(&raw_sw);
    if (err < 0)
        return STATUS_NO_MEMORY;
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsFreer> sw(raw_sw);
    err = snd_pcm_sw_params_current(pcm, sw.get());
    // Playback starts once a period is queued, so a short sound starts too;
    // the drain starts whatever is shorter than that. Never on less than a
    // share of the buffer, though: a device that kept its own period count
    // may have a period of a few frames, which the PCM would play out before
    // the next write comes, and a gap would follow.
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), std::max(period, buffer / PERIODS));
    if (err >= 0)
        err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period);
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, sw.get());
    if (err < 0)
        return status_from_errno(err);
    err = snd_pcm_prepare(pcm);
    return err < 0 ? status_from_errno(err) : STATUS_OK;
}

AlsaStream::AlsaStream(std::shared_ptr<AlsaDevice> device, RawAudioFormat const& format, ChannelOrder const& order)
    : m_device(std::move(device))
    , m_pcm(m_device->Pcm())
    , m_format(format)
    , m_frame_bytes(audio_frame_size(format))
    , m_rate(unsigned(format.frame_rate))
    , m_wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_order(order)
{
    if (m_wake_fd < 0)
        m_open_status = status_from_errno(-errno);
    if (!m_order.identity)
        m_reordered.resize(std::max(format.buffer_size / m_frame_bytes, size_t(1)) * m_frame_bytes);
    int count = snd_pcm_poll_descriptors_count(m_pcm);
    if (count > 0) {
        m_fds.resize(size_t(count) + 1);
        count = snd_pcm_poll_descriptors(m_pcm, m_fds.data(), unsigned(count));
    }
    if (count <= 0 && m_wake_fd >= 0) {
        close(m_wake_fd);
        m_wake_fd = -1;
    }
    if (m_wake_fd < 0)
        return;
    m_fds.resize(size_t(count) + 1);
    m_fds.back() = pollfd { m_wake_fd, POLLIN, 0 };
}

// Main thread, once the sound player's thread has been joined, or after a
// failed open. Stops at once; what is queued is dropped.
AlsaStream::~AlsaStream()
{
    snd_pcm_drop(m_pcm);
    note_progress();
    if (m_wake_fd >= 0)
        close(m_wake_fd);
    m_device->StreamClosed();
}

// Any thread. Never blocks: a write to an eventfd only adds to its count.
void AlsaStream::Interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t ignored = write(m_wake_fd, &one, sizeof one);
    (void)ignored; // the count is only ever a wake-up; a full one wakes as well
}

// The sound player's thread, after a stop: the queue goes, at once.
void AlsaStream::Drop()
{
    snd_pcm_drop(m_pcm);
    note_progress();
}

// The sound player's thread. Sleeps for `ms`, or less when interrupted.
void AlsaStream::nap(int ms)
{
    pollfd wake { m_wake_fd, POLLIN, 0 };
    if (!interrupted())
        poll(&wake, 1, ms);
}

// The sound player's thread. Notes whether the device has played a frame
// since the PCM was prepared, which sets how long a stall may last.
void AlsaStream::note_progress()
{
    snd_pcm_state_t state = snd_pcm_state(m_pcm);
    if (state == SND_PCM_STATE_PREPARED)
        return; // frames are queued, but the device has not started
    bool moving = state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING;
    snd_pcm_sframes_t delay = 0;
    if (moving && snd_pcm_delay(m_pcm, &delay) < 0)
        moving = false;
    if (!moving) {
        restart_run();
        return;
    }
    int64_t played = std::max<int64_t>(int64_t(m_run_frames) - std::max<snd_pcm_sframes_t>(delay, 0), 0);
    if (played > 0)
        m_moved = true;
}

// The sound player's thread. The PCM was prepared afresh: nothing of what
// it plays from now on has been counted.
void AlsaStream::restart_run()
{
    m_run_frames = 0;
    m_moved = false;
}

// The sound player's thread. Brings the PCM through an underrun or a
// suspend; anything else ends the stream.
Status AlsaStream::recover(long err)
{
    if (!recoverable(err))
        return status_from_errno(int(err));
    if (err == -ESTRPIPE) {
        // snd_pcm_recover waits for the resume without a bound, so the
        // resume is tried here for a bounded time before a fresh prepare.
        bigtime_t deadline = system_time() + STALL_LIMIT_US;
        int resumed;
        while ((resumed = snd_pcm_resume(m_pcm)) == -EAGAIN && system_time() < deadline && !interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (resumed < 0)
            resumed = snd_pcm_prepare(m_pcm);
        restart_run();
        return resumed < 0 ? status_from_errno(resumed) : STATUS_OK;
    }
    int result = snd_pcm_recover(m_pcm, int(err), 1);
    if (err == -EPIPE)
        restart_run();
    return result < 0 ? status_from_errno(result) : STATUS_OK;
}

// The sound player's thread. Waits for room in the buffer, or for Interrupt;
// fails when the device has not taken a frame for too long.
Status AlsaStream::wait_for_room(bigtime_t& last_progress)
{
    if (system_time() - last_progress > stall_limit())
        return STATUS_TIMED_OUT;
    if (interrupted())
        return STATUS_INTERRUPTED;
    int ready = poll(m_fds.data(), nfds_t(m_fds.size()), WAIT_SLICE_MS);
    if (interrupted())
        return STATUS_INTERRUPTED;
    if (ready < 0)
        return errno == EINTR ? STATUS_OK : status_from_errno(-errno);
    if (ready == 0)
        return STATUS_OK;
    // Plugins translate what their descriptors say (and some reset them
    // here); an error state shows in the next write.
    unsigned short revents = 0;
    int err = snd_pcm_poll_descriptors_revents(m_pcm, m_fds.data(), unsigned(m_fds.size() - 1), &revents);
    if (err < 0)
        return recover(err);
    if (revents & POLLNVAL)
        return -ENODEV;
    return STATUS_OK;
}

// The sound player's thread.
Status AlsaStream::Write(void const* data, size_t bytes)
{
    if (bytes % m_frame_bytes != 0)
        return STATUS_BAD_VALUE;
    if (interrupted())
        return STATUS_INTERRUPTED;
    // A drain leaves the PCM set up but stopped; it must be prepared again
    // before it takes more frames.
    snd_pcm_state_t state = snd_pcm_state(m_pcm);
    if (state == SND_PCM_STATE_SETUP) {
        int err = snd_pcm_prepare(m_pcm);
        if (err < 0)
            return status_from_errno(err);
    } else if (state == SND_PCM_STATE_DISCONNECTED) {
        return -ENODEV;
    }
    auto const* next = static_cast<uint8_t const*>(data);
    snd_pcm_uframes_t left = bytes / m_frame_bytes;
    if (m_order.identity)
        return write_frames(next, left);
    // Through the stream's own buffer, a piece at a time, in the PCM's order.
    snd_pcm_uframes_t const room = m_reordered.size() / m_frame_bytes;
    while (left > 0) {
        snd_pcm_uframes_t const frames = std::min(left, room);
        reorder_channels(m_order, next, m_reordered.data(), frames, m_format.channel_count,
                         audio_sample_size(m_format.format));
        if (Status status = write_frames(m_reordered.data(), frames))
            return status;
        next += frames * m_frame_bytes;
        left -= frames;
    }
    return STATUS_OK;
}

// The sound player's thread. Writes `left` frames of `next` to the PCM,
// waiting for room as it must.
Status AlsaStream::write_frames(uint8_t const* next, snd_pcm_uframes_t left)
{
    bigtime_t last_progress = system_time();
    while (left > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, next, left);
        if (written > 0) {
            next += size_t(written) * m_frame_bytes;
            left -= snd_pcm_uframes_t(written);
            m_run_frames += uint64_t(written);
            last_progress = system_time();
            note_progress();
            continue;
        }
        Status status = written == -EAGAIN || written == 0 ? wait_for_room(last_progress) : recover(written);
        if (status != STATUS_OK)
            return status;
    }
    return STATUS_OK;
}

// The sound player's thread. What the PCM still holds of what was written,
// and the card's own delay after it.
int64_t AlsaStream::HeldFrames()
{
    snd_pcm_state_t const state = snd_pcm_state(m_pcm);
    if (state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_DRAINING)
        return -1;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(m_pcm, &delay) < 0)
        return -1;
    return std::max<int64_t>(delay, 0);
}

// The sound player's thread. The PCM stays non-blocking, so the drain is
// polled until the PCM stops, for at most the queued audio plus the stall
// limit (the wake limit if it has not started playing); a PCM that does not
// finish by then is stopped. The naps between two looks are half of what is
// left to play, so that a long buffer drains with a few wake-ups. An
// Interrupt leaves the queue to Drop.
Status AlsaStream::Drain()
{
    if (interrupted())
        return STATUS_INTERRUPTED;
    snd_pcm_sframes_t queued = 0;
    if (snd_pcm_delay(m_pcm, &queued) < 0 || queued < 0)
        queued = 0;
    bigtime_t deadline = system_time() + bigtime_t(queued) * 1000000 / m_rate + stall_limit();
    Status result = STATUS_OK;
    for (;;) {
        if (interrupted())
            return STATUS_INTERRUPTED;
        snd_pcm_state_t state = snd_pcm_state(m_pcm);
        if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN)
            break; // nothing is left to play
        if (state == SND_PCM_STATE_DISCONNECTED) {
            result = -ENODEV;
            break;
        }
        int err = snd_pcm_drain(m_pcm);
        if (err == 0 || err == -EPIPE)
            break; // the last frame has been played
        if (err != -EAGAIN && !recoverable(err)) {
            result = status_from_errno(err);
            break;
        }
        note_progress();
        if (system_time() >= deadline) {
            result = STATUS_TIMED_OUT;
            break;
        }
        snd_pcm_sframes_t left = 0;
        if (snd_pcm_delay(m_pcm, &left) < 0 || left < 0)
            left = 0;
        long half_ms = long(left * 500 / snd_pcm_sframes_t(m_rate));
        nap(int(std::clamp<long>(half_ms, DRAIN_NAP_MIN_MS, DRAIN_NAP_MAX_MS)));
    }
    // Whatever the end, the PCM is left stopped and set up for the next write.
    snd_pcm_drop(m_pcm);
    note_progress();
    return result;
}

class AlsaBackend final : public OutputBackend {
public:
    // Any thread.
    bool Live() const override { return false; }
    Status Open() override;
    Status ListOutputs(std::vector<OutputEntry>& outputs) override;
    // What the PCMs accept is the stand-in's to say (alsa_module.cpp).
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override;
};

// Main thread.
Status AlsaBackend::Open()
{
    int err = snd_config_update();
    if (err < 0)
        return status_from_errno(err);
    return check_alsa_config_path();
}

// Main thread. The playback PCMs in the order `aplay -L` shows them.
Status AlsaBackend::ListOutputs(std::vector<OutputEntry>& outputs)
{
    void** raw = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &raw);
    if (err < 0)
        return status_from_errno(err);
    std::unique_ptr<void*, HintsFreer> hints(raw);
    for (void** hint = raw; *hint; ++hint) {
        HintText name(snd_device_name_get_hint(*hint, "NAME"));
        HintText ioid(snd_device_name_get_hint(*hint, "IOID"));
        // No direction means both; only capture-only PCMs are left out.
        if (!name || (ioid && strcmp(ioid.get(), "Output") != 0))
            continue;
        OutputEntry entry;
        entry.name = name.get();
        entry.key = name.get();
        entry.kinds = alsa_output_kinds(name.get());
        outputs.push_back(std::move(entry));
    }
    return STATUS_OK;
}

// Main thread. Opening without blocking makes a PCM that someone else holds
// answer at once; the PCM stays non-blocking for good.
Status AlsaBackend::OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device)
{
    snd_pcm_t* raw = nullptr;
    std::string const& name = output.key.empty() ? output.name : output.key;
    int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return status_from_errno(err);
    PcmHandle pcm(raw);
    Status status = check_alsa_pcm(name.c_str());
    if (status != STATUS_OK)
        return status;
    device = std::make_shared<AlsaDevice>(std::move(pcm), name, (output.kinds & KIND_TIME_SOURCE) != 0);
    return STATUS_OK;
}

} // namespace

// What an ALSA PCM of this name is: every PCM takes buffers; one that names a
// sound card is a physical output with the card's clock. The tests reach it
// by name, because no card is at hand where they run.
uint32_t alsa_output_kinds(char const* pcm_name)
{
    bool card = strstr(pcm_name, "CARD=") != nullptr || starts_with(pcm_name, "hw:") ||
        starts_with(pcm_name, "plughw:") || strcmp(pcm_name, "hw") == 0 || strcmp(pcm_name, "plughw") == 0;
    return KIND_BUFFER_CONSUMER | (card ? KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE : 0);
}

namespace {

// The module's one way in. alsa-lib prints to standard error from its first
// call on, so it is silenced before the backend can make any.
std::unique_ptr<OutputBackend> make_module_backend()
{
    snd_lib_error_set_handler(quiet_alsa_errors);
    return std::unique_ptr<OutputBackend>(new (std::nothrow) AlsaBackend);
}

} // namespace

extern "C" __attribute__((visibility("default"))) ModuleHandshake const* SONVEY_ALSA_MODULE_ENTRY()
{
    static AlsaModule const module { ALSA_MODULE_HANDSHAKE, make_module_backend };
    return &module.handshake;
}
