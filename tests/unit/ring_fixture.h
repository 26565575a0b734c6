// The program's globals that the loader uses, and a fixture that runs the
// loader over a PatternTrack. Included by one file of each test executable.
#pragma once

#include "src/loader.h"
#include "src/sonvey.h"
#include "track_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

MediaTrack* mediaTrack = nullptr;
MediaFormat mediaFormat;
SoundPlayer* s = nullptr; // the feed runs without a player here

class RingTest : public ::testing::Test {
protected:
    // Stereo 16-bit: 4 bytes a frame; a chunk of 16 frames.
    static constexpr size_t kFrame = 4;
    static constexpr size_t B = 64;
    static constexpr size_t kRing = RING_CHUNKS * B;

    void use_track(size_t total, int fail_at = -1, uint32_t sample_format = AUDIO_SHORT)
    {
        mediaFormat = MediaFormat();
        mediaFormat.type = MEDIA_RAW_AUDIO;
        mediaFormat.raw_audio.format = sample_format;
        mediaFormat.raw_audio.channel_count = uint32_t(kFrame / audio_sample_size(sample_format));
        mediaFormat.raw_audio.frame_rate = 48000;
        mediaFormat.raw_audio.buffer_size = B;
        m_track = std::make_unique<PatternTrack>(total, kFrame, fail_at);
        m_wrapper = std::make_unique<MediaTrack>(m_track.get());
        mediaTrack = m_wrapper.get();
    }

    void TearDown() override
    {
        stop_loading();
        mediaTrack = nullptr;
    }

    // Waits (bounded) until the ring holds `bytes` loaded bytes and the
    // loader sleeps for free space. The loader looks for freed chunks once
    // more after it publishes, so a test that consumed before it slept could
    // see that look refill what the test freed.
    static bool wait_loaded(int32_t bytes)
    {
        for (int i = 0; i < 400; ++i) {
            int32_t count = -1, free_bytes = -1, sleepers = 0;
            if (sem_count(loadData, &count) == STATUS_OK && count == bytes
                && sem_count(loadFree, &free_bytes, &sleepers) == STATUS_OK && sleepers == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits (bounded) until the loader has ended by itself.
    static bool wait_ended()
    {
        for (int i = 0; i < 400; ++i) {
            int32_t count = -1;
            if (sem_count(loadData, &count) != STATUS_OK)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static void expect_pattern(std::vector<uint8_t> const& got, size_t from, size_t count, size_t offset = 0)
    {
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(got[offset + i], pattern_byte(from + i)) << "stream byte " << from + i;
    }

    std::unique_ptr<PatternTrack> m_track;
    std::unique_ptr<MediaTrack> m_wrapper;
};
