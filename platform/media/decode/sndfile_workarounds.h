// Workarounds for libsndfile and the libmpg123 it decodes MP3 with,
// kept apart from the decoder so that each can go once the library it works
// around no longer needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Input;

// Whether libsndfile may be given `input`: all of a regular file is looked
// at, the first bytes of a one-pass input. False only for a WAV file that
// this libsndfile could not open without hanging, or whose samples it would
// not read (see sndfile_workarounds.cpp); FFmpeg, tried next, reads it
// safely. The main thread.
bool sndfile_may_open(Input& input);

// Watches a one-pass input's bytes as libsndfile is given them while it
// opens the input, for the LIST entry its open would spin on (see
// sndfile_workarounds.cpp), and for a LIST chunk of 2 GiB or more, whose
// size it takes for negative. The check before the open sees only the first
// bytes, and only the chunks where a walk from the start finds them, while
// libsndfile, given an input of unknown length, reads on past chunks it
// finds too long and may come upon a LIST chunk elsewhere: this sees every
// LIST chunk it is given, wherever it starts; and where libsndfile seeks
// (in a file), the entries and chunks it reads there. The main thread.
class ListEntryWatch {
public:
    // The `size` bytes of the input from `offset`, mostly where the last
    // ones ended. False once they hold such an entry or chunk: libsndfile
    // may then be given only the first `cut` of them, which stop before its
    // size.
    bool add(uint64_t offset, uint8_t const* bytes, size_t size, size_t& cut);

private:
    struct List {
        uint64_t next; // where its next entry starts
        uint64_t end;  // where its body ends
    };
    bool entry_fits(List& list);
    uint32_t last_size() const;

    uint64_t m_at = 0;      // the offset of the next byte
    uint64_t m_last = 0;    // the last eight bytes, the newest lowest
    uint64_t m_run = 0;     // how many bytes in a row end at m_at
    uint8_t m_head[12] {};  // the input's first bytes, which tell a WAV file
    bool m_watching = true; // until the input is found to be no WAV file
    bool m_big_endian = false;
    std::vector<List> m_lists; // those whose entries are still coming
};
