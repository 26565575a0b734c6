// Two workarounds: a guard that follows a WAV file's chunks as libsndfile
// opens it, and stops it before the LIST chunks its open would spin on and
// the empty data chunks whose samples it would not read; and a silencer for
// the libmpg123 messages it leaves on.
#include "sndfile_workarounds.h"

#include "decoder.h"

#include <dlfcn.h>
#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// libsndfile 1.2.0, Debian's here and the newest this was tried with, skips
// an INFO entry it does not know by its size taken as a signed 32-bit
// number, so a size of -8 to -13 moves it back onto the entry it has just
// read, and its open spins for ever in memory without another read: no limit
// on its I/O can stop it. Up to that version libsndfile is therefore not
// given a WAV or RF64 file's LIST entry that reaches past the end of its
// LIST chunk or of the file, and its open is refused. No sound file is
// written that way, and FFmpeg, tried next, reads such a file safely. No
// fixed version is known here, so a newer libsndfile is trusted: raise
// GUARDED_UP_TO should a newer one be found to spin too.
constexpr int GUARDED_UP_TO[3] = { 1, 2, 0 };

// Whether the libsndfile in use (not the one built against) is one that
// spins. sf_version_string gives "libsndfile-1.2.0" and the like; a string
// that cannot be read is taken for a version that spins.
bool guard_needed()
{
    static bool const needed = [] {
        char const* const text = sf_version_string();
        int version[3] = { 0, 0, 0 };
        if (!text || sscanf(text, "libsndfile-%d.%d.%d", &version[0], &version[1], &version[2]) < 2)
            return true;
        for (int i = 0; i < 3; ++i) {
            if (version[i] != GUARDED_UP_TO[i])
                return version[i] < GUARDED_UP_TO[i];
        }
        return true;
    }();
    return needed;
}

// How many chunks, LIST entries and chunk IDs found by a resync are looked
// at; past that the file is taken as it is. It bounds the guard's cost for a
// file of a great many chunks.
enum { MAX_CHUNKS = 4096 };

uint64_t little_endian(uint8_t const* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

bool is_id(uint8_t const* bytes)
{
    return std::all_of(bytes, bytes + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

uint32_t WavChunkGuard::size_of(uint8_t const* bytes) const
{
    if (m_big_endian)
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    return uint32_t(little_endian(bytes, 4));
}

// Looks at the first bytes, which tell a WAV file.
void WavChunkGuard::start()
{
    m_started = true;
    uint8_t head[12];
    if (!read_exactly(m_input, 0, head, sizeof head) || memcmp(head + 8, "WAVE", 4) != 0)
        return;
    m_big_endian = memcmp(head, "RIFX", 4) == 0;
    m_rf64 = memcmp(head, "RF64", 4) == 0;
    if (m_big_endian || m_rf64 || memcmp(head, "RIFF", 4) == 0)
        m_next = 12;
}

// The chunk whose header is at `at`, the one the walk has come to or a LIST
// found by a resync: false for one libsndfile must not be given, whose
// bytes from `fault` on it is then not given.
bool WavChunkGuard::chunk(uint64_t at, bool found_by_resync, uint64_t& fault)
{
    uint8_t header[8];
    if (!read_exactly(m_input, int64_t(at), header, sizeof header)) {
        m_next = NONE; // the end of the input
        return true;
    }
    uint64_t size = size_of(header + 4);
    uint64_t const body = at + 8;
    uint64_t next = body + size + (size & 1);
    uint8_t sizes[16];
    if (memcmp(header, "LIST", 4) == 0) {
        if (guard_needed() && size >= 0x80000000u) {
            // A size libsndfile takes for negative: it grows its header
            // buffer over it, read after read in vain, without end.
            fault = at + 4;
            return false;
        }
        int64_t const length = m_input.Length();
        uint64_t const list_end = length >= 0 ? std::min<uint64_t>(body + size, uint64_t(length)) : body + size;
        // libsndfile reads a list of up to 8 bytes as a type alone.
        if (guard_needed() && size > 8 && m_lists.size() < MAX_CHUNKS)
            m_lists.push_back({ body, list_end });
    } else if (found_by_resync) {
        return true;
    } else if (!is_id(header)) {
        // No chunk starts here, and libsndfile searches on, byte by byte:
        // from here any LIST it is given may be one it parses.
        m_resync_from = at;
        next = NONE;
    } else if (size >= 0x80000000u && memcmp(header, "data", 4) != 0) {
        // libsndfile skips a chunk by its size taken as a signed 32-bit
        // number. Back to a place in the file, it reads the same chunks
        // again, round and round, its header buffer growing without end
        // from a pipe; back past the file's start, it does not skip the
        // chunk and goes on reading inside the body, where no walk can
        // follow it.
        if (int64_t(body) + int32_t(size) >= 0) {
            fault = at + 4;
            return false;
        }
        m_resync_from = body;
        next = NONE;
    } else if (memcmp(header, "fact", 4) == 0 && size < 4) {
        next = body + 4; // libsndfile reads four bytes of it all the same
    } else if (m_rf64 && memcmp(header, "ds64", 4) == 0 && size >= 16
               && read_exactly(m_input, int64_t(body), sizes, sizeof sizes)) {
        m_rf64_data_size = little_endian(sizes + 8, 8);
    } else if (memcmp(header, "data", 4) == 0 && m_rf64 && size == 0xFFFFFFFFu) {
        next = body + m_rf64_data_size + (m_rf64_data_size & 1);
    } else if (memcmp(header, "data", 4) == 0 && size == 0) {
        // An empty data chunk, and then the end of the file or another
        // chunk, holds no samples. One followed by bytes that are no
        // chunk is what a writer that streams leaves when it cannot go
        // back to fill in the size; libsndfile (up to 1.2.0 at least)
        // reads no sample of it, where FFmpeg reads them to the end.
        uint8_t id[4];
        if (read_exactly(m_input, int64_t(body), id, sizeof id) && !is_id(id)) {
            fault = body;
            return false;
        }
    }
    m_next = ++m_chunks < MAX_CHUNKS ? next : NONE;
    return true;
}

// The entries of the LIST chunks that start before `end`: false at one that
// reaches past its chunk. libsndfile reads a list's type as one of its
// entries, and so an INFO or adtl marker anywhere in it as an entry of four
// bytes with no size, and it reads an entry that starts inside the body
// whole, even where its header runs past the body's end.
bool WavChunkGuard::entries(uint64_t end, uint64_t& fault)
{
    for (size_t n = 0; n < m_lists.size();) {
        List& list = m_lists[n];
        uint8_t header[8];
        while (list.next < std::min(list.end, end) && m_entries < MAX_CHUNKS
               && read_exactly(m_input, int64_t(list.next), header, sizeof header)) {
            ++m_entries;
            if (memcmp(header, "INFO", 4) == 0 || memcmp(header, "adtl", 4) == 0) {
                list.next += 4;
                continue;
            }
            uint64_t const size = size_of(header + 4);
            if (list.next + 8 + size > list.end) {
                fault = list.next;
                return false;
            }
            list.next += 8 + size + (size & 1);
        }
        if (list.next < list.end && list.next < end && m_entries < MAX_CHUNKS)
            return true; // the input ended inside the list
        if (list.next >= list.end || m_entries >= MAX_CHUNKS)
            m_lists.erase(m_lists.begin() + long(n));
        else
            ++n;
    }
    return true;
}

bool WavChunkGuard::add(uint64_t offset, uint8_t const* bytes, size_t size, size_t& cut)
{
    cut = size;
    if (!m_started)
        start();
    uint64_t const end = offset + size;
    uint64_t fault = NONE;
    bool fine = true;
    while (fine && m_next < end)
        fine = chunk(m_next, false, fault);
    // Where libsndfile resyncs, every LIST it is given, wherever it starts,
    // the four letters split across reads too.
    if (m_resync_from < end) {
        uint64_t const first = std::max(offset, m_resync_from);
        for (uint64_t at = first >= 3 ? first - 3 : 0; fine && at + 4 <= end && m_resyncs < MAX_CHUNKS; ++at) {
            uint8_t id[4];
            bool const given = at >= offset;
            if ((given && memcmp(bytes + (at - offset), "LIST", 4) == 0)
                || (!given && read_exactly(m_input, int64_t(at), id, 4) && memcmp(id, "LIST", 4) == 0)) {
                ++m_resyncs;
                fine = chunk(at, true, fault);
            }
        }
    }
    if (fine)
        fine = entries(end, fault);
    if (!fine)
        cut = fault > offset ? size_t(std::min<uint64_t>(fault - offset, size)) : 0;
    return fine;
}

// libsndfile decodes MP3 with libmpg123 and leaves that library's messages
// on, so a damaged frame would print "Note: ..." lines on standard error,
// which carries only sonvey's own lines. libsndfile gives no access to the
// handle, so the program defines mpg123_new itself: the dynamic linker binds
// libsndfile's call to this definition, which creates the handle with the
// library's own function and makes it quiet. Any thread.
extern "C" __attribute__((visibility("default"))) mpg123_handle* mpg123_new(char const* decoder, int* error)
{
    using NewHandle = mpg123_handle* (*)(char const*, int*);
    using SetParameter = int (*)(mpg123_handle*, int, long, double);
    static NewHandle const new_handle = reinterpret_cast<NewHandle>(dlsym(RTLD_NEXT, "mpg123_new"));
    static SetParameter const set_parameter = [] {
        void* symbol = dlsym(RTLD_NEXT, "mpg123_param2");
        return reinterpret_cast<SetParameter>(symbol ? symbol : dlsym(RTLD_NEXT, "mpg123_param"));
    }();
    if (!new_handle) {
        if (error)
            *error = MPG123_ERR;
        return nullptr;
    }
    mpg123_handle* const handle = new_handle(decoder, error);
    if (handle && set_parameter)
        set_parameter(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    return handle;
}
