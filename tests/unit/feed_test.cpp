#include "ring_fixture.h"

#include "platform/app_services/application.h"

#include <atomic>

// Request patterns that reach each branch of the feed, over a scripted track.
TEST_F(RingTest, RequestEndingExactlyAtTheEndOfTheRingTakesTheWrapBranch)
{
    use_track(40 * B);
    ASSERT_TRUE(init_loading());
    std::vector<uint8_t> got(kRing);
    ASSERT_TRUE(get_data(got.data(), 96));
    EXPECT_EQ(loadPos, 96u);
    ASSERT_TRUE(get_data(got.data(), kRing - 96));
    EXPECT_EQ(loadPos, 0u);
    expect_pattern(got, 96, kRing - 96);
}

TEST_F(RingTest, RequestCrossingTheEndIsCopiedInStreamOrder)
{
    use_track(40 * B);
    ASSERT_TRUE(init_loading());
    ASSERT_TRUE(wait_loaded(int32_t(kRing)));
    std::vector<uint8_t> got(kRing);
    size_t const first = kRing - 56;
    ASSERT_TRUE(get_data(got.data(), first));
    ASSERT_TRUE(get_data(got.data(), 100)); // 56 bytes before the end, 44 after
    EXPECT_EQ(loadPos, 44u);
    expect_pattern(got, first, 100);
    // Free space went back in the amounts consumed: once the loader sleeps
    // again (less than a batch free), loaded plus free is the whole ring, and
    // the free space holds the part of a chunk that was taken.
    int32_t loaded = -1, free_bytes = -1;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(sem_count(loadData, &loaded), STATUS_OK);
        ASSERT_EQ(sem_count(loadFree, &free_bytes), STATUS_OK);
        if (free_bytes < int32_t(LOAD_BATCH * B) && size_t(loaded + free_bytes) == kRing)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(free_bytes, int32_t(LOAD_BATCH * B));
    EXPECT_EQ(size_t(loaded + free_bytes), kRing);
    EXPECT_EQ(size_t(free_bytes) % B, (first + 100) % B);
}

TEST_F(RingTest, EndOfDataGivesTheRestThenSilenceThenFalse)
{
    struct Case {
        char const* what;
        size_t total;
        size_t request;
        uint32_t sample_format;
        uint8_t silence;
    } const cases[] = {
        { "fewer bytes left than asked", 100, 150, AUDIO_SHORT, 0x00 },
        { "nothing loaded at all", 0, 40, AUDIO_SHORT, 0x00 },
        { "8-bit unsigned silence", 12, 20, AUDIO_UCHAR, 0x80 },
        { "float silence", 8, 24, AUDIO_FLOAT, 0x00 },
    };
    for (Case const& c : cases) {
        use_track(c.total, -1, c.sample_format);
        ASSERT_TRUE(init_loading()) << c.what;
        std::vector<uint8_t> got(c.request, 0xAA);
        size_t filled = 12345;
        bool first = get_data(got.data(), c.request, &filled);
        size_t const audio = std::min(c.total, c.request);
        EXPECT_EQ(first, c.total > 0) << c.what;
        EXPECT_EQ(filled, audio) << c.what; // what the player plays before the end
        expect_pattern(got, 0, audio);
        for (size_t i = audio; i < c.request; ++i)
            ASSERT_EQ(got[i], c.silence) << c.what << ", byte " << i;
        std::fill(got.begin(), got.end(), 0xAA);
        EXPECT_FALSE(get_data(got.data(), c.request, &filled)) << c.what;
        EXPECT_EQ(filled, 0u) << c.what;
        EXPECT_EQ(got, std::vector<uint8_t>(c.request, c.silence)) << c.what;
        stop_loading();
    }
}

TEST_F(RingTest, PlayBufferAsksTheApplicationToQuitWhenNothingIsLeft)
{
    Application app("application/x-vnd.orvo.sonvey-test");
    use_track(B);
    ASSERT_TRUE(init_loading());
    std::vector<uint8_t> buffer(B);
    RawAudioFormat const& format = mediaFormat.raw_audio;
    PlayBuffer(nullptr, buffer.data(), B, format); // the audio: no request
    PlayBuffer(nullptr, buffer.data(), B, format); // nothing left: quit
    // The loop returns only once a quit request has been handled; a watchdog
    // keeps a missing request from hanging the test.
    std::atomic<bool> done { false }, fired { false };
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            fired = true;
            app.Post(QUIT_REQUESTED);
        }
    });
    app.RunLoop();
    done = true;
    watchdog.join();
    EXPECT_FALSE(fired);
}
