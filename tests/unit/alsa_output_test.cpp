// The ALSA backend against private ALSA configurations: `type file` PCMs
// over `null` capture exactly what was played, and `aplay -L` run with the
// same configuration says what the list must be.
#include "platform/media/output/output_backend.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// The pulse plugin runs libpulse, which is not built with TSan: the atomics
// with which it hands its mutexes to its mainloop thread are invisible, and
// the first lock there looks like a race with the allocation. Only that one
// frame is let through, as in the end-to-end harness.
extern "C" char const* __tsan_default_suppressions()
{
    return "race:pa_mutex_lock\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// alsa-lib 1.2.8's null PCM keeps the channel maps of its configuration
// (`chmap [ ... ]`) and never frees them when it is closed: one list per
// open, inside the library. The channel-order test uses it as a PCM that
// reports a map. alsa-lib is built without frame pointers, so only the slow
// unwinder finds the plugin the leak comes from.
extern "C" char const* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:_snd_pcm_null_open\n";
}
#endif

// The backend's name check for card PCMs; there is no sound card where the
// tests run, so the check is tested on its own.
uint32_t alsa_output_kinds(char const* pcm_name);

namespace {

class AlsaOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sonvey-alsa-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_backend = make_alsa_backend();
        ASSERT_TRUE(m_backend);
    }

    void TearDown() override
    {
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Points ALSA at a configuration holding `text` and opens the backend.
    Status UseConfig(std::string const& text)
    {
        std::string path = m_dir + "/asound.conf";
        std::ofstream(path) << text;
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        snd_config_update_free_global();
        return m_backend->Open();
    }

    // A `type file` PCM named `name` that writes raw frames to `file`.
    std::string FilePcm(std::string const& name, std::string const& file, bool hint = true) const
    {
        std::string text = "pcm." + name + " { type file slave.pcm { type null } file \"" + file +
            "\" format \"raw\"";
        if (hint)
            text += " hint { show on description \"" + name + " capture\" }";
        return text + " }\n";
    }

    std::string Capture(std::string const& name) const { return m_dir + "/" + name + ".raw"; }

    std::vector<std::string> AplayNames() const
    {
        std::vector<std::string> names;
        FILE* pipe = popen("aplay -L 2>/dev/null", "r");
        if (!pipe)
            return names;
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            if (line[0] == ' ' || line[0] == '\t' || line[0] == '\n')
                continue; // descriptions are indented
            std::string name(line);
            name.erase(name.find_last_not_of("\r\n") + 1);
            names.push_back(name);
        }
        pclose(pipe);
        return names;
    }

    std::string m_dir;
    std::unique_ptr<OutputBackend> m_backend;
};

OutputEntry entry_for(std::string const& pcm, uint32_t kinds = KIND_BUFFER_CONSUMER)
{
    OutputEntry entry;
    entry.name = entry.key = pcm;
    entry.kinds = kinds;
    return entry;
}

RawAudioFormat format_of(uint32_t code, uint32_t channels, float rate, uint32_t order = AUDIO_HOST_ENDIAN)
{
    RawAudioFormat format;
    format.format = code;
    format.channel_count = channels;
    format.frame_rate = rate;
    format.byte_order = order;
    return format;
}

std::vector<uint8_t> pattern_bytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = uint8_t(state >> 16);
    }
    return bytes;
}

std::vector<uint8_t> read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `data` in the stream's preferred write size, as the sound player does.
Status write_all(OutputStream& stream, std::vector<uint8_t> const& data)
{
    size_t const chunk = stream.Format().buffer_size;
    for (size_t offset = 0; offset < data.size(); offset += chunk) {
        Status status = stream.Write(data.data() + offset, std::min(chunk, data.size() - offset));
        if (status != STATUS_OK)
            return status;
    }
    return STATUS_OK;
}

TEST_F(AlsaOutput, ListsThePlaybackPcmsThatAplayLists)
{
    std::string const own = FilePcm("cap1", Capture("cap1")) + FilePcm("second", Capture("second")) +
        FilePcm("unlisted", Capture("unlisted"), false) + FilePcm("third", Capture("third"));
    struct Case {
        char const* label;
        std::string config;
    } const cases[] = {
        { "own PCMs only", own },
        { "the system's PCMs too", "</usr/share/alsa/alsa.conf>\n" + own },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(UseConfig(c.config), STATUS_OK);
        std::vector<OutputEntry> outputs;
        ASSERT_EQ(m_backend->ListOutputs(outputs), STATUS_OK);
        std::vector<std::string> names;
        for (OutputEntry const& entry : outputs) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.key, entry.name);
            EXPECT_TRUE(entry.alias.empty());
            // No card here: every PCM is a plugin, which is neither a
            // physical output nor a clock.
            EXPECT_EQ(entry.kinds, uint32_t(KIND_BUFFER_CONSUMER)) << entry.name;
        }
        EXPECT_EQ(names, AplayNames());
        EXPECT_GE(names.size(), 3u);
    }
}

TEST(AlsaOutputKinds, CardPcmsAreClocksAndPhysicalOutputs)
{
    uint32_t const card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
    uint32_t const plugin = KIND_BUFFER_CONSUMER;
    struct Case {
        char const* name;
        uint32_t kinds;
    } const cases[] = {
        { "hw:CARD=PCH,DEV=0", card }, { "plughw:CARD=PCH,DEV=0", card }, { "front:CARD=PCH,DEV=0", card },
        { "sysdefault:CARD=PCH", card }, { "hw:0,0", card }, { "plughw:1", card },
        { "null", plugin }, { "default", plugin }, { "pulse", plugin }, { "cap1", plugin },
        { "hwmix", plugin }, { "plughwx", plugin },
    };
    for (Case const& c : cases)
        EXPECT_EQ(alsa_output_kinds(c.name), c.kinds) << c.name;
}

TEST_F(AlsaOutput, AcceptsEveryFormatInRange)
{
    struct Case {
        char const* label;
        RawAudioFormat format;
        bool accepted;
    } const cases[] = {
        { "all wildcards", RawAudioFormat {}, true },
        { "8-bit mono 8 kHz", format_of(AUDIO_UCHAR, 1, 8000), true },
        { "float 64 channels 768 kHz", format_of(AUDIO_FLOAT, 64, 768000), true },
        { "32-bit big-endian", format_of(AUDIO_INT, 2, 48000, AUDIO_BIG_ENDIAN), true },
        { "rate below 1000", format_of(AUDIO_SHORT, 2, 999), false },
        { "rate above 768000", format_of(AUDIO_SHORT, 2, 768001), false },
        { "65 channels", format_of(AUDIO_SHORT, 65, 48000), false },
        { "unknown sample code", format_of(0x3, 2, 48000), false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(m_backend->Accepts(entry_for("null"), c.format), c.accepted) << c.label;
}

TEST_F(AlsaOutput, FilePcmCapturesExactlyTheBytesWritten)
{
    ASSERT_EQ(UseConfig(FilePcm("cap1", Capture("cap1"))), STATUS_OK);
    struct Case {
        char const* label;
        RawAudioFormat format;
        size_t frames;
        size_t max_buffer_bytes;
    } const cases[] = {
        { "16-bit stereo, odd and under a period", format_of(AUDIO_SHORT, 2, 48000), 101, 65536 },
        { "16-bit stereo, several periods", format_of(AUDIO_SHORT, 2, 48000), 4801, 65536 },
        { "float mono, odd and under a period", format_of(AUDIO_FLOAT, 1, 44100), 37, 65536 },
        { "float stereo, several periods", format_of(AUDIO_FLOAT, 2, 44100), 3001, 65536 },
        { "16-bit big-endian, writes smaller than a period", format_of(AUDIO_SHORT, 2, 48000, AUDIO_BIG_ENDIAN),
          2001, 100 },
        { "8-bit mono", format_of(AUDIO_UCHAR, 1, 8000), 999, 65536 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        remove(Capture("cap1").c_str());
        size_t const frame = audio_frame_size(c.format);
        std::vector<uint8_t> const data = pattern_bytes(c.frames * frame);
        {
            std::shared_ptr<OutputDevice> device;
            ASSERT_EQ(m_backend->OpenDevice(entry_for("cap1"), device), STATUS_OK);
            ASSERT_TRUE(device);
            EXPECT_EQ(device->OwnTimeSource(), nullptr); // a plugin has no clock of its own
            std::unique_ptr<OutputStream> stream;
            ASSERT_EQ(device->OpenStream(c.format, c.max_buffer_bytes, "test", {}, stream), STATUS_OK);
            ASSERT_TRUE(stream);
            size_t const size = stream->Format().buffer_size;
            EXPECT_GT(size, 0u);
            EXPECT_EQ(size % frame, 0u);
            EXPECT_LE(size, c.max_buffer_bytes);
            EXPECT_EQ(stream->Format().frame_rate, c.format.frame_rate);
            ASSERT_EQ(write_all(*stream, data), STATUS_OK);
            auto const begin = std::chrono::steady_clock::now();
            EXPECT_EQ(stream->Drain(), STATUS_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        }
        EXPECT_EQ(read_file(Capture("cap1")), data);
    }
}

// Where each channel of a multichannel stream lands: in ALSA's own order on
// a PCM that knows no channel maps, in the PCM's order on one that reports a
// map for the channel count. Every sample says which channel it came from.
TEST_F(AlsaOutput, ChannelsArriveInThePcmsOrder)
{
    std::string const mapped = "pcm.mapped { type file slave.pcm { type null chmap [ \"FC,FL,FR,LFE,RR,RL\" "
        "\"FR,FL\" ] } file \"" + Capture("mapped") + "\" format \"raw\" }\n";
    ASSERT_EQ(UseConfig(FilePcm("plain", Capture("plain")) + mapped), STATUS_OK);

    // The fixture itself: the null plugin under the file PCM reports its maps.
    snd_pcm_t* pcm = nullptr;
    ASSERT_GE(snd_pcm_open(&pcm, "mapped", SND_PCM_STREAM_PLAYBACK, 0), 0);
    snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm);
    ASSERT_NE(maps, nullptr);
    ASSERT_NE(maps[0], nullptr);
    char text[128];
    ASSERT_GT(snd_pcm_chmap_print(&maps[0]->map, sizeof text, text), 0);
    EXPECT_STREQ(text, "FC FL FR LFE RR RL");
    snd_pcm_free_chmaps(maps);
    snd_pcm_close(pcm);

    uint32_t const surround51 = 0x3F;      // FL FR FC LFE BL BR
    uint32_t const side51 = 0x60F;         // FL FR FC LFE SL SR
    uint32_t const surround71 = 0x63F;     // FL FR FC LFE BL BR SL SR
    struct Case {
        char const* label;
        char const* pcm;
        uint32_t channels;
        uint32_t mask;
        std::vector<int> slots; // the channel of the stream in each slot of the PCM
    } const cases[] = {
        { "5.1, ALSA's order", "plain", 6, surround51, { 0, 1, 4, 5, 2, 3 } },
        { "7.1, ALSA's order", "plain", 8, surround71, { 0, 1, 4, 5, 2, 3, 6, 7 } },
        { "5.1 with side speakers, in the back pair's place", "plain", 6, side51, { 0, 1, 4, 5, 2, 3 } },
        { "no mask: as it is", "plain", 6, 0, { 0, 1, 2, 3, 4, 5 } },
        { "stereo, as it is", "plain", 2, 0x3, { 0, 1 } },
        { "5.1, the PCM's map", "mapped", 6, surround51, { 2, 0, 1, 3, 5, 4 } },
        { "stereo, the PCM's map", "mapped", 2, 0x3, { 1, 0 } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        remove(Capture(c.pcm).c_str());
        RawAudioFormat format = format_of(AUDIO_SHORT, c.channels, 48000);
        format.channel_mask = c.mask;
        size_t const frames = 3001; // several writes and a part
        std::vector<uint8_t> data(frames * c.channels * 2);
        std::vector<uint8_t> expected(data.size());
        for (size_t f = 0; f < frames; ++f) {
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                int16_t const sample = int16_t(f * 16 + ch);
                int16_t const landed = int16_t(f * 16 + c.slots[ch]);
                memcpy(&data[(f * c.channels + ch) * 2], &sample, 2);
                memcpy(&expected[(f * c.channels + ch) * 2], &landed, 2);
            }
        }
        {
            std::shared_ptr<OutputDevice> device;
            ASSERT_EQ(m_backend->OpenDevice(entry_for(c.pcm), device), STATUS_OK);
            std::unique_ptr<OutputStream> stream;
            ASSERT_EQ(device->OpenStream(format, 4096, "test", {}, stream), STATUS_OK);
            ASSERT_EQ(write_all(*stream, data), STATUS_OK);
            EXPECT_EQ(stream->Drain(), STATUS_OK);
        }
        EXPECT_EQ(read_file(Capture(c.pcm)), expected);
    }
}

TEST_F(AlsaOutput, DeviceTakesOneStreamAtATimeAndPlaysOnAfterADrain)
{
    ASSERT_EQ(UseConfig(FilePcm("cap1", Capture("cap1"))), STATUS_OK);
    RawAudioFormat const format = format_of(AUDIO_SHORT, 2, 48000);
    std::vector<uint8_t> const first = pattern_bytes(4 * 333);
    std::vector<uint8_t> const second = pattern_bytes(4 * 1500);
    {
        std::shared_ptr<OutputDevice> device;
        ASSERT_EQ(m_backend->OpenDevice(entry_for("cap1"), device), STATUS_OK);
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(format, 65536, "one", {}, stream), STATUS_OK);
        std::unique_ptr<OutputStream> other;
        EXPECT_EQ(device->OpenStream(format, 65536, "two", {}, other), -EBUSY);

        // The same stream goes on after a drain.
        ASSERT_EQ(write_all(*stream, first), STATUS_OK);
        EXPECT_EQ(stream->Drain(), STATUS_OK);
        ASSERT_EQ(write_all(*stream, second), STATUS_OK);
        EXPECT_EQ(stream->Drain(), STATUS_OK);

        // Once the stream is gone the PCM takes a new one, in a new format.
        stream.reset();
        ASSERT_EQ(device->OpenStream(format_of(AUDIO_FLOAT, 1, 22050), 65536, "two", {}, other), STATUS_OK);
        ASSERT_EQ(write_all(*other, first), STATUS_OK);
        EXPECT_EQ(other->Drain(), STATUS_OK);
    }
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(read_file(Capture("cap1")), expected);
}

TEST_F(AlsaOutput, RefusesFormatsItCannotPlay)
{
    ASSERT_EQ(UseConfig(FilePcm("cap1", Capture("cap1"))), STATUS_OK);
    std::shared_ptr<OutputDevice> device;
    ASSERT_EQ(m_backend->OpenDevice(entry_for("cap1"), device), STATUS_OK);
    struct Case {
        char const* label;
        RawAudioFormat format;
    } const cases[] = {
        { "unknown sample code", format_of(0x3, 2, 48000) },
        { "no rate", format_of(AUDIO_SHORT, 2, 0) },
        { "no channels", format_of(AUDIO_SHORT, 0, 48000) },
    };
    for (Case const& c : cases) {
        std::unique_ptr<OutputStream> stream;
        EXPECT_EQ(device->OpenStream(c.format, 65536, "test", {}, stream), STATUS_BAD_FORMAT) << c.label;
        EXPECT_FALSE(stream) << c.label;
    }
    // A refused format leaves the PCM free for a good one.
    std::unique_ptr<OutputStream> stream;
    EXPECT_EQ(device->OpenStream(format_of(AUDIO_SHORT, 2, 48000), 65536, "test", {}, stream), STATUS_OK);
}

TEST_F(AlsaOutput, PcmsThatCannotOpenFailQuietly)
{
    std::string const config = FilePcm("nodir", m_dir + "/missing/dir/out.raw") +
        "pcm.card9 { type hw card 9 }\n";
    struct Case {
        char const* label;
        char const* pcm;
    } const cases[] = {
        { "file in a directory that does not exist", "nodir" },
        { "a card that is not there", "card9" },
        { "a name the configuration does not know", "nosuchpcm" },
    };
    testing::internal::CaptureStderr();
    Status opened = UseConfig(config);
    std::vector<Status> results;
    for (Case const& c : cases) {
        std::shared_ptr<OutputDevice> device;
        results.push_back(m_backend->OpenDevice(entry_for(c.pcm), device));
        EXPECT_FALSE(device) << c.label;
    }
    std::string const printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, STATUS_OK);
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_LT(results[i], 0) << cases[i].label;
    EXPECT_EQ(printed, "");
}

TEST_F(AlsaOutput, BrokenConfigurationFailsOpenQuietly)
{
    struct Case {
        char const* label;
        bool write_file;
    } const cases[] = {
        { "syntax error", true },
        { "missing file", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = m_dir + "/broken.conf";
        remove(path.c_str());
        if (c.write_file)
            std::ofstream(path) << "pcm.broken { type file slave.pcm {\n";
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        snd_config_update_free_global();
        testing::internal::CaptureStderr();
        Status status = m_backend->Open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_LT(status, 0);
        EXPECT_GT(status, -4096) << "a negative errno, not one of our codes";
    }
}

// Every file named in ALSA_CONFIG_PATH must be readable, `~/` standing for
// the home directory as alsa-lib reads it; empty names are passed over.
TEST_F(AlsaOutput, EveryNamedConfigurationFileMustBeReadable)
{
    std::string const conf = m_dir + "/asound.conf";
    std::ofstream(conf) << FilePcm("cap1", Capture("cap1"));
    char const* home = getenv("HOME");
    std::string const saved_home = home ? home : "";
    setenv("HOME", m_dir.c_str(), 1);
    struct Case {
        char const* label;
        std::string path;
        bool opens;
    } const cases[] = {
        { "absolute", conf, true },
        { "under the home directory", "~/asound.conf", true },
        { "empty names around one", ":~/asound.conf:", true },
        { "one of two missing", conf + ":~/missing.conf", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        setenv("ALSA_CONFIG_PATH", c.path.c_str(), 1);
        snd_config_update_free_global();
        Status const status = m_backend->Open();
        if (c.opens) {
            EXPECT_EQ(status, STATUS_OK);
        } else {
            EXPECT_EQ(status, -ENOENT);
        }
    }
    if (home)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
}

// Most cards take integer samples only: a `type linear` PCM over an S16_LE
// capture refuses float, and plays it converted by the plug layer. Its name
// holds what an argument string would have to escape.
TEST_F(AlsaOutput, PcmThatRefusesTheFormatPlaysThroughThePlugLayer)
{
    std::string const pcm = "odd \"name\" {1}, $x";
    ASSERT_EQ(UseConfig(FilePcm("s16cap", Capture("s16cap"), false) + "pcm.\"odd \\\"name\\\" {1}, $x\" {"
                        " type linear slave { pcm \"s16cap\" format S16_LE } }\n"),
              STATUS_OK);
    size_t const frames = 7001; // several periods and a part
    auto constant = [frames](auto sample) {
        std::vector<uint8_t> bytes(frames * 2 * sizeof sample);
        for (size_t i = 0; i < frames * 2; ++i)
            memcpy(bytes.data() + i * sizeof sample, &sample, sizeof sample);
        return bytes;
    };
    struct Case {
        char const* label;
        RawAudioFormat format;
        std::vector<uint8_t> data;
        std::vector<uint8_t> captured;
    } const cases[] = {
        { "float, converted", format_of(AUDIO_FLOAT, 2, 48000), constant(0.5f), constant(int16_t(16384)) },
        { "32-bit, converted", format_of(AUDIO_INT, 2, 48000), constant(int32_t(-0x40000000)),
          constant(int16_t(-16384)) },
        // The plug layer stays, and passes what the PCM takes untouched.
        { "16-bit, as it is", format_of(AUDIO_SHORT, 2, 48000), pattern_bytes(frames * 4), pattern_bytes(frames * 4) },
    };
    std::shared_ptr<OutputDevice> device;
    ASSERT_EQ(m_backend->OpenDevice(entry_for(pcm), device), STATUS_OK);
    // The PCM stays open from case to case, so each one's capture follows
    // the one before in the same file.
    size_t captured = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(c.format, 65536, "test", {}, stream), STATUS_OK);
        EXPECT_EQ(stream->Format().format, c.format.format); // the stream converts, not the caller
        ASSERT_EQ(write_all(*stream, c.data), STATUS_OK);
        EXPECT_EQ(stream->Drain(), STATUS_OK);
        stream.reset();
        std::vector<uint8_t> const all = read_file(Capture("s16cap"));
        ASSERT_GE(all.size(), captured);
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + long(captured), all.end()), c.captured);
        captured = all.size();
    }

    // What Accepts promises, the PCM plays, however far from what it takes.
    RawAudioFormat const formats[] = {
        format_of(AUDIO_UCHAR, 1, 8000), format_of(AUDIO_SHORT, 2, 44100, AUDIO_BIG_ENDIAN),
        format_of(AUDIO_INT, 6, 96000), format_of(AUDIO_FLOAT, 64, 768000),
    };
    for (RawAudioFormat const& format : formats) {
        SCOPED_TRACE(std::to_string(format.channel_count) + " channels at " + std::to_string(int(format.frame_rate)));
        ASSERT_TRUE(m_backend->Accepts(entry_for(pcm), format));
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(format, 65536, "test", {}, stream), STATUS_OK);
        size_t const tenth = size_t(format.frame_rate / 10) * audio_frame_size(format);
        EXPECT_EQ(write_all(*stream, pattern_bytes(tenth)), STATUS_OK);
        EXPECT_EQ(stream->Drain(), STATUS_OK);
    }
}

// A card PCM's clock, on a file PCM whose entry claims to be a card: one of
// its own for each card, at real time, which outlives the device for
// whoever still holds it.
TEST_F(AlsaOutput, ACardHasAClockOfItsOwn)
{
    ASSERT_EQ(UseConfig(FilePcm("cap1", Capture("cap1")) + FilePcm("cap2", Capture("cap2"))), STATUS_OK);
    uint32_t const card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
    std::shared_ptr<OutputDevice> device, other;
    ASSERT_EQ(m_backend->OpenDevice(entry_for("cap1", card), device), STATUS_OK);
    ASSERT_EQ(m_backend->OpenDevice(entry_for("cap2", card), other), STATUS_OK);
    TimeSource* clock = device->OwnTimeSource();
    TimeSource* other_clock = other->OwnTimeSource();
    ASSERT_TRUE(clock);
    ASSERT_TRUE(other_clock);
    EXPECT_GE(clock->ID(), 1000);
    EXPECT_NE(clock->ID(), other_clock->ID());
    other_clock->ReleaseRef();

    bigtime_t const real = system_time();
    EXPECT_EQ(clock->ToPerformanceTime(real), real);
    EXPECT_EQ(clock->ToRealTime(real, 0), real);

    device.reset();
    EXPECT_GE(clock->PerformanceNow(), real);
    clock->ReleaseRef();
}

// A private sound server with one null sink, reached through ALSA's pulse
// plugin: a PCM that takes frames at the pace of real time, unlike `null`.
class AlsaOutputRealTime : public AlsaOutput {
protected:
    void SetUp() override
    {
        AlsaOutput::SetUp();
        if (HasFatalFailure())
            return;
        for (char const* name : { "HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER" }) {
            char const* value = getenv(name);
            m_saved.emplace_back(name, value ? value : "", value != nullptr);
        }
        std::string const runtime = m_dir + "/runtime";
        mkdir(runtime.c_str(), 0700);
        m_socket = m_dir + "/native";
        std::ofstream(m_dir + "/server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                            << m_socket << "\nload-module module-null-sink sink_name=out\n";
        setenv("HOME", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);

        std::string const script = m_dir + "/server.pa";
        std::string const log = m_dir + "/server.log";
        char const* argv[] = { "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                               "--use-pid-file=no", nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = posix_spawnp(&m_server, "pulseaudio", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat info {};
        while (stat(m_socket.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(stat(m_socket.c_str(), &info), 0) << "the sound server did not start";
    }

    void TearDown() override
    {
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            waitpid(m_server, nullptr, 0);
        }
        for (auto const& [name, value, set] : m_saved) {
            if (set)
                setenv(name.c_str(), value.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        AlsaOutput::TearDown();
    }

    std::string m_socket;
    pid_t m_server = 0;
    std::vector<std::tuple<std::string, std::string, bool>> m_saved;
};

TEST_F(AlsaOutputRealTime, WritesWaitForRoomAndTheDrainPlaysOut)
{
    ASSERT_EQ(UseConfig("pcm.pa { type pulse server \"unix:" + m_socket + "\" device \"out\" }\n"), STATUS_OK);
    uint32_t const card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
    std::shared_ptr<OutputDevice> device;
    ASSERT_EQ(m_backend->OpenDevice(entry_for("pa", card), device), STATUS_OK);
    TimeSource* clock = device->OwnTimeSource();
    ASSERT_TRUE(clock);
    std::unique_ptr<OutputStream> stream;
    ASSERT_EQ(device->OpenStream(format_of(AUDIO_SHORT, 2, 48000), 65536, "real time", {}, stream), STATUS_OK);

    // Half a second of frames, far more than the buffer holds, so the
    // writes must wait for the server to take them.
    size_t const frames = 24000;
    std::vector<uint8_t> const data = pattern_bytes(frames * 4);
    size_t const chunk = stream->Format().buffer_size;
    auto const begin = std::chrono::steady_clock::now();
    bigtime_t const first = clock->PerformanceNow();
    bigtime_t last = first;
    for (size_t offset = 0; offset < data.size(); offset += chunk) {
        ASSERT_EQ(stream->Write(data.data() + offset, std::min(chunk, data.size() - offset)), STATUS_OK);
        bigtime_t now = clock->PerformanceNow();
        EXPECT_GE(now, last) << "the card's clock ran backwards";
        last = now;
    }
    EXPECT_EQ(stream->Drain(), STATUS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // Every frame has been played: the clock counts all but the first
    // period, which may have gone before the card's clock took over.
    EXPECT_GE(clock->PerformanceNow() - first, bigtime_t(frames - 2 * chunk / 4) * 1000000 / 48000);
    stream.reset();
    device.reset();
    clock->ReleaseRef();
}

TEST_F(AlsaOutputRealTime, AVanishedDeviceFailsTheStreamInBoundedTime)
{
    ASSERT_EQ(UseConfig("pcm.pa { type pulse server \"unix:" + m_socket + "\" device \"out\" }\n"), STATUS_OK);
    std::shared_ptr<OutputDevice> device;
    ASSERT_EQ(m_backend->OpenDevice(entry_for("pa"), device), STATUS_OK);
    std::unique_ptr<OutputStream> stream;
    ASSERT_EQ(device->OpenStream(format_of(AUDIO_SHORT, 2, 48000), 65536, "vanishing", {}, stream), STATUS_OK);
    std::vector<uint8_t> const data = pattern_bytes(stream->Format().buffer_size);
    ASSERT_EQ(stream->Write(data.data(), data.size()), STATUS_OK);

    // The server dies under the stream: the writes fail, none hangs.
    kill(m_server, SIGKILL);
    waitpid(m_server, nullptr, 0);
    m_server = 0;
    auto const begin = std::chrono::steady_clock::now();
    Status status = STATUS_OK;
    for (int i = 0; i < 1000 && status == STATUS_OK; ++i)
        status = stream->Write(data.data(), data.size());
    EXPECT_LT(status, 0) << "writes to a vanished server went on";
    stream->Drain(); // whatever it says, it must come back
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

// A stop: Interrupt, from another thread, ends a write that waits for room
// and turns away every later write and drain; Drop then leaves the PCM
// silent and ready for a new run.
TEST_F(AlsaOutputRealTime, InterruptEndsWritesAndDrainsAtOnce)
{
    ASSERT_EQ(UseConfig("pcm.pa { type pulse server \"unix:" + m_socket + "\" device \"out\" }\n"), STATUS_OK);
    std::shared_ptr<OutputDevice> device;
    ASSERT_EQ(m_backend->OpenDevice(entry_for("pa"), device), STATUS_OK);
    RawAudioFormat const format = format_of(AUDIO_SHORT, 2, 48000);
    struct Case {
        char const* label;
        bool blocked; // Interrupt comes while a long write waits, or before a drain
    } const cases[] = { { "a write that waits for room", true }, { "a drain", false } };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(format, 65536, "stop", {}, stream), STATUS_OK);
        // Three seconds in one write: far more than the buffer holds.
        std::vector<uint8_t> const data = pattern_bytes(3 * 48000 * 4);
        auto const begin = std::chrono::steady_clock::now();
        if (c.blocked) {
            Status written = STATUS_OK;
            std::thread writer([&] { written = stream->Write(data.data(), data.size()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stream->Interrupt();
            writer.join();
            EXPECT_EQ(written, STATUS_INTERRUPTED);
        } else {
            ASSERT_EQ(stream->Write(data.data(), stream->Format().buffer_size), STATUS_OK);
            stream->Interrupt();
            EXPECT_EQ(stream->Drain(), STATUS_INTERRUPTED);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
        stream->Interrupt(); // more than once is fine
        EXPECT_EQ(stream->Write(data.data(), 4), STATUS_INTERRUPTED);
        EXPECT_EQ(stream->Drain(), STATUS_INTERRUPTED);
        stream->Drop();
    }
    // The PCM plays a new stream after a stop.
    std::unique_ptr<OutputStream> stream;
    ASSERT_EQ(device->OpenStream(format, 65536, "after", {}, stream), STATUS_OK);
    std::vector<uint8_t> const data = pattern_bytes(4800 * 4);
    EXPECT_EQ(write_all(*stream, data), STATUS_OK);
    EXPECT_EQ(stream->Drain(), STATUS_OK);
}

} // namespace
