// A track that produces a known byte pattern, for driving the loader ring.
#pragma once

#include "platform/media/decode/decoder.h"
#include "platform/media/decode/media_file.h"

#include <atomic>
#include <cstring>

// Byte `i` of every stream is pattern_byte(i).
inline uint8_t pattern_byte(size_t i) { return uint8_t((i * 7 + i / 251) % 253 + 1); }

class PatternTrack : public DecodedTrack {
public:
    // `total` bytes in frames of `frame` bytes; reads fail from read number
    // `fail_at` on (counting from 0) when it is not negative.
    PatternTrack(size_t total, size_t frame, int fail_at = -1) : m_total(total), m_frame(frame), m_fail_at(fail_at) { }

    Status Negotiate(MediaFormat&) override { return STATUS_OK; }
    Status Read(void* buffer, int64_t& frames) override
    {
        int read = m_reads++;
        if (m_fail_at >= 0 && read >= m_fail_at)
            return STATUS_READ_FAILED;
        size_t left = (m_total - m_pos) / m_frame;
        if (left == 0)
            return STATUS_END_OF_STREAM;
        if (size_t(frames) > left)
            frames = int64_t(left);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < size_t(frames) * m_frame; ++i)
            out[i] = pattern_byte(m_pos + i);
        m_pos += size_t(frames) * m_frame;
        return STATUS_OK;
    }
    int Reads() const { return m_reads; }

private:
    size_t const m_total, m_frame;
    int const m_fail_at;
    size_t m_pos = 0;
    std::atomic<int> m_reads { 0 };
};
