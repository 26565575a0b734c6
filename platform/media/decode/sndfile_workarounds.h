// Workarounds for libsndfile and the libmpg123 it decodes MP3 with,
// kept apart from the decoder so that each can go once the library it works
// around no longer needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Input;

// Follows a WAV file's chunks as libsndfile is given its bytes while it
// opens the file, from one chunk's start to the next (offset 12, then each
// body's size and its pad byte), reading each header from the input once
// the bytes given reach it, and stops libsndfile before what it cannot take
// (see sndfile_workarounds.cpp): a LIST entry that reaches past its chunk,
// a LIST chunk of 2 GiB or more, whose size it takes for negative, and a
// data chunk of size 0 followed by bytes that are no chunk. A chunk ID
// counts only where a chunk starts: the same four letters in a chunk's text
// (an iXML chunk's <TRACK_LIST>) are text. Where the chunks lose their
// thread (bytes that are no chunk ID where one should start), libsndfile
// searches on byte by byte, and from there every LIST it is given counts,
// wherever it starts. Anything but a WAV file is let through untouched.
// The main thread.
class WavChunkGuard {
public:
    explicit WavChunkGuard(Input& input) : m_input(input) { }
    // The `size` bytes of the input from `offset` that libsndfile is about
    // to be given. False once they reach what it cannot take: it may then
    // be given only the first `cut` of them.
    bool add(uint64_t offset, uint8_t const* bytes, size_t size, size_t& cut);

private:
    static constexpr uint64_t NONE = UINT64_MAX;
    struct List {
        uint64_t next; // where its next entry starts
        uint64_t end;  // where its body ends
    };
    void start();
    bool chunk(uint64_t at, bool found_by_resync, uint64_t& fault);
    bool entries(uint64_t end, uint64_t& fault);
    uint32_t size_of(uint8_t const* bytes) const;

    Input& m_input;
    bool m_started = false;
    bool m_big_endian = false;
    bool m_rf64 = false;
    uint64_t m_rf64_data_size = 0xFFFFFFFFu; // an RF64 file's own, in its ds64 chunk
    uint64_t m_next = NONE;        // where the next chunk starts
    uint64_t m_resync_from = NONE; // where the chunks lost their thread
    int m_chunks = 0, m_entries = 0, m_resyncs = 0;
    std::vector<List> m_lists; // those whose entries are still to come
};
