// The sound-server backend against a real, private PulseAudio daemon that
// each test starts on a runtime directory of its own and stops again, even
// when the test fails.
#include "platform/media/output/output_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a program to its end and returns what it printed; its errors are dropped.
std::string run(std::vector<std::string> const& args, int* exit_code = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (auto const& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

sockaddr_un unix_address(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool can_connect(std::string const& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = unix_address(path);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// A socket of our own that listens at `path` and never says a word; -1 on failure.
int listen_silently(std::string const& path, int backlog)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = unix_address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

OutputEntry entry_for(std::string const& sink)
{
    OutputEntry entry;
    entry.name = sink;
    entry.key = sink;
    return entry;
}

// A private runtime directory, with every variable a client reads pointed
// into it for the test's length, so that no user's own server or files are
// touched.
class PulseRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sonvey-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (char const* name : { "HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER" }) {
            char const* value = getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", m_dir.c_str(), 1);
        SetServer(m_dir + "/native");
    }

    void TearDown() override
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void SetServer(std::string const& socket_path) { setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1); }

    std::string m_dir;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

RawAudioFormat stereo_s16();

// A private daemon with no sink of its own; tests load the sinks they need.
class PulseServer : public PulseRuntime {
protected:
    void SetUp() override
    {
        PulseRuntime::SetUp();
        if (!HasFatalFailure())
            StartDaemon();
    }

    void TearDown() override
    {
        StopDaemon(SIGTERM);
        PulseRuntime::TearDown();
    }

    void StartDaemon()
    {
        std::string socket_path = m_dir + "/native";
        std::ofstream(m_dir + "/server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path << "\n";
        m_daemon = fork();
        if (m_daemon == 0) {
            int log = open((m_dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            std::string script = m_dir + "/server.pa";
            execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                   "--use-pid-file=no", "--realtime=no", "--high-priority=no", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(m_daemon, 0);
        auto give_up = Clock::now() + 10s;
        while (!can_connect(socket_path)) {
            int status;
            ASSERT_EQ(waitpid(m_daemon, &status, WNOHANG), 0) << "the daemon exited: " << DaemonLog();
            ASSERT_LT(Clock::now(), give_up) << "the daemon never listened: " << DaemonLog();
            std::this_thread::sleep_for(20ms);
        }
    }

    // Stops the daemon with `signal` (SIGKILL at the latest after 5 s) and reaps it.
    void StopDaemon(int signal)
    {
        if (m_daemon <= 0)
            return;
        kill(m_daemon, signal);
        auto give_up = Clock::now() + 5s;
        int status;
        while (waitpid(m_daemon, &status, WNOHANG) == 0) {
            if (Clock::now() > give_up) {
                kill(m_daemon, SIGKILL);
                waitpid(m_daemon, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_daemon = -1;
    }

    std::string DaemonLog() const
    {
        std::ifstream log(m_dir + "/daemon.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    }

    // Loads a module into the running daemon; its index, or -1.
    int LoadModule(std::vector<std::string> args)
    {
        args.insert(args.begin(), { "pactl", "load-module" });
        int code = -1;
        std::string index = run(args, &code);
        return code == 0 ? std::atoi(index.c_str()) : -1;
    }

    int LoadNullSink(std::string const& name, std::string const& description)
    {
        return LoadModule({ "module-null-sink", "sink_name=" + name,
                            "sink_properties='device.description=\"" + description + "\"'" });
    }

    // A backend open on the daemon, and a device for `sink`.
    void OpenSink(std::string const& sink, std::unique_ptr<OutputBackend>& backend,
                  std::shared_ptr<OutputDevice>& device)
    {
        backend = make_pulse_backend();
        ASSERT_EQ(backend->Open(), STATUS_OK);
        ASSERT_EQ(backend->OpenDevice(entry_for(sink), device), STATUS_OK);
    }

    // A null sink named `sink`, and a backend and a device for it.
    void OpenNullSink(std::string const& sink, std::unique_ptr<OutputBackend>& backend,
                      std::shared_ptr<OutputDevice>& device)
    {
        ASSERT_GE(LoadNullSink(sink, sink), 0) << DaemonLog();
        OpenSink(sink, backend, device);
    }

    // A null sink named `sink`, whose module index goes to `module`, and a
    // stream on it given its whole buffer (1.2 s of `sound`, 100 ms long),
    // so that it plays and a drain has more than a second to play out.
    void OpenFullStream(std::string const& sink, std::vector<int16_t> const& sound, int& module,
                        std::unique_ptr<OutputBackend>& backend, std::shared_ptr<OutputDevice>& device,
                        std::unique_ptr<OutputStream>& stream)
    {
        module = LoadNullSink(sink, sink);
        ASSERT_GE(module, 0) << DaemonLog();
        ASSERT_NO_FATAL_FAILURE(OpenSink(sink, backend, device));
        ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 20, "TestPlayer", {}, stream), STATUS_OK);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(stream->Write(sound.data(), sound.size() * sizeof(int16_t)), STATUS_OK);
    }

    pid_t m_daemon = -1;
};

// What `pactl list sinks` says: name and description of each sink, in order.
std::vector<std::pair<std::string, std::string>> pactl_sinks()
{
    std::vector<std::pair<std::string, std::string>> sinks;
    std::istringstream text(run({ "pactl", "list", "sinks" }));
    std::string line;
    while (std::getline(text, line)) {
        auto field = [&line](char const* label) -> std::optional<std::string> {
            size_t at = line.find(label);
            if (at == std::string::npos || line.find_first_not_of("\t ") != at)
                return std::nullopt;
            return line.substr(at + std::strlen(label));
        };
        if (auto name = field("Name: "))
            sinks.emplace_back(*name, "");
        else if (auto description = field("Description: "); description && !sinks.empty())
            sinks.back().second = *description;
    }
    return sinks;
}

RawAudioFormat stereo_s16()
{
    RawAudioFormat format;
    format.frame_rate = 48000;
    format.channel_count = 2;
    format.format = AUDIO_SHORT;
    format.byte_order = AUDIO_LITTLE_ENDIAN;
    return format;
}

// Stereo 16-bit frames in which no frame is silent, so that they can be told
// apart from the silence a sink plays around them.
std::vector<int16_t> pattern(size_t frames)
{
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        samples[2 * i] = int16_t(i * 7 % 32000 + 1);
        samples[2 * i + 1] = int16_t(-int(i * 13 % 32000) - 1);
    }
    return samples;
}

TEST_F(PulseServer, ListMatchesTheServer)
{
    auto backend = make_pulse_backend();
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->Live());
    ASSERT_EQ(backend->Open(), STATUS_OK);

    std::string long_description;
    while (long_description.size() < 80)
        long_description += "Enceinte très longue ";
    struct Case {
        char const* label;
        std::vector<std::pair<std::string, std::string>> load;
    } const cases[] = {
        { "no sink", {} },
        { "one sink", { { "first", "First Output" } } },
        // Loaded in an order that is not alphabetical, to show the server's order is kept.
        { "several sinks", { { "zeta", "Zeta Speakers" }, { "alpha", long_description }, { "mid", "Mid" } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        std::vector<int> modules;
        for (auto const& [name, description] : test.load)
            modules.push_back(LoadNullSink(name, description));
        for (int module : modules)
            ASSERT_GE(module, 0) << DaemonLog();

        std::vector<OutputEntry> outputs;
        ASSERT_EQ(backend->ListOutputs(outputs), STATUS_OK);
        auto expected = pactl_sinks();
        ASSERT_EQ(expected.size(), test.load.size());
        ASSERT_EQ(outputs.size(), expected.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(outputs[i].key, expected[i].first);
            EXPECT_EQ(outputs[i].alias, expected[i].first);
            EXPECT_EQ(outputs[i].name, expected[i].second);
            EXPECT_EQ(outputs[i].kinds, uint32_t(KIND_BUFFER_CONSUMER | KIND_TIME_SOURCE));
        }
        for (int module : modules)
            run({ "pactl", "unload-module", std::to_string(module) });
    }
}

TEST_F(PulseServer, AcceptsWhatTheServerConverts)
{
    auto backend = make_pulse_backend();
    struct Case {
        char const* label;
        float rate;
        uint32_t channels;
        uint32_t format;
        bool accepted;
    } const cases[] = {
        { "all wildcards", 0, 0, 0, true },
        { "odd rate, many channels, 8-bit", 11025, 32, AUDIO_UCHAR, true },
        { "highest rate", 384000, 2, AUDIO_FLOAT, true },
        { "rate too high", 384001, 2, AUDIO_FLOAT, false },
        { "rate below one", 0.5f, 2, AUDIO_INT, false },
        { "too many channels", 48000, 33, AUDIO_SHORT, false },
        { "unknown sample code", 48000, 2, 0x3, false },
    };
    for (auto const& test : cases) {
        RawAudioFormat format;
        format.frame_rate = test.rate;
        format.channel_count = test.channels;
        format.format = test.format;
        EXPECT_EQ(backend->Accepts(entry_for("any"), format), test.accepted) << test.label;
    }
}

TEST_F(PulseServer, WriteSizeIsOneRefillOfWholeFrames)
{
    ASSERT_GE(LoadNullSink("out", "Out"), 0) << DaemonLog();
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    ASSERT_NO_FATAL_FAILURE(OpenSink("out", backend, device));

    struct Case {
        uint32_t format;
        uint32_t channels;
        size_t max_bytes;
        size_t expected;
    } const cases[] = {
        { AUDIO_SHORT, 2, 1 << 20, 12000 * 4 }, // 250 ms at 48 kHz
        { AUDIO_INT, 6, 1 << 20, 0 },   // 250 ms would not fit one block of shared memory
        { AUDIO_SHORT, 2, 1001, 1000 }, // capped, then rounded down to whole frames
        { AUDIO_FLOAT, 2, 3, 8 },       // never less than one frame
    };
    for (auto const& test : cases) {
        RawAudioFormat format = stereo_s16();
        format.format = test.format;
        format.channel_count = test.channels;
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(format, test.max_bytes, "TestPlayer", {}, stream), STATUS_OK);
        ASSERT_TRUE(stream);
        size_t const size = stream->Format().buffer_size;
        if (test.expected != 0) {
            EXPECT_EQ(size, test.expected) << test.channels << " channels, max " << test.max_bytes;
        } else {
            // A block of libpulse's pool is 64 KiB less its header.
            EXPECT_EQ(size % 24, 0u);
            EXPECT_GT(size, 60000u);
            EXPECT_LE(size, 65536u);
        }
    }
}

TEST_F(PulseServer, UnknownSinkFailsTheStream)
{
    ASSERT_GE(LoadNullSink("real", "Real"), 0) << DaemonLog();
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    ASSERT_NO_FATAL_FAILURE(OpenSink("missing", backend, device));
    std::unique_ptr<OutputStream> stream;
    EXPECT_EQ(device->OpenStream(stereo_s16(), 4096, "TestPlayer", {}, stream), STATUS_NAME_NOT_FOUND);
    EXPECT_FALSE(stream);
}

// Reads everything a pipe sink plays, on a thread of its own, until stopped.
class FifoReader {
public:
    explicit FifoReader(std::string const& path) : m_fd(open(path.c_str(), O_RDONLY | O_NONBLOCK))
    {
        if (m_fd >= 0)
            m_thread = std::thread([this] { read_all(); });
    }
    ~FifoReader()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    // The stereo 16-bit frames read so far that are not silent.
    std::vector<int16_t> Sound()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int16_t> samples;
        for (size_t at = 0; at + 4 <= m_bytes.size(); at += 4) {
            int16_t frame[2];
            std::memcpy(frame, &m_bytes[at], 4);
            if (frame[0] != 0 || frame[1] != 0)
                samples.insert(samples.end(), frame, frame + 2);
        }
        return samples;
    }

private:
    void read_all()
    {
        char buffer[65536];
        while (!m_stop) {
            pollfd ready { m_fd, POLLIN, 0 };
            if (poll(&ready, 1, 50) <= 0)
                continue;
            ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_bytes.insert(m_bytes.end(), buffer, buffer + got);
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_stop { false };
    std::mutex m_lock;
    std::vector<char> m_bytes;
    std::thread m_thread;
};

TEST_F(PulseServer, DrainedStreamDeliversEveryByte)
{
    std::string fifo = m_dir + "/fifo";
    // The system clock paces the sink as a sound card would.
    ASSERT_GE(LoadModule({ "module-pipe-sink", "file=" + fifo, "format=s16le", "rate=48000", "channels=2",
                           "sink_name=pipe", "use_system_clock_for_timing=yes" }),
              0)
        << DaemonLog();
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    ASSERT_NO_FATAL_FAILURE(OpenSink("pipe", backend, device));

    // A sound shorter than the prebuffer, which only the drain starts, and a
    // longer one whose last 50 ms are what an early return would cut; each
    // written from the caller's memory and filled into the stream's own.
    for (auto const& [frames, own_memory] :
         { std::pair(size_t(240), false), std::pair(size_t(24000), false), std::pair(size_t(24000), true) }) {
        SCOPED_TRACE(std::to_string(frames) + " frames" + (own_memory ? ", in the stream's memory" : ""));
        FifoReader reader(fifo);
        ASSERT_TRUE(reader.Ok());
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 16, "TestPlayer", {}, stream), STATUS_OK);
        std::vector<int16_t> const sound = pattern(frames);
        size_t const chunk = stream->Format().buffer_size;
        auto const* bytes = reinterpret_cast<uint8_t const*>(sound.data());
        size_t const total = sound.size() * sizeof(int16_t);
        for (size_t at = 0; at < total; at += chunk) {
            size_t const n = std::min(chunk, total - at);
            if (!own_memory) {
                ASSERT_EQ(stream->Write(bytes + at, n), STATUS_OK);
                continue;
            }
            // A block asked for and then not used is never played.
            if (at == 0) {
                ASSERT_NE(static_cast<uint8_t*>(stream->WriteBuffer(n)), nullptr);
            }
            auto* block = static_cast<uint8_t*>(stream->WriteBuffer(n));
            ASSERT_NE(block, nullptr);
            std::memcpy(block, bytes + at, n);
            ASSERT_EQ(stream->Write(block, n), STATUS_OK);
        }
        ASSERT_EQ(stream->Drain(), STATUS_OK);
        // Closing drops whatever the server still holds: only what the drain
        // waited for can come out of the pipe now.
        stream.reset();

        std::vector<int16_t> heard;
        auto give_up = Clock::now() + 3s;
        while ((heard = reader.Sound()).size() < sound.size() && Clock::now() < give_up)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(heard.size(), sound.size());
        EXPECT_TRUE(heard == sound) << "the samples changed on the way";
    }
}

TEST_F(PulseServer, InterruptEndsABlockedWriteOrDrainAtOnce)
{
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    ASSERT_NO_FATAL_FAILURE(OpenNullSink("out", backend, device));
    std::vector<int16_t> const sound = pattern(4800);
    size_t const bytes = sound.size() * sizeof(int16_t);

    for (bool drain : { false, true }) {
        SCOPED_TRACE(drain ? "blocked in the drain" : "blocked in a write");
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 20, "TestPlayer", {}, stream), STATUS_OK);
        // Nearly a second queued (the stream's whole buffer): a writer that
        // goes on waits for the sink, and a drain for a good part of it (the
        // sink renders the rest ahead), far longer than the stopper's delay
        // even on a loaded machine.
        for (int i = 0; i < 18; ++i)
            ASSERT_EQ(stream->Write(sound.data(), bytes), STATUS_OK);
        std::atomic<bool> sent { false };
        Clock::time_point interrupted;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            interrupted = Clock::now();
            sent = true;
            stream->Interrupt();
        });
        Status status = STATUS_OK;
        if (drain) {
            status = stream->Drain();
        } else {
            auto give_up = Clock::now() + 5s;
            while (status == STATUS_OK && Clock::now() < give_up)
                status = stream->Write(sound.data(), bytes);
        }
        auto const returned = Clock::now();
        stopper.join();
        EXPECT_EQ(status, STATUS_INTERRUPTED) << status_text(status);
        ASSERT_TRUE(sent);
        EXPECT_LT(returned - interrupted, 500ms);
        // Stopped for good: later calls return at once, and the queue goes.
        EXPECT_EQ(stream->Write(sound.data(), bytes), STATUS_INTERRUPTED);
        EXPECT_EQ(stream->Drain(), STATUS_INTERRUPTED);
        auto const dropping = Clock::now();
        stream->Drop();
        EXPECT_LT(Clock::now() - dropping, 1s);
    }
}

// The clients of the daemon that this process made.
int own_clients()
{
    std::istringstream text(run({ "pactl", "list", "clients" }));
    std::string line;
    int count = 0;
    while (std::getline(text, line))
        count += line.find("application.name = \"sonvey\"") != std::string::npos;
    return count;
}

TEST_F(PulseServer, ARunNeedsOneConnection)
{
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    ASSERT_NO_FATAL_FAILURE(OpenNullSink("out", backend, device));
    std::vector<OutputEntry> outputs;
    ASSERT_EQ(backend->ListOutputs(outputs), STATUS_OK);
    std::unique_ptr<OutputStream> stream;
    ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 16, "TestPlayer", {}, stream), STATUS_OK);
    // The listing's connection now carries the stream.
    EXPECT_EQ(own_clients(), 1);
    // Whoever comes while the stream holds it is turned away, without a
    // connection of its own, and the stream goes on working.
    std::unique_ptr<OutputStream> second;
    EXPECT_EQ(device->OpenStream(stereo_s16(), 1 << 16, "TestPlayer", {}, second), -EBUSY);
    EXPECT_FALSE(second);
    EXPECT_EQ(backend->ListOutputs(outputs), -EBUSY);
    EXPECT_EQ(own_clients(), 1);
    std::vector<int16_t> const sound = pattern(480);
    EXPECT_EQ(stream->Write(sound.data(), sound.size() * sizeof(int16_t)), STATUS_OK);
    stream.reset();
    // Given back: the backend lists on it again and opens the next stream on
    // it, and nothing else is left.
    EXPECT_EQ(backend->ListOutputs(outputs), STATUS_OK);
    EXPECT_EQ(outputs.size(), 1u);
    ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 16, "TestPlayer", {}, second), STATUS_OK);
    EXPECT_EQ(own_clients(), 1);
}

TEST_F(PulseServer, AServerTooBusyToTakeAConnectionIsAskedAgain)
{
    // A socket whose queue of new connections is full: one connection waits
    // in a queue of none, and every further connect fails with EAGAIN, as on
    // a server that forty clients reach at once.
    std::string busy = m_dir + "/busy";
    int listener = listen_silently(busy, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = unix_address(busy);
    int queued = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The server's socket, as the clients see it: the busy one first, then
    // (when the queue "empties") the daemon's.
    std::string link = m_dir + "/server";
    auto point_at = [&](std::string const& target) {
        std::string next = link + ".next";
        ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    };
    point_at(busy);
    SetServer(link);

    {
        SCOPED_TRACE("busy for a moment");
        std::thread drain([&] {
            std::this_thread::sleep_for(300ms);
            point_at(m_dir + "/native");
        });
        auto backend = make_pulse_backend();
        auto start = Clock::now();
        Status status = backend->Open();
        auto took = Clock::now() - start;
        drain.join();
        EXPECT_EQ(status, STATUS_OK) << status_text(status);
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 2s);
    }
    {
        SCOPED_TRACE("busy for good");
        point_at(busy);
        auto backend = make_pulse_backend();
        auto start = Clock::now();
        Status status = backend->Open();
        // Not "no server": there is one, and it failed within the bound
        // for a busy server (five seconds).
        EXPECT_EQ(status, STATUS_TIMED_OUT) << status_text(status);
        EXPECT_LT(Clock::now() - start, 8s);
    }
    close(queued);
    close(listener);
}

TEST_F(PulseRuntime, OpenFailsQuietlyWithoutAServer)
{
    std::string silent = m_dir + "/silent";
    int listener = listen_silently(silent, 4);
    ASSERT_GE(listener, 0);

    struct Case {
        char const* label;
        std::string socket;
    } const cases[] = {
        { "no socket", m_dir + "/absent" },
        { "server that never answers", silent },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        SetServer(test.socket);
        auto backend = make_pulse_backend();
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        Status status = backend->Open();
        auto took = Clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(status == STATUS_NO_SERVER || status == STATUS_TIMED_OUT) << status_text(status);
        EXPECT_LT(took, 3s);

        std::vector<OutputEntry> outputs(1);
        EXPECT_LT(backend->ListOutputs(outputs), 0);
        EXPECT_TRUE(outputs.empty());
        std::shared_ptr<OutputDevice> device;
        EXPECT_LT(backend->OpenDevice(entry_for("any"), device), 0);
    }
    close(listener);
}

TEST_F(PulseServer, LosingTheOutputEndsWriteAndDrain)
{
    enum Loss { UNLOAD_SINK, FREEZE_SERVER, KILL_SERVER };
    struct Case {
        char const* label;
        Loss loss;
        Status write_fails; // 0: any negative status
    } const cases[] = {
        { "sink unloaded", UNLOAD_SINK, 0 },
        { "server stopped, never answering", FREEZE_SERVER, STATUS_TIMED_OUT },
        { "server killed", KILL_SERVER, 0 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        if (m_daemon <= 0) {
            ASSERT_NO_FATAL_FAILURE(StartDaemon());
        }
        int module = LoadNullSink("doomed", "Doomed");
        ASSERT_GE(module, 0) << DaemonLog();
        std::unique_ptr<OutputBackend> backend;
        std::shared_ptr<OutputDevice> device;
        ASSERT_NO_FATAL_FAILURE(OpenSink("doomed", backend, device));
        std::unique_ptr<OutputStream> stream;
        ASSERT_EQ(device->OpenStream(stereo_s16(), 1 << 16, "TestPlayer", {}, stream), STATUS_OK);

        std::vector<int16_t> const sound = pattern(480);
        size_t const bytes = sound.size() * sizeof(int16_t);
        // A quarter of a second of sound first, so that the stream is
        // playing and its buffer full when the output goes.
        for (int i = 0; i < 25; ++i)
            ASSERT_EQ(stream->Write(sound.data(), bytes), STATUS_OK);
        auto lost = Clock::now();
        if (test.loss == KILL_SERVER)
            StopDaemon(SIGKILL);
        else if (test.loss == FREEZE_SERVER)
            kill(m_daemon, SIGSTOP);
        else
            run({ "pactl", "unload-module", std::to_string(module) });

        Status status = STATUS_OK;
        // Each wait is bounded by a few seconds; the bound here only tells a
        // write that never fails from one that fails late on a loaded machine.
        while (status == STATUS_OK && Clock::now() - lost < 15s)
            status = stream->Write(sound.data(), bytes);
        EXPECT_LT(Clock::now() - lost, 10s);
        if (test.write_fails != 0) {
            EXPECT_EQ(status, test.write_fails) << status_text(status);
        } else {
            EXPECT_LT(status, 0);
        }
        auto drained = Clock::now();
        EXPECT_LT(stream->Drain(), 0);
        // The drain's bound, 2 s for the server's answer and twice the
        // stream's 1.25 s buffer, also covers what the sink had queued.
        EXPECT_LT(Clock::now() - drained, 8s);

        if (test.loss != UNLOAD_SINK) {
            StopDaemon(SIGKILL);
            std::vector<OutputEntry> outputs;
            EXPECT_LT(backend->ListOutputs(outputs), 0);
            EXPECT_TRUE(outputs.empty());
        }
    }
}

TEST_F(PulseServer, ASinkUnloadedWhileTheEndPlaysOutFailsTheDrainAtOnce)
{
    // More than a second to play out, which a drain that only sleeps would
    // sleep through.
    std::vector<int16_t> const sound = pattern(4800);
    int module = -1;
    std::unique_ptr<OutputBackend> backend;
    std::shared_ptr<OutputDevice> device;
    std::unique_ptr<OutputStream> stream;
    ASSERT_NO_FATAL_FAILURE(OpenFullStream("doomed", sound, module, backend, device, stream));
    Clock::time_point unloaded;
    std::thread unloader([&] {
        std::this_thread::sleep_for(200ms);
        run({ "pactl", "unload-module", std::to_string(module) });
        unloaded = Clock::now();
    });
    Status const status = stream->Drain();
    auto const returned = Clock::now();
    unloader.join();
    EXPECT_EQ(status, STATUS_DEVICE_FAILED) << status_text(status);
    EXPECT_LT(returned - unloaded, 1s);
}

// A sink the user suspends holds a write or the drain for as long as it stays
// suspended, past every stall limit, and the sound goes on once it resumes;
// a server that stops answering meanwhile still times out.
TEST_F(PulseServer, ASuspendedSinkPausesWritesAndTheDrain)
{
    struct Case {
        char const* label;
        bool in_drain; // suspended while the end plays out, not while writing
        bool freeze;   // the server stops answering while the sink is suspended
    } const cases[] = {
        { "suspended while writing", false, false },
        { "suspended while draining", true, false },
        { "server stopped while suspended", false, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        if (m_daemon <= 0) {
            ASSERT_NO_FATAL_FAILURE(StartDaemon());
        }
        std::vector<int16_t> const sound = pattern(4800);
        size_t const bytes = sound.size() * sizeof(int16_t);
        int module = -1;
        std::unique_ptr<OutputBackend> backend;
        std::shared_ptr<OutputDevice> device;
        std::unique_ptr<OutputStream> stream;
        ASSERT_NO_FATAL_FAILURE(OpenFullStream("nap", sound, module, backend, device, stream));
        // Longer than the stall limit of a write (5 s) and the drain's bound
        // (4.5 s), each with the server's 2 s on top.
        std::thread user([&] {
            run({ "pactl", "suspend-sink", "nap", "1" });
            if (test.freeze) {
                std::this_thread::sleep_for(500ms);
                kill(m_daemon, SIGSTOP);
                return;
            }
            std::this_thread::sleep_for(8s);
            run({ "pactl", "suspend-sink", "nap", "0" });
        });
        auto const start = Clock::now();
        Status status = STATUS_OK;
        if (!test.in_drain) {
            // Two seconds of sound more than the buffer holds.
            for (int i = 0; i < 20 && status == STATUS_OK; ++i)
                status = stream->Write(sound.data(), bytes);
        }
        if (status == STATUS_OK)
            status = stream->Drain();
        auto const took = Clock::now() - start;
        user.join();
        if (test.freeze) {
            EXPECT_EQ(status, STATUS_TIMED_OUT) << status_text(status);
            EXPECT_LT(took, 8s);
            StopDaemon(SIGKILL);
            continue;
        }
        EXPECT_EQ(status, STATUS_OK) << status_text(status);
        EXPECT_GT(took, 8s);
        EXPECT_LT(took, 14s);
    }
}

} // namespace
