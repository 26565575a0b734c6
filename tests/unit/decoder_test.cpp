// The decoders against files that the ffmpeg command makes at test time:
// which tracks give raw audio and in what format, whether the decoded bytes
// are the ones the ffmpeg command gives for the same file, how reads end, and
// that the FFmpeg module is only loaded for the files that need it.
#include "platform/media/decode/decoder.h"
#include "platform/media/decode/inputs.h"
#include "platform/media/decode/media_file.h"
#include "platform/media/decode/sndfile_workarounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Run by the child that the module test starts: opens the file named by
// the variable as the program does ("-" is its standard input), reads a chunk, reports whether the
// FFmpeg module is mapped and exits before GoogleTest starts. A fresh
// process is the only one certain not to have loaded the module already.
int const probeChild = [] {
    char const* path = getenv("SONVEY_DECODER_PROBE");
    if (!path)
        return 0;
    FileRef ref;
    if (FileRefFromPath(path, &ref) < 0) {
        printf("open failed\n");
        _exit(0);
    }
    MediaFile file(&ref, 0);
    MediaTrack* track = file.OpenStatus() >= 0 ? file.TrackByIndex(0) : nullptr;
    MediaFormat format;
    format.type = MEDIA_RAW_AUDIO;
    if (!track || track->NegotiateOutputFormat(&format) < 0) {
        printf("open failed\n");
        _exit(0);
    }
    std::vector<uint8_t> buffer(format.raw_audio.buffer_size);
    int64_t frames = DECODER_BUFFER_FRAMES;
    track->ReadDecodedFrames(buffer.data(), &frames);
    std::ifstream maps("/proc/self/maps");
    std::string const text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    printf("%s\n", text.find("sonvey-ffmpeg.so") != std::string::npos ? "loaded" : "not loaded");
    fflush(stdout);
    _exit(0);
}();

// The standard output of a shell command, bytes as they are; empty when it fails.
std::string command_output(std::string const& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pclose(pipe) != 0)
        out.clear();
    return out;
}

// Two channels that differ, with noise, so that a swapped channel, a lost
// chunk or a wrong sample format shows in the bytes.
std::string const kSource =
    "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*660*t)+0.05*(random(1)-0.5)"
    ":s=44100:d=1.3\"";
std::string const kOtherSource = "-f lavfi -i \"sine=frequency=1000:duration=1.3:sample_rate=44100\"";
std::string const kVideo = "-f lavfi -i \"testsrc=size=64x48:rate=10:duration=1.3\"";

// The tone of channel `c` of a surround fixture, in Hz: 300, 400, 500... in
// the order of the speaker bits, but a low one for the LFE channel of 5.1 and
// 7.1 (the fourth), whose highs the lossy codecs cut.
int surround_tone(uint32_t channels, uint32_t c)
{
    return channels >= 6 && c == 3 ? 100 : 300 + 100 * int(c);
}

// A second of `layout` (ffmpeg's name, whose order is that of the speaker
// bits) with each channel's tone.
std::string surround_source(std::string const& layout)
{
    uint32_t const channels = layout == "mono" ? 1 : layout == "5.1" ? 6 : 8;
    std::string tones;
    for (uint32_t c = 0; c < channels; ++c)
        tones += (c ? "|" : "") + std::string("0.25*sin(2*PI*") + std::to_string(surround_tone(channels, c)) + "*t)";
    return "-f lavfi -i \"aevalsrc=" + tones + ":s=48000:d=1:c=" + layout + "\"";
}

// The ffmpeg arguments of each fixture, between the inputs and the output.
std::map<std::string, std::string> const kRecipes = {
    { "s16.wav", kSource + " -c:a pcm_s16le" },
    { "s24.wav", kSource + " -c:a pcm_s24le" },
    { "f32.wav", kSource + " -c:a pcm_f32le" },
    { "u8.wav", kSource + " -c:a pcm_u8" },
    { "s24.flac", kSource + " -c:a flac -sample_fmt s32" },
    { "lame.mp3", kSource + " -c:a libmp3lame" },
    { "vorbis.ogg", kSource + " -c:a libvorbis" },
    { "flac.oga", kSource + " -c:a flac -sample_fmt s16" },
    { "opus.opus", kSource + " -ar 48000 -c:a libopus" },
    { "aac.m4a", kSource + " -c:a aac" },
    { "alac.m4a", kSource + " -c:a alac -sample_fmt s16p" },
    { "adts.aac", kSource + " -c:a aac -f adts" },
    { "video_audio.mkv", kVideo + " " + kSource + " -map 0 -map 1 -c:v mpeg4 -c:a flac -sample_fmt s16" },
    { "two_audio.mkv", kSource + " " + kOtherSource + " -map 0 -map 1 -c:a:0 flac -sample_fmt:a:0 s16 -c:a:1 libvorbis" },
    { "video.mkv", kVideo + " -c:v mpeg4" },
    { "cover.mp3", kSource + " -f lavfi -i color=red:size=32x32:duration=0.1 -map 0 -map 1 -c:a libmp3lame"
                             " -c:v png -frames:v 1 -disposition:v attached_pic" },
    // A cover of noise, which PNG cannot shrink: an ID3v2 tag of about 300 KB.
    { "big_cover.mp3", kSource + " -f rawvideo -video_size 400x250 -pix_fmt rgb24 -t 0.04 -i /dev/urandom"
                                 " -map 0 -map 1 -c:a libmp3lame -c:v png -frames:v 1 -disposition:v attached_pic" },
    { "big_cover.flac", kSource + " -f rawvideo -video_size 400x250 -pix_fmt rgb24 -t 0.04 -i /dev/urandom"
                                  " -map 0 -map 1 -c:a flac -c:v png -frames:v 1 -disposition:v attached_pic" },
    { "51.wav", surround_source("5.1") + " -c:a pcm_s16le" },
    { "51.flac", surround_source("5.1") + " -c:a flac" },
    { "51.ogg", surround_source("5.1") + " -c:a libvorbis" },
    { "71.ogg", surround_source("7.1") + " -c:a libvorbis" },
    { "51.opus", surround_source("5.1") + " -c:a libopus" },
    { "51.m4a", surround_source("5.1") + " -c:a aac" },
    { "mono.wav", surround_source("mono") + " -c:a pcm_s16le" },
};

class DecoderTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/sonvey-decoder-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
    }

    void TearDown() override { s_inputs.clear(); }

    static void TearDownTestSuite()
    {
        if (!s_dir.empty())
            command_output("rm -rf '" + s_dir + "'");
        s_dir.clear();
        s_made.clear();
    }

    // Opens the regular file `path` with the decoder `open` alone, on an
    // input that stays open until the test ends, as the file's own would.
    static Status open_by(DecoderOpen open, char const* path, std::unique_ptr<DecodedFile>& file)
    {
        file.reset();
        int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0)
                close(fd);
            return STATUS_UNSUPPORTED_FILE;
        }
        s_inputs.emplace_back(new RegularFileInput(fd, true, 0, st.st_size));
        return open(path, *s_inputs.back(), file);
    }
    static Status sndfile_open(char const* path, std::unique_ptr<DecodedFile>& file)
    {
        return open_by(::sndfile_open, path, file);
    }
    static Status ffmpeg_open(char const* path, std::unique_ptr<DecodedFile>& file)
    {
        return open_by(::ffmpeg_open, path, file);
    }

    // The path of a fixture, made on first use. The names that have no
    // recipe are the files no decoder can open.
    static std::string fixture(std::string const& name)
    {
        std::string const path = s_dir + "/" + name;
        if (s_made.count(name))
            return path;
        s_made[name] = true;
        auto const recipe = kRecipes.find(name);
        if (recipe != kRecipes.end()) {
            // Bounded, so that a recipe that never ends fails instead of hanging.
            std::string const command = "timeout 60 ffmpeg -v error -nostdin -y " + recipe->second + " '" + path + "'";
            EXPECT_EQ(system(command.c_str()), 0) << command;
        } else if (name == "empty.flac") {
            std::ofstream(path).flush();
        } else if (name == "random.flac") {
            // Fixed bytes, so that a failure can be reproduced.
            std::string bytes(65536, '\0');
            uint32_t state = 12345;
            for (char& c : bytes) {
                state = state * 1103515245u + 12345u;
                c = char(state >> 24);
            }
            std::ofstream(path, std::ios::binary) << bytes;
        } else if (name == "junk.wav") {
            // s16.wav with a chunk of 300 KB in front of its samples.
            std::string wav = command_output("cat '" + fixture("s16.wav") + "'");
            size_t const data = wav.find("data", 12);
            EXPECT_NE(data, std::string::npos);
            uint32_t const junk = 300000;
            std::string chunk = "JUNK";
            for (int i = 0; i < 4; ++i)
                chunk += char(junk >> (8 * i));
            wav.insert(data, chunk + std::string(junk, '\0'));
            uint32_t const riff = uint32_t(wav.size() - 8);
            for (int i = 0; i < 4; ++i)
                wav[4 + i] = char(riff >> (8 * i));
            std::ofstream(path, std::ios::binary) << wav;
        } else if (name == "directory") {
            mkdir(path.c_str(), 0700);
        }
        return path;
    }

    static std::string s_dir;
    static std::map<std::string, bool> s_made;
    static std::vector<std::unique_ptr<Input>> s_inputs;
};

std::string DecoderTest::s_dir;
std::map<std::string, bool> DecoderTest::s_made;
std::vector<std::unique_ptr<Input>> DecoderTest::s_inputs;

// What the ffmpeg command decodes the first audio stream of `path` to.
std::string reference(std::string const& path, std::string const& options)
{
    return command_output("timeout 60 ffmpeg -v fatal -nostdin -i '" + path + "' -map 0:a:0 " + options + " -");
}

// Reads `track` as the loader does, in reads of `per_read` frames, and checks
// that every read is full except a short last one, after which reads fail.
std::string read_all(DecodedTrack& track, RawAudioFormat const& format, int64_t per_read = DECODER_BUFFER_FRAMES)
{
    size_t const frame = audio_frame_size(format);
    std::vector<uint8_t> buffer(size_t(per_read) * frame);
    std::string out;
    for (int reads = 0; reads < 100000; ++reads) {
        int64_t frames = per_read;
        Status const status = track.Read(buffer.data(), frames);
        if (status < 0) {
            EXPECT_EQ(frames, 0);
            EXPECT_EQ(status, STATUS_END_OF_STREAM) << "a whole file ends as a stream, not as a failure: "
                                                    << status_text(status);
            return out;
        }
        EXPECT_GT(frames, 0);
        EXPECT_LE(frames, per_read);
        out.append(reinterpret_cast<char*>(buffer.data()), size_t(frames) * frame);
        if (frames < per_read) {
            frames = per_read;
            EXPECT_LT(track.Read(buffer.data(), frames), 0) << "a read after the short one";
            EXPECT_EQ(frames, 0);
            return out;
        }
    }
    ADD_FAILURE() << "the track never ends";
    return out;
}

// The first track that negotiates to raw audio, starting each negotiation
// from what the previous one left, as the program does; -1 for none.
int32_t first_audio_track(DecodedFile& file, MediaFormat& format)
{
    for (int32_t i = 0; i < file.TrackCount(); ++i) {
        format.type = MEDIA_RAW_AUDIO;
        if (file.Track(i)->Negotiate(format) >= 0 && format.type == MEDIA_RAW_AUDIO)
            return i;
    }
    return -1;
}

struct FileCase {
    char const* name;
    bool opens;
    bool sndfile_opens;  // libsndfile takes it, so the module is not needed
    int32_t first_audio; // -1: no track gives raw audio
    uint32_t format;
    int16_t valid_bits;
    float rate;
    char const* ffmpeg_format; // the same sample format for the ffmpeg command
    int64_t lossy_frames;      // a codec frame for lossy files; 0: the bytes must be equal
};

FileCase const kFiles[] = {
    { "s16.wav", true, true, 0, AUDIO_SHORT, 0, 44100, "s16le", 0 },
    { "s24.wav", true, true, 0, AUDIO_INT, 24, 44100, "s32le", 0 },
    { "f32.wav", true, true, 0, AUDIO_FLOAT, 0, 44100, "f32le", 0 },
    { "u8.wav", true, true, 0, AUDIO_UCHAR, 0, 44100, "u8", 0 },
    { "s24.flac", true, true, 0, AUDIO_INT, 24, 44100, "s32le", 0 },
    { "lame.mp3", true, true, 0, AUDIO_FLOAT, 0, 44100, "f32le", 1152 },
    { "vorbis.ogg", true, true, 0, AUDIO_FLOAT, 0, 44100, "f32le", 2048 },
    { "opus.opus", true, true, 0, AUDIO_FLOAT, 0, 48000, "f32le", 960 },
    { "cover.mp3", true, true, 0, AUDIO_FLOAT, 0, 44100, "f32le", 1152 },
    { "aac.m4a", true, false, 0, AUDIO_FLOAT, 0, 44100, "f32le", 1024 },
    { "alac.m4a", true, false, 0, AUDIO_SHORT, 0, 44100, "s16le", 0 },
    { "video_audio.mkv", true, false, 1, AUDIO_SHORT, 0, 44100, "s16le", 0 },
    { "two_audio.mkv", true, false, 0, AUDIO_SHORT, 0, 44100, "s16le", 0 },
    { "video.mkv", true, false, -1, 0, 0, 0, nullptr, 0 },
    { "empty.flac", false, false, -1, 0, 0, 0, nullptr, 0 },
    { "random.flac", false, false, -1, 0, 0, 0, nullptr, 0 },
    { "missing.wav", false, false, -1, 0, 0, 0, nullptr, 0 },
    { "directory", false, false, -1, 0, 0, 0, nullptr, 0 },
};

// Checks one open file of case `c` against the ffmpeg command's decoding.
void check_decoding(FileCase const& c, DecodedFile& file, std::string const& path, char const* via)
{
    SCOPED_TRACE(via);
    MediaFormat format;
    ASSERT_EQ(first_audio_track(file, format), c.first_audio);
    if (c.first_audio < 0)
        return;
    RawAudioFormat const& raw = format.raw_audio;
    EXPECT_EQ(raw.format, c.format);
    EXPECT_EQ(raw.valid_bits, c.valid_bits);
    EXPECT_EQ(raw.frame_rate, c.rate);
    EXPECT_EQ(raw.channel_count, 2u);
    EXPECT_EQ(raw.byte_order, uint32_t(AUDIO_HOST_ENDIAN));
    EXPECT_EQ(raw.buffer_size, DECODER_BUFFER_FRAMES * audio_frame_size(raw));

    std::string const decoded = read_all(*file.Track(c.first_audio), raw);
    std::string const expected = reference(path, std::string("-f ") + c.ffmpeg_format);
    ASSERT_FALSE(expected.empty());
    int64_t const frame = int64_t(audio_frame_size(raw));
    // FFmpeg's own decoders give exactly the ffmpeg command's samples, lossy
    // or not; libsndfile decodes lossy codecs with other libraries.
    if (c.lossy_frames == 0 || strcmp(via, "FFmpeg") == 0) {
        EXPECT_EQ(decoded.size(), expected.size());
        EXPECT_TRUE(decoded == expected) << "decoded bytes differ from the ffmpeg command's";
    } else {
        int64_t const frames = int64_t(decoded.size()) / frame;
        EXPECT_NEAR(frames, int64_t(expected.size()) / frame, c.lossy_frames);
    }
}

TEST_F(DecoderTest, FilesDecodeAsTheFfmpegCommandDecodesThem)
{
    for (FileCase const& c : kFiles) {
        SCOPED_TRACE(c.name);
        std::string const path = fixture(c.name);
        FileRef ref { path };
        MediaFile media(&ref, 0);
        EXPECT_EQ(media.OpenStatus() >= 0, c.opens) << status_text(media.OpenStatus());
        if (!c.opens) {
            EXPECT_EQ(media.TrackCount(), 0);
            continue;
        }
        std::unique_ptr<DecodedFile> file;
        EXPECT_EQ(sndfile_open(path.c_str(), file) == STATUS_OK, c.sndfile_opens);
        if (c.sndfile_opens)
            check_decoding(c, *file, path, "libsndfile");
        // The same file through the FFmpeg module, whether or not libsndfile
        // took it: the same format and the same samples.
        ASSERT_EQ(ffmpeg_open(path.c_str(), file), STATUS_OK);
        check_decoding(c, *file, path, "FFmpeg");
    }
}

// The tone (a multiple of 100 Hz) that is strongest in `channel` of the
// interleaved `samples`, over 0.1 s from the frame `start`.
int strongest_tone(std::vector<float> const& samples, uint32_t channels, uint32_t channel, size_t start, float rate)
{
    size_t const frames = size_t(rate / 10);
    int best = 0;
    double best_power = 0;
    for (int hz = 100; hz <= 1200; hz += 100) {
        double re = 0, im = 0;
        for (size_t n = 0; n < frames; ++n) {
            double const x = samples[(start + n) * channels + channel];
            re += x * std::cos(2 * M_PI * hz * double(n) / rate);
            im += x * std::sin(2 * M_PI * hz * double(n) / rate);
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = hz;
        }
    }
    return best;
}

TEST_F(DecoderTest, MultichannelFilesComeInTheOrderOfTheirSpeakers)
{
    // Each file's channels carry their tones in the order of their speaker
    // bits, however the format stores them, and the mask names the
    // speakers; each decoder that opens the file must deliver just that.
    struct Case {
        char const* file;
        uint32_t mask;
        bool sndfile_opens;
    } const cases[] = {
        { "51.wav", 0x3F, true },   // WAVE_FORMAT_EXTENSIBLE: the map libsndfile reads
        { "51.flac", 0x3F, true },  // FLAC's own order for six
        { "51.ogg", 0x3F, true },   // Vorbis's order, reordered
        { "71.ogg", 0x63F, true },  // the same for eight, with side speakers
        { "51.opus", 0x3F, true },  // Opus takes Vorbis's order
        { "51.m4a", 0x3F, false },
        { "mono.wav", 0x4, true },  // one channel is the centre
    };
    for (Case const& c : cases) {
        for (auto open : { sndfile_open, ffmpeg_open }) {
            if (open == sndfile_open && !c.sndfile_opens)
                continue;
            SCOPED_TRACE(std::string(c.file) + (open == sndfile_open ? " by libsndfile" : " by FFmpeg"));
            std::unique_ptr<DecodedFile> file;
            ASSERT_EQ(open(fixture(c.file).c_str(), file), STATUS_OK);
            MediaFormat format;
            format.raw_audio.format = AUDIO_FLOAT;
            ASSERT_EQ(file->Track(0)->Negotiate(format), STATUS_OK);
            RawAudioFormat const& raw = format.raw_audio;
            EXPECT_EQ(raw.channel_mask, c.mask);
            ASSERT_EQ(raw.channel_count, uint32_t(__builtin_popcount(c.mask)));
            std::string const decoded = read_all(*file->Track(0), raw);
            std::vector<float> samples(decoded.size() / sizeof(float));
            memcpy(samples.data(), decoded.data(), samples.size() * sizeof(float));
            size_t const start = size_t(raw.frame_rate / 4); // past a lossy codec's start
            ASSERT_GT(samples.size() / raw.channel_count, start + size_t(raw.frame_rate / 10));
            std::vector<int> tones, expected;
            for (uint32_t ch = 0; ch < raw.channel_count; ++ch) {
                tones.push_back(strongest_tone(samples, raw.channel_count, ch, start, raw.frame_rate));
                expected.push_back(surround_tone(raw.channel_count, ch));
            }
            EXPECT_EQ(tones, expected);
        }
    }
}

TEST_F(DecoderTest, TracksThatAreNotAudioAnswerTheirOwnType)
{
    struct {
        char const* name;
        std::vector<int32_t> types;
    } const cases[] = {
        { "video_audio.mkv", { MEDIA_ENCODED_VIDEO, MEDIA_RAW_AUDIO } },
        { "cover.mp3", { MEDIA_RAW_AUDIO, MEDIA_IMAGE } },
        { "two_audio.mkv", { MEDIA_RAW_AUDIO, MEDIA_RAW_AUDIO } },
        { "video.mkv", { MEDIA_ENCODED_VIDEO } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DecodedFile> file;
        ASSERT_EQ(ffmpeg_open(fixture(c.name).c_str(), file), STATUS_OK);
        ASSERT_EQ(file->TrackCount(), int32_t(c.types.size()));
        for (int32_t i = 0; i < file->TrackCount(); ++i) {
            MediaFormat format;
            EXPECT_GE(file->Track(i)->Negotiate(format), 0);
            EXPECT_EQ(format.type, c.types[size_t(i)]) << "track " << i;
            if (format.type != MEDIA_RAW_AUDIO) {
                uint8_t buffer[64];
                int64_t frames = 4;
                EXPECT_LT(file->Track(i)->Read(buffer, frames), 0);
                EXPECT_EQ(frames, 0);
            }
        }
    }
}

TEST_F(DecoderTest, RequestsAreHonouredWhereTheDecoderCan)
{
    using Open = Status (*)(char const*, std::unique_ptr<DecodedFile>&);
    struct Case {
        char const* label;
        char const* file;
        Open open;
        RawAudioFormat request;
        RawAudioFormat expected;   // every field compared but the buffer size's
        size_t buffer_size;
        char const* ffmpeg_output; // options that give the same bytes, or null
    };
    auto raw = [](float rate, uint32_t channels, uint32_t format, uint32_t order, size_t buffer, int16_t bits) {
        RawAudioFormat f;
        f.frame_rate = rate;
        f.channel_count = channels;
        f.format = format;
        f.byte_order = order;
        f.buffer_size = buffer;
        f.valid_bits = bits;
        return f;
    };
    uint32_t const host = AUDIO_HOST_ENDIAN;
    uint32_t const other = host == AUDIO_LITTLE_ENDIAN ? AUDIO_BIG_ENDIAN : AUDIO_LITTLE_ENDIAN;
    Case const cases[] = {
        { "24-bit to 16", "s24.flac", sndfile_open, raw(0, 0, AUDIO_SHORT, 0, 0, 0),
          raw(44100, 2, AUDIO_SHORT, host, 0, 0), 4 * DECODER_BUFFER_FRAMES, "-f s16le" },
        { "24-bit to 16", "s24.flac", ffmpeg_open, raw(0, 0, AUDIO_SHORT, 0, 0, 0),
          raw(44100, 2, AUDIO_SHORT, host, 0, 0), 4 * DECODER_BUFFER_FRAMES, "-f s16le" },
        { "16-bit to float", "s16.wav", sndfile_open, raw(0, 0, AUDIO_FLOAT, 0, 0, 0),
          raw(44100, 2, AUDIO_FLOAT, host, 0, 0), 8 * DECODER_BUFFER_FRAMES, "-f f32le" },
        { "16-bit to float", "s16.wav", ffmpeg_open, raw(0, 0, AUDIO_FLOAT, 0, 0, 0),
          raw(44100, 2, AUDIO_FLOAT, host, 0, 0), 8 * DECODER_BUFFER_FRAMES, "-f f32le" },
        { "16-bit to 8", "s16.wav", sndfile_open, raw(0, 0, AUDIO_UCHAR, 0, 0, 0),
          raw(44100, 2, AUDIO_UCHAR, host, 0, 0), 2 * DECODER_BUFFER_FRAMES, "-f u8" },
        { "16-bit to 8", "s16.wav", ffmpeg_open, raw(0, 0, AUDIO_UCHAR, 0, 0, 0),
          raw(44100, 2, AUDIO_UCHAR, host, 0, 0), 2 * DECODER_BUFFER_FRAMES, "-f u8" },
        // Neither decoder swaps bytes, resamples or remixes: each answers the
        // host's byte order and its own rate and channels.
        { "other byte order", "s16.wav", sndfile_open, raw(0, 0, 0, other, 0, 0),
          raw(44100, 2, AUDIO_SHORT, host, 0, 0), 4 * DECODER_BUFFER_FRAMES, "-f s16le" },
        { "other byte order", "alac.m4a", ffmpeg_open, raw(0, 0, 0, other, 0, 0),
          raw(44100, 2, AUDIO_SHORT, host, 0, 0), 4 * DECODER_BUFFER_FRAMES, "-f s16le" },
        { "buffer rounded down", "s16.wav", sndfile_open, raw(0, 0, 0, 0, 1001, 0),
          raw(44100, 2, AUDIO_SHORT, host, 0, 0), 1000, nullptr },
        { "buffer of one frame", "s24.flac", ffmpeg_open, raw(0, 0, 0, 0, 3, 0),
          raw(44100, 2, AUDIO_INT, host, 0, 24), 8, nullptr },
        { "rate and channels", "s16.wav", sndfile_open, raw(48000, 1, AUDIO_FLOAT, 0, 0, 0),
          raw(44100, 2, AUDIO_FLOAT, host, 0, 0), 8 * DECODER_BUFFER_FRAMES, nullptr },
        { "rate and channels", "s16.wav", ffmpeg_open, raw(48000, 1, AUDIO_FLOAT, 0, 0, 0),
          raw(44100, 2, AUDIO_FLOAT, host, 0, 0), 8 * DECODER_BUFFER_FRAMES, nullptr },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", " + c.file + (c.open == sndfile_open ? " by libsndfile" : " by FFmpeg"));
        std::string const path = fixture(c.file);
        std::unique_ptr<DecodedFile> file;
        ASSERT_EQ(c.open(path.c_str(), file), STATUS_OK);
        MediaFormat format;
        format.raw_audio = c.request;
        ASSERT_EQ(file->Track(0)->Negotiate(format), STATUS_OK);
        RawAudioFormat const& got = format.raw_audio;
        EXPECT_EQ(format.type, MEDIA_RAW_AUDIO);
        EXPECT_EQ(got.frame_rate, c.expected.frame_rate);
        EXPECT_EQ(got.channel_count, c.expected.channel_count);
        EXPECT_EQ(got.format, c.expected.format);
        EXPECT_EQ(got.byte_order, c.expected.byte_order);
        EXPECT_EQ(got.valid_bits, c.expected.valid_bits);
        EXPECT_EQ(got.buffer_size, c.buffer_size);

        std::string const decoded = read_all(*file->Track(0), got, int64_t(got.buffer_size / audio_frame_size(got)));
        if (c.ffmpeg_output) {
            EXPECT_TRUE(decoded == reference(path, c.ffmpeg_output)) << "decoded bytes differ from the ffmpeg command's";
        } else {
            // 1.3 s at the negotiated rate: the converter is flushed at the end.
            int64_t const frames = int64_t(decoded.size() / audio_frame_size(got));
            EXPECT_NEAR(frames, int64_t(1.3 * got.frame_rate), 2);
        }
    }
}

TEST_F(DecoderTest, ReadsOfAnySizeGiveTheSameSamples)
{
    // What a codec frame gives beyond a read is kept for the next one: a
    // track read a frame at a time, or in reads that split every codec frame,
    // gives the bytes of one read in large chunks.
    char const* const files[] = {
        "lame.mp3", // 1152-frame codec frames, converted from planar
        "s16.wav",
        "vorbis.ogg",
    };
    for (char const* name : files) {
        SCOPED_TRACE(name);
        std::string decoded[3];
        int64_t const per_read[3] = { 4 * DECODER_BUFFER_FRAMES, 1, 1000 };
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<DecodedFile> file;
            ASSERT_EQ(ffmpeg_open(fixture(name).c_str(), file), STATUS_OK);
            MediaFormat format;
            format.raw_audio.format = AUDIO_FLOAT;
            ASSERT_EQ(file->Track(0)->Negotiate(format), STATUS_OK);
            decoded[i] = read_all(*file->Track(0), format.raw_audio, per_read[i]);
        }
        ASSERT_FALSE(decoded[0].empty());
        EXPECT_TRUE(decoded[1] == decoded[0]) << "reads of one frame";
        EXPECT_TRUE(decoded[2] == decoded[0]) << "reads of 1000 frames";
    }
}

TEST_F(DecoderTest, AFailedNegotiationLeavesTheFormatUnchanged)
{
    RawAudioFormat bad_format;
    bad_format.format = 0x99;
    RawAudioFormat bad_order;
    bad_order.byte_order = 7;
    RawAudioFormat bad_rate;
    bad_rate.frame_rate = -1;
    RawAudioFormat too_many_channels;
    too_many_channels.channel_count = 1000;
    for (auto open : { sndfile_open, ffmpeg_open }) {
        std::unique_ptr<DecodedFile> file;
        ASSERT_EQ(open(fixture("s16.wav").c_str(), file), STATUS_OK);
        for (RawAudioFormat const& request : { bad_format, bad_order, bad_rate, too_many_channels }) {
            if (open == sndfile_open && request.channel_count != 0)
                continue; // libsndfile answers its own channels whatever is asked
            MediaFormat format;
            format.type = MEDIA_RAW_AUDIO;
            format.raw_audio = request;
            EXPECT_LT(file->Track(0)->Negotiate(format), 0);
            EXPECT_EQ(memcmp(&format.raw_audio, &request, sizeof request), 0);
        }
        // And nothing can be read from a track that was never negotiated.
        uint8_t buffer[64];
        int64_t frames = 4;
        EXPECT_LT(file->Track(0)->Read(buffer, frames), 0);
        EXPECT_EQ(frames, 0);
    }
}

TEST_F(DecoderTest, ACorruptStretchInTheMiddleIsSkippedQuietly)
{
    // Garbage over a stretch in the middle of the stream: the decoder drops a
    // few frames, the rest of the stream still plays, and neither library
    // prints anything about it.
    struct {
        char const* clean;
        char const* corrupt;
    } const cases[] = {
        { "adts.aac", "corrupt.aac" }, // FFmpeg
        { "lame.mp3", "corrupt.mp3" }, // libsndfile, with libmpg123
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.corrupt);
        std::string const clean = fixture(c.clean);
        std::string const path = s_dir + "/" + c.corrupt;
        std::string bytes = command_output("cat '" + clean + "'");
        ASSERT_GT(bytes.size(), 4000u);
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i)
            bytes[i] = char(i * 37);
        std::ofstream(path, std::ios::binary) << bytes;

        testing::internal::CaptureStderr();
        FileRef ref { path };
        MediaFile media(&ref, 0);
        MediaFormat format;
        format.type = MEDIA_RAW_AUDIO;
        MediaTrack* track = media.TrackByIndex(0);
        bool const negotiated = track && track->NegotiateOutputFormat(&format) == STATUS_OK;
        std::string decoded;
        if (negotiated) {
            std::vector<uint8_t> buffer(format.raw_audio.buffer_size);
            for (;;) {
                int64_t frames = DECODER_BUFFER_FRAMES;
                if (track->ReadDecodedFrames(buffer.data(), &frames) < 0)
                    break;
                decoded.append(reinterpret_cast<char*>(buffer.data()), size_t(frames) * audio_frame_size(format.raw_audio));
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(negotiated);

        size_t const frame = audio_frame_size(format.raw_audio);
        int64_t const total = int64_t(decoded.size() / frame);
        int64_t const clean_frames = int64_t(reference(clean, "-f f32le").size() / frame);
        int64_t const ffmpeg_frames = int64_t(reference(path, "-f f32le").size() / frame);
        EXPECT_GT(total, clean_frames * 3 / 4);
        EXPECT_NEAR(total, ffmpeg_frames, 4096);
    }
}

// The module must not be loaded for a file that libsndfile opens; each
// probe is a new process, so that no earlier test has loaded it already.
TEST_F(DecoderTest, TheModuleIsLoadedOnlyForFilesThatNeedIt)
{
    char exe[4096];
    ssize_t const length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    exe[length] = '\0';
    struct {
        char const* name;
        bool pipe; // read from standard input, a pipe, instead of by path
        char const* expected;
    } const cases[] = {
        { "s16.wav", false, "not loaded" },
        { "s24.flac", false, "not loaded" },
        { "aac.m4a", false, "loaded" },
        { "s16.wav", true, "not loaded" },
        { "s24.flac", true, "not loaded" },
        { "vorbis.ogg", true, "not loaded" },
        { "big_cover.mp3", true, "not loaded" },
        { "junk.wav", true, "not loaded" },
        { "adts.aac", true, "loaded" },
    };
    for (auto const& c : cases) {
        std::string const path = fixture(c.name);
        std::string const command = c.pipe ? "cat '" + path + "' | SONVEY_DECODER_PROBE=- '" + exe + "'"
                                           : "SONVEY_DECODER_PROBE='" + path + "' '" + exe + "'";
        std::string const out = command_output(command);
        EXPECT_EQ(out, std::string(c.expected) + "\n") << c.name << (c.pipe ? " through a pipe" : "");
    }
}

// Writes `bytes` into the FIFO at `path` from a thread of its own, as the
// writer of a pipe would, once a reader has opened it.
class FifoWriter {
public:
    FifoWriter(std::string const& path, std::string bytes) : m_bytes(std::move(bytes))
    {
        signal(SIGPIPE, SIG_IGN); // a reader that stops early makes writes fail, not the test
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        m_thread = std::thread([this, path] { write_all(path); });
    }
    ~FifoWriter() { m_thread.join(); }

private:
    void write_all(std::string const& path)
    {
        // Without a reader, the open fails at once; it is tried for a while,
        // so that a reader that never comes fails the test instead of hanging it.
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, 0);
        for (size_t at = 0; at < m_bytes.size();) {
            ssize_t const n = write(fd, m_bytes.data() + at, m_bytes.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        close(fd);
    }

    std::string m_bytes;
    std::thread m_thread;
};

// The ffmpeg command's name for a sample format.
char const* ffmpeg_format(uint32_t format)
{
    return format == AUDIO_SHORT ? "s16le" : format == AUDIO_INT ? "s32le" : format == AUDIO_UCHAR ? "u8" : "f32le";
}

// Reads the first track of `file` whole in its own format, as read_all checks.
std::string decode_whole(DecodedFile& file, RawAudioFormat& raw)
{
    MediaFormat format;
    format.type = MEDIA_RAW_AUDIO;
    if (file.TrackCount() < 1 || file.Track(0)->Negotiate(format) != STATUS_OK) {
        ADD_FAILURE() << "no track to read";
        return std::string();
    }
    raw = format.raw_audio;
    return read_all(*file.Track(0), raw);
}

// Bytes after the end of the stream (tags, padding), a WAV whose writer did
// not know its length, and a WAV cut inside a frame: each plays whole and
// ends as a stream ends, from a pipe as from a file, with the same samples.
TEST_F(DecoderTest, TaggedStreamedAndCutFilesEndAlikeFromAPipeAndFromAFile)
{
    std::string id3v1 = "TAG" + std::string(124, 'x') + "\x0c";
    // An APE tag of one item, its header and footer, as taggers put it before ID3v1.
    auto ape_block = [](uint32_t flags) {
        std::string out = "APETAGEX";
        for (uint32_t value : { 2000u, 32u + 19u, 1u, flags })
            for (int i = 0; i < 4; ++i)
                out += char(value >> (8 * i));
        return out + std::string(8, '\0');
    };
    std::string const ape = ape_block(0xA0000000u) + std::string("\x05\0\0\0\0\0\0\0Title\0hello", 19)
        + ape_block(0x80000000u);
    auto bytes_of = [](std::string const& name) { return command_output("cat '" + fixture(name) + "'"); };
    std::string const wav = bytes_of("s16.wav");
    size_t const data = wav.find("data", 12);
    ASSERT_NE(data, std::string::npos);
    std::string empty_data = wav;
    empty_data.replace(data + 4, 4, std::string(4, '\0'));
    std::string const raw = command_output("timeout 60 ffmpeg -v error -nostdin " + kSource + " -f s16le -");

    struct {
        char const* name;
        std::string bytes;
        bool lossless;
    } const cases[] = {
        { "Ogg Vorbis, then ID3v1", bytes_of("vorbis.ogg") + id3v1, false },
        { "Opus, then APE and ID3v1", bytes_of("opus.opus") + ape + id3v1, false },
        { "Ogg Vorbis, then padding", bytes_of("vorbis.ogg") + std::string(4096, '\0'), false },
        { "FLAC, then ID3v1", bytes_of("s24.flac") + id3v1, true },
        { "FLAC, then APE and ID3v1", bytes_of("s24.flac") + ape + id3v1, true },
        { "FLAC in Ogg, then ID3v1", bytes_of("flac.oga") + id3v1, true },
        { "WAV, then ID3v1", wav + id3v1, true },
        { "WAV with 300 KB in front of its samples", bytes_of("junk.wav"), true },
        { "MP3 with a cover of 300 KB", bytes_of("big_cover.mp3"), false },
        { "FLAC with a cover of 300 KB", bytes_of("big_cover.flac"), true },
        { "WAV from ffmpeg -f wav -",
          command_output("timeout 60 ffmpeg -v error -nostdin " + kSource + " -c:a pcm_s16le -f wav -"), true },
        { "WAV from sox -t wav -",
          raw.empty() ? raw : command_output("timeout 60 ffmpeg -v error -nostdin " + kSource
                                             + " -f s16le - | sox -t s16 -r 44100 -c 2 - -t wav -"), true },
        { "WAV whose data chunk says 0 bytes", empty_data, true },
        { "WAV cut inside a frame", wav.substr(0, wav.size() - 3), true },
        { "WAV cut inside a frame, 24-bit", bytes_of("s24.wav").substr(0, bytes_of("s24.wav").size() - 4), true },
    };
    std::string const path = s_dir + "/case";
    std::string const fifo = s_dir + "/case.fifo";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 1000u);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;

        std::unique_ptr<DecodedFile> file;
        std::unique_ptr<Input> stream;
        ASSERT_EQ(open_decoded_file(path.c_str(), false, -1, file, stream), STATUS_OK);
        RawAudioFormat format;
        std::string const from_file = decode_whole(*file, format);
        // About 1.3 s of it.
        EXPECT_GT(from_file.size(), size_t(1.2 * 44100) * audio_frame_size(format));
        if (c.lossless) {
            EXPECT_TRUE(from_file == reference(path, std::string("-f ") + ffmpeg_format(format.format)))
                << "the samples differ from the ffmpeg command's";
        }

        std::string from_pipe;
        {
            FifoWriter writer(fifo, c.bytes);
            ASSERT_EQ(open_decoded_file(fifo.c_str(), false, -1, file, stream), STATUS_OK);
            RawAudioFormat piped;
            from_pipe = decode_whole(*file, piped);
            EXPECT_EQ(memcmp(&piped, &format, sizeof format), 0) << "another format through the pipe";
            file.reset();
            stream.reset();
        }
        EXPECT_EQ(from_pipe.size(), from_file.size());
        EXPECT_TRUE(from_pipe == from_file) << "the samples differ from the file's";
    }

    // FFmpeg's own read of a FLAC from a pipe, which libsndfile takes first.
    std::unique_ptr<DecodedFile> file;
    {
        FifoWriter writer(fifo, bytes_of("s24.flac") + ape + id3v1);
        int const fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        PipeInput tagged(fd, true, -1);
        tagged.Release();
        ASSERT_EQ(::ffmpeg_open("-", tagged, file), STATUS_OK);
        RawAudioFormat format;
        std::string const decoded = decode_whole(*file, format);
        EXPECT_TRUE(decoded == reference(fixture("s24.flac"), "-f s32le")) << "FFmpeg, tagged FLAC from a pipe";
        file.reset();
    }
    {
        // And while the pipe still keeps what it reads, its cover given as padding.
        FifoWriter writer(fifo, bytes_of("big_cover.flac"));
        int const fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        PipeInput covered(fd, true, -1);
        ASSERT_EQ(::ffmpeg_open("-", covered, file), STATUS_OK);
        RawAudioFormat format;
        std::string const decoded = decode_whole(*file, format);
        EXPECT_TRUE(decoded == reference(fixture("big_cover.flac"), std::string("-f ") + ffmpeg_format(format.format)))
            << "FFmpeg, FLAC with a cover";
        file.reset();
    }
}

// A RIFF chunk of `tag`, whose size field says `size` whatever its body is.
std::string riff_chunk(char const* tag, std::string const& body, uint32_t size, bool big_endian = false)
{
    std::string out(tag, 4);
    for (int i = 0; i < 4; ++i)
        out += char(size >> (big_endian ? 24 - 8 * i : 8 * i));
    out += body;
    if (body.size() % 2)
        out += '\0';
    return out;
}

std::string riff_chunk(char const* tag, std::string const& body, bool big_endian = false)
{
    return riff_chunk(tag, body, uint32_t(body.size()), big_endian);
}

// A WAV file of 100 frames of 16-bit stereo whose LIST chunk holds one
// INFO entry of 6 bytes that says it is `entry_size` bytes, in a chunk that
// says it is `list_size` bytes (0: its true size).
std::string wav_with_list(char const* magic, uint32_t entry_size, uint32_t list_size = 0)
{
    bool const big_endian = strcmp(magic, "RIFX") == 0;
    bool const rf64 = strcmp(magic, "RF64") == 0;
    auto field = [&](uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += char(value >> (big_endian ? 8 * (bytes - 1 - i) : 8 * i));
        return out;
    };
    // 16-bit stereo at 8 kHz.
    std::string const fmt = field(1, 2) + field(2, 2) + field(8000, 4) + field(32000, 4) + field(4, 2) + field(16, 2);
    std::string const samples(400, '\x11');
    std::string body = "WAVE";
    if (rf64) {
        // The 64-bit sizes: of the file after its first 8 bytes, of the samples, and the frames.
        std::string ds64 = field(0, 8) + field(400, 4) + field(0, 4) + field(100, 4) + field(0, 4) + field(0, 4);
        body += riff_chunk("ds64", ds64);
    }
    body += riff_chunk("fmt ", fmt, big_endian);
    std::string const list = "INFO" + riff_chunk("IXYZ", std::string("a tag", 6), entry_size, big_endian);
    body += riff_chunk("LIST", list, list_size ? list_size : uint32_t(list.size()), big_endian);
    body += riff_chunk("data", samples, rf64 ? 0xFFFFFFFFu : 400u, big_endian);
    return riff_chunk(magic, body, rf64 ? 0xFFFFFFFFu : uint32_t(body.size()), big_endian);
}

struct ListCase {
    char const* name;
    char const* magic;
    uint32_t entry_size;
    bool fits;
    uint32_t list_size = 0;
};
ListCase const kListCases[] = {
    { "RIFF, entry of -13 bytes", "RIFF", 0xFFFFFFF3u, false },
    { "RIFF, entry of -8 bytes", "RIFF", 0xFFFFFFF8u, false },
    { "RIFF, entry past the chunk", "RIFF", 0x100, false },
    { "RIFX, entry of -13 bytes", "RIFX", 0xFFFFFFF3u, false },
    { "RF64, entry of -12 bytes", "RF64", 0xFFFFFFF4u, false },
    { "RIFF, entry that fits", "RIFF", 6, true },
    { "RF64, entry that fits", "RF64", 6, true },
    // libsndfile reads the entry whole all the same.
    { "RIFF, entry of -13 bytes whose header runs past the chunk", "RIFF", 0xFFFFFFF3u, false, 10 },
};

// Bytes of a RIFF chunk's header and body as the tests below build files.
std::string le32(uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += char(value >> (8 * i));
    return out;
}

// A 16-bit stereo WAV of 100 frames at 8 kHz whose chunks after "WAVE" are
// `before` the data chunk, the data chunk (of `data_size`, or its true size
// when -1) and `after` it.
std::string wav_of(std::string const& before, std::string const& after, int64_t data_size = -1,
                   std::string const& samples = std::string(400, '\x11'))
{
    std::string const fmt = std::string("\x01\0\x02\0", 4) + le32(8000) + le32(32000) + std::string("\x04\0\x10\0", 4);
    std::string body = "WAVE" + riff_chunk("fmt ", fmt) + before;
    body += riff_chunk("data", samples, data_size < 0 ? uint32_t(samples.size()) : uint32_t(data_size)) + after;
    return riff_chunk("RIFF", body);
}

// What a field recorder writes around its samples: a bext chunk, iXML text
// laid out as people write it, and a LIST INFO chunk after the samples.
std::string const kIxml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n\t<IXML_VERSION>1.61</IXML_VERSION>\n"
                          "\t<TRACK_LIST>\n\t\t<TRACK_COUNT>2</TRACK_COUNT>\n\t\t<TRACK>\n\t\t\t<NAME>L</NAME>\n"
                          "\t\t</TRACK>\n\t</TRACK_LIST>\n</BWFXML>\n";
std::string const kInfo = riff_chunk("LIST", "INFO" + riff_chunk("INAM", std::string("A take", 7)));

struct ChunkCase {
    char const* name;
    std::string bytes;
    bool fits;
    size_t fault = 0; // where the bytes given stop, when it does not fit
};

// The layouts the chunk guard must let through and the ones it must stop,
// with where libsndfile's bytes then stop.
std::vector<ChunkCase> chunk_cases()
{
    std::vector<ChunkCase> cases;
    for (ListCase const& c : kListCases) {
        std::string const file = wav_with_list(c.magic, c.entry_size, c.list_size);
        cases.push_back({ c.name, file, c.fits, file.find("IXYZ") });
    }
    for (char const* magic : { "RIFF", "RIFX" }) {
        std::string const file = std::string(magic) + std::string("RI\0\0", 4) + "WAVELIST" + std::string(3, '\xff')
            + "\xf7" + "INFOI1";
        cases.push_back({ "a list of 2 GiB or more", file, false, file.find("LIST") + 4 });
    }
    std::string const bext = riff_chunk("bext", std::string(602, ' '));
    cases.push_back({ "bext and iXML with <TRACK_LIST>, LIST after the data",
                      wav_of(bext + riff_chunk("iXML", kIxml), kInfo), true });
    cases.push_back({ "<TRACK_LIST> in a LIST entry's text", wav_of(riff_chunk("LIST", "INFO" + riff_chunk("ICMT", kIxml)), ""), true });
    cases.push_back({ "data of size 0, then LIST", wav_of("", kInfo, 0, ""), true });
    cases.push_back({ "data of size 0, then the end", wav_of("", "", 0, ""), true });
    std::string const streamed = wav_of("", "", 0, std::string(400, '\0'));
    cases.push_back({ "data of size 0, then samples", streamed, false, streamed.find("data") + 8 });
    // A chunk of odd size with no pad byte puts the next one a byte early:
    // no chunk starts where it should, and libsndfile searches on for one.
    std::string const odd = wav_of("odd " + le32(3) + "abc" + riff_chunk("LIST", "INFO" + riff_chunk("IXYZ", "tag", 0xFFFFFFF3u)), "");
    cases.push_back({ "a bad LIST a byte early, after an unpadded chunk", odd, false, odd.find("IXYZ") });
    // A chunk of 3 GiB, which libsndfile takes for negative and reads on
    // inside: its "fact" frames, then the list right behind them.
    std::string const list = riff_chunk("LIST", "INFO" + riff_chunk("IXYZ", "tag", 0xFFFFFFF3u));
    std::string const fact = wav_of("fact" + le32(0xC3000004u) + le32(400) + list, "");
    cases.push_back({ "a bad LIST inside a fact chunk of 3 GiB", fact, false, fact.find("IXYZ") });
    // A chunk whose size, taken for negative, leads back into the file:
    // libsndfile went round and round over it, from a pipe for ever.
    std::string const back = wav_of("fact" + le32(0xFFFFFFF8u) + le32(400), "");
    cases.push_back({ "a fact chunk of size -8", back, false, back.find("fact") + 4 });
    // libsndfile reads a list's type as an entry, and INFO as an entry of
    // four bytes anywhere in a list: here the entry after it is past the
    // list, which a list of 1.6 GB holds, and libsndfile went round for ever.
    std::string const typed = wav_of(riff_chunk("LIST", std::string("LIST\0\0\0\0INFO", 12)
                                                + riff_chunk("ISFT", "Lavf") + "\xff\xff\xff\xff\xff\xff\xff\xff", 0x6300011Au), "");
    cases.push_back({ "an entry past its list after a list type of its own", typed, false,
                      typed.find("ISFT") + 12 });
    std::string const flac = "fLaC" + std::string(8, '\0') + "LIST" + std::string(8, '\xff');
    cases.push_back({ "not a WAV file", flac, true });
    return cases;
}

// libsndfile is stopped only where a chunk starts, however its reads split
// the bytes and wherever it reads first (by path it seeks to the chunks
// after the data): before a LIST entry past its chunk (sizes from -8 to -13
// made its own open spin for ever), before a list too large, and before the
// samples of a data chunk of size 0. Text that holds "LIST" is text.
TEST_F(DecoderTest, TheChunkGuardStopsLibsndfileWhereAChunkStartsOnly)
{
    std::string const path = s_dir + "/guarded";
    for (ChunkCase const& c : chunk_cases()) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        RegularFileInput input(fd, true, 0, int64_t(c.bytes.size()));
        uint8_t const* const bytes = reinterpret_cast<uint8_t const*>(c.bytes.data());
        for (size_t piece : { size_t(1), size_t(5), size_t(64), c.bytes.size() }) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
            WavChunkGuard guard(input);
            size_t given = 0;
            bool fits = true;
            for (size_t at = 0; at < c.bytes.size() && fits; at += piece) {
                size_t const size = std::min(piece, c.bytes.size() - at);
                size_t cut = 0;
                fits = guard.add(at, bytes + at, size, cut);
                EXPECT_LE(cut, size);
                given += cut;
            }
            EXPECT_EQ(fits, c.fits);
            if (!c.fits) {
                EXPECT_LE(given, c.fault);
            }
        }
        SCOPED_TRACE(std::string(c.name) + ", the first bytes, then the rest after a seek");
        WavChunkGuard guard(input);
        size_t cut = 0;
        EXPECT_TRUE(guard.add(0, bytes, 12, cut));
        size_t const rest = std::min<size_t>(c.bytes.size(), 36);
        bool const fits = guard.add(rest, bytes + rest, c.bytes.size() - rest, cut) && guard.add(12, bytes + 12, rest - 12, cut);
        EXPECT_EQ(fits, c.fits);
    }
}

// The same files by path and from a pipe through libsndfile alone: the
// ones the guard lets through open and give their samples, the others are
// refused.
TEST_F(DecoderTest, LibsndfileOpensTheGuardedFilesAlikeByPathAndFromAPipe)
{
    std::string const path = s_dir + "/guarded.wav";
    std::string const fifo = s_dir + "/guarded.fifo";
    for (ChunkCase const& c : chunk_cases()) {
        if (c.bytes.compare(0, 4, "fLaC") == 0)
            continue;
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        std::unique_ptr<DecodedFile> file;
        ASSERT_EQ(sndfile_open(path.c_str(), file) == STATUS_OK, c.fits);
        RawAudioFormat format;
        std::string const by_path = c.fits ? decode_whole(*file, format) : std::string();
        file.reset();
        FifoWriter writer(fifo, c.bytes);
        int const fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        PipeInput input(fd, true, -1);
        ASSERT_EQ(::sndfile_open("-", input, file) == STATUS_OK, c.fits) << "from a pipe";
        if (c.fits) {
            EXPECT_TRUE(decode_whole(*file, format) == by_path) << "other samples from a pipe";
            size_t const data = c.bytes.find("data");
            if (c.bytes.compare(0, 4, "RIFF") == 0) {
                EXPECT_EQ(by_path, c.bytes.substr(data + 8, uint8_t(c.bytes[data + 4]) | uint8_t(c.bytes[data + 5]) << 8))
                    << "other samples than the file's";
            }
        }
        file.reset();
    }
}

} // namespace
