// The whole program over backend doubles: the paths that no real backend
// reaches here (an instance that already runs, a node without a clock), and
// the format and buffer bounds handed to the sound player.
#include "fake_backend.h"
#include "platform/media/media_roster.h"
#include "platform/media/sound_player.h"
#include "src/loader.h"
#include "src/sonvey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

int sonvey_main(int argc, char** argv);

class DriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/sonvey-driver-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_dir = dir;
        std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.2:sample_rate=44100 "
                              "-ac 1 -c:a pcm_s16le " + s_dir + "/tone.wav";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }

    void SetUp() override
    {
        uint32_t card = KIND_BUFFER_CONSUMER | KIND_PHYSICAL_OUTPUT | KIND_TIME_SOURCE;
        std::vector<std::unique_ptr<OutputBackend>> backends;
        auto live = std::make_unique<FakeBackend>(true, std::vector<OutputEntry> { output("Speakers", "spk") },
                                                  counters);
        live_backend = live.get();
        backends.push_back(std::move(live));
        backends.push_back(std::make_unique<FakeBackend>(
            false, std::vector<OutputEntry> { output("cap1"), output("card", "", card) }, counters));
        auto owned = std::make_unique<MediaRoster>(std::move(backends));
        roster = owned.get();
        MediaRoster::InstallForTesting(std::move(owned));
        node = MediaNodeRef();
        mediaFile = nullptr;
        mediaTrack = nullptr;
        mediaFormat = MediaFormat();
        s = nullptr;
    }
    void TearDown() override { MediaRoster::InstallForTesting(nullptr); }

    // Runs the program and returns what it printed on standard error.
    std::string run(std::vector<std::string> args, int expected_status = 0)
    {
        args.insert(args.begin(), "sonvey");
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string path = s_dir + "/stderr";
        fflush(stderr);
        int saved = dup(2);
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        close(file);
        int status = sonvey_main(int(argv.size()) - 1, argv.data());
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(status, expected_status);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    DormantNodeInfo dormant(char const* name)
    {
        DormantNodeInfo records[4];
        int32_t count = 4;
        roster->ListDormantNodes(records, &count, nullptr, nullptr, name, 0, 0);
        EXPECT_EQ(count, 1);
        return records[0];
    }

    static std::string s_dir;
    FakeCounters counters;
    MediaRoster* roster = nullptr;
    FakeBackend* live_backend = nullptr;
};

// Bytes of the 0.2 s, 44.1 kHz mono 16-bit tone.
constexpr size_t kToneBytes = 8820 * 2;

std::string DriverTest::s_dir;

TEST_F(DriverTest, AnInstanceThatAlreadyRunsIsReusedAndPlaysTheWholeFile)
{
    MediaNodeRef held;
    ASSERT_EQ(roster->Instantiate(dormant("cap1"), &held, 0), STATUS_OK);
    std::string wav = s_dir + "/tone.wav";
    std::string text = run({ "cap1", wav });
    std::string id = std::to_string(held.node);
    EXPECT_EQ(text, "There is an existing instance: id " + id + "\nusing dormant node 'cap1', live id " + id + "\n");
    // The track's own format, 44.1 kHz mono 16-bit, reached the player, and
    // every byte of the file was played and drained.
    EXPECT_EQ(counters.last_format.frame_rate, 44100.0f);
    EXPECT_EQ(counters.last_format.channel_count, 1u);
    EXPECT_EQ(counters.last_format.format, uint32_t(AUDIO_SHORT));
    // Exactly the file: no silence after its end.
    EXPECT_EQ(counters.bytes_written, kToneBytes);
    EXPECT_EQ(counters.drains, 1);
    EXPECT_EQ(counters.drops, 0);
    // The program dropped only its own reference.
    MediaNodeRef again;
    EXPECT_EQ(roster->NodeById(held.node, &again), STATUS_OK);
    EXPECT_EQ(loadThread, -1);
}

TEST_F(DriverTest, ANodeWithoutATimeSourceIsUsedUnstarted)
{
    // A plugin node timed by a card that has since gone has no clock left.
    MediaNodeRef plugin, card;
    ASSERT_EQ(roster->Instantiate(dormant("cap1"), &plugin, 0), STATUS_OK);
    ASSERT_EQ(roster->Instantiate(dormant("card"), &card, 0), STATUS_OK);
    ASSERT_EQ(roster->AssignTimeSource(plugin.node, card.node), STATUS_OK);
    roster->DropNode(card);
    std::string text = run({ "cap1", s_dir + "/tone.wav" });
    EXPECT_NE(text.find("using dormant node 'cap1'"), std::string::npos) << text;
    EXPECT_NE(text.find("TimeSource is NULL!\n"), std::string::npos) << text;
    EXPECT_GT(counters.bytes_written, 0u);
}

TEST_F(DriverTest, AMissingNodeAfterTheLoaderStartedStopsTheLoader)
{
    std::string text = run({ "nothing-here", s_dir + "/tone.wav" }, 2);
    EXPECT_EQ(text, "Found 0 matches for dormant nodes\ndid not find node: nothing-here\n");
    EXPECT_EQ(loadThread, -1);
    EXPECT_EQ(loadBuffer, nullptr);
    EXPECT_EQ(counters.devices_open, 0);
}

TEST_F(DriverTest, ALiveNodeGetsBuffersOfAtMostOneChunk)
{
    std::string text = run({ "spk", s_dir + "/tone.wav" });
    EXPECT_EQ(text, "using live node 'Speakers'\n");
    EXPECT_EQ(counters.last_format.buffer_size, 0u); // the platform chooses...
    EXPECT_EQ(counters.last_max_buffer, mediaFormat.raw_audio.buffer_size); // ...at most one chunk
    EXPECT_EQ(counters.bytes_written, kToneBytes);
}

TEST_F(DriverTest, ALiveBackendFailingAgainstItsServerFailsTheLiveQuery)
{
    struct Case {
        char const* what;
        Status open_status;
        std::string expected;
    } const cases[] = {
        // A server that is there but never took the connection.
        { "server busy or silent", STATUS_TIMED_OUT, "" },
        // No server at all: the live backend is simply absent.
        { "no server", STATUS_NO_SERVER, "Found 0 matches for dormant nodes\ndid not find node: spk\n" },
    };
    for (Case const& c : cases) {
        SetUp();
        live_backend->open_status = c.open_status;
        std::string expected = c.expected;
        if (expected.empty()) {
            char line[128];
            snprintf(line, sizeof line, "Error finding Nodes: %s (0x%" PRIx32 ")\n", status_text(c.open_status),
                     uint32_t(c.open_status));
            expected = line;
        }
        EXPECT_EQ(run({ "spk", s_dir + "/tone.wav" }, 2), expected) << c.what;
        EXPECT_EQ(counters.devices_open, 0) << c.what;
        TearDown();
    }
}

// Feeds a player without end, or ends the data in the first buffer when the
// cookie points at the player.
static void endless(void* cookie, void* buffer, size_t size, RawAudioFormat const&)
{
    memset(buffer, 0x11, size);
    if (auto* player = *static_cast<SoundPlayer**>(cookie))
        player->EndOfData(size / 2);
}

TEST_F(DriverTest, DeletingThePlayerBeforeTheDataHasPlayedOutIsAStop)
{
    struct Case {
        char const* what;
        bool end_of_data; // the player is in its final drain, not in a write
    } const cases[] = {
        { "blocked in a write", false },
        { "blocked in the final drain", true },
    };
    for (Case const& c : cases) {
        SetUp();
        counters.bytes_written = 0;
        counters.drains = 0;
        counters.drops = 0;
        counters.block_writes = !c.end_of_data;
        counters.block_drains = c.end_of_data;
        LiveNodeInfo live;
        int32_t count = 1;
        ASSERT_EQ(roster->ListLiveNodes(&live, &count, nullptr, nullptr, "spk", 0), STATUS_OK);
        ASSERT_EQ(count, 1);
        RawAudioFormat format;
        format.frame_rate = 48000;
        format.channel_count = 2;
        format.format = AUDIO_SHORT;
        SoundPlayer* ends = nullptr;
        auto* player = new SoundPlayer(live.node, &format, "TestPlayer", nullptr, endless, nullptr, &ends);
        ASSERT_EQ(player->InitCheck(), STATUS_OK) << c.what;
        if (c.end_of_data)
            ends = player;
        player->StartPlaying();
        player->MarkHasData(true);
        for (int i = 0; i < 200 && counters.blocked == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(counters.blocked, 1) << c.what;

        auto const start = std::chrono::steady_clock::now();
        delete player;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
        EXPECT_EQ(counters.drops, 1) << c.what;
        EXPECT_EQ(counters.drains, c.end_of_data ? 1 : 0) << c.what;
        // Only the part of the buffer before the end of the data was written.
        EXPECT_EQ(counters.bytes_written, c.end_of_data ? 64 * 4 / 2 : 0u) << c.what;
        TearDown();
    }
}
