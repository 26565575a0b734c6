#include "ring_fixture.h"

#include <random>

TEST_F(RingTest, FillsTheRingAndWaitsWhenNothingIsConsumed)
{
    use_track(20 * B);
    ASSERT_TRUE(init_loading());
    ASSERT_TRUE(wait_loaded(int32_t(kRing)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first chunk alone, so that playback can start, then the rest in one.
    EXPECT_EQ(m_track->Reads(), 2);
    EXPECT_EQ(loadTogo, int32_t(kRing));

    // Stopped mid-file: the waiting loader wakes, is joined, and all is reset.
    stop_loading();
    EXPECT_EQ(loadThread, -1);
    EXPECT_EQ(loadData, -1);
    EXPECT_EQ(loadFree, -1);
    EXPECT_EQ(loadBuffer, nullptr);
    EXPECT_EQ(loadTogo, 0);
}

// The loader sleeps until a batch of chunks is free and refills them in one
// read, so that it wakes once for every few chunks the feed takes.
TEST_F(RingTest, RefillsABatchOfFreedChunksInOneGo)
{
    use_track(40 * B);
    ASSERT_TRUE(init_loading());
    ASSERT_TRUE(wait_loaded(int32_t(kRing)));
    std::vector<uint8_t> got(LOAD_BATCH * B);
    ASSERT_TRUE(get_data(got.data(), (LOAD_BATCH - 1) * B));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_track->Reads(), 2);
    ASSERT_TRUE(get_data(got.data() + (LOAD_BATCH - 1) * B, B));
    ASSERT_TRUE(wait_loaded(int32_t(kRing)));
    EXPECT_EQ(m_track->Reads(), 3);
    expect_pattern(got, 0, LOAD_BATCH * B);
}

TEST_F(RingTest, OneChunkTrackEndsByItselfAndStopsAtOnce)
{
    use_track(B);
    ASSERT_TRUE(init_loading());
    ASSERT_TRUE(wait_ended());
    std::vector<uint8_t> got(B);
    EXPECT_TRUE(get_data(got.data(), B));
    expect_pattern(got, 0, B);
    EXPECT_FALSE(get_data(got.data(), B));
    EXPECT_EQ(got, std::vector<uint8_t>(B, 0));

    stop_loading();
    EXPECT_EQ(loadThread, -1);
    EXPECT_EQ(loadData, -1);
    EXPECT_EQ(loadFree, -1);
}

TEST_F(RingTest, ShortLastReadPublishesOnlyItsBytes)
{
    // Six and a half chunks: the short read lands in a slot that still holds
    // an earlier chunk's audio, which must never come out again.
    size_t const total = 6 * B + B / 2;
    use_track(total);
    ASSERT_TRUE(init_loading());
    std::vector<uint8_t> got(8 * B);
    for (size_t at = 0; at < got.size(); at += B)
        get_data(got.data() + at, B);
    expect_pattern(got, 0, total);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(total), got.end()), std::vector<uint8_t>(got.size() - total, 0));
}

TEST_F(RingTest, ReadErrorOnTheFirstReadLeavesTheRingEmpty)
{
    use_track(10 * B, 0);
    ASSERT_TRUE(init_loading()); // returns at once: the loader has ended
    std::vector<uint8_t> got(B, 0xAA);
    EXPECT_FALSE(get_data(got.data(), B));
    EXPECT_EQ(got, std::vector<uint8_t>(B, 0));
}

TEST_F(RingTest, TheLoaderKeepsWhyTheDataEnded)
{
    struct Case {
        char const* what;
        size_t total;
        int fail_at;
        Status why;
        size_t loaded;
    } const cases[] = {
        { "the end of the track", 2 * B + B / 2, -1, STATUS_OK, 2 * B + B / 2 },
        { "a read error after the first chunk", 20 * B, 1, STATUS_READ_FAILED, B },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        use_track(c.total, c.fail_at);
        ASSERT_TRUE(init_loading());
        ASSERT_TRUE(wait_ended());
        std::vector<uint8_t> got(kRing);
        EXPECT_TRUE(get_data(got.data(), kRing));
        expect_pattern(got, 0, c.loaded);
        stop_loading(); // joins the loader, whose word loadError is
        EXPECT_EQ(loadError, c.why) << status_text(loadError);
    }
}

TEST_F(RingTest, RefusesFormatsTheLoaderCannotKeepOnTheFrameGrid)
{
    struct Case {
        char const* what;
        uint32_t format;
        uint32_t channels;
        size_t buffer;
    } const cases[] = {
        { "no sample size", 0, 2, B },
        { "no channels", AUDIO_SHORT, 0, B },
        { "no buffer", AUDIO_SHORT, 2, 0 },
        { "buffer not whole frames", AUDIO_SHORT, 2, B + 2 },
        { "ring larger than 32 bits count", AUDIO_SHORT, 2, size_t(1) << 30 },
    };
    for (Case const& c : cases) {
        use_track(10 * B);
        mediaFormat.raw_audio.format = c.format;
        mediaFormat.raw_audio.channel_count = c.channels;
        mediaFormat.raw_audio.buffer_size = c.buffer;
        EXPECT_FALSE(init_loading()) << c.what;
        EXPECT_EQ(loadThread, -1) << c.what;
        EXPECT_EQ(loadData, -1) << c.what;
        EXPECT_EQ(loadBuffer, nullptr) << c.what;
    }
}

TEST_F(RingTest, BytesComeOutInStreamOrderAcrossManyWraps)
{
    size_t const total = 500 * B + 3 * kFrame; // many wraps, and a short end
    use_track(total);
    ASSERT_TRUE(init_loading());
    std::vector<uint8_t> got;
    got.reserve(total + 8 * B);
    std::thread consumer([&] {
        std::mt19937 random(1234);
        // Mostly requests the player may make, some far larger than the ring.
        std::uniform_int_distribution<size_t> small(1, B);
        std::uniform_int_distribution<size_t> large(3 * B, 9 * B);
        std::vector<uint8_t> buffer(9 * B);
        for (;;) {
            size_t size = random() % 10 == 0 ? large(random) : small(random);
            bool more = get_data(buffer.data(), size);
            got.insert(got.end(), buffer.begin(), buffer.begin() + long(size));
            if (!more)
                break;
        }
    });
    consumer.join();
    ASSERT_GE(got.size(), total);
    expect_pattern(got, 0, total);
    for (size_t i = total; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0) << "silence after the end, byte " << i;
}
