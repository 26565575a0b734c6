// Three workarounds: a guard that keeps from libsndfile the WAV files its open
// would spin on, one for the WAV files it would read as empty, and a
// silencer for the libmpg123 messages it leaves on.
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
// on its I/O can stop it. Up to that version the open is therefore refused,
// before libsndfile sees the file, for a WAV or RF64 file with a LIST entry
// that reaches past the end of its LIST chunk or of the file. No sound file
// is written that way, and FFmpeg, tried next, reads such a file safely. No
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

// How many chunks of each level are looked at; past that the file is taken
// as it is. It bounds the check's cost for a file of a great many chunks.
enum { MAX_CHUNKS = 4096 };

// How much of a one-pass input the check looks at: what has come of the
// first 64 KiB, which holds the chunks in front of the samples.
enum { STREAM_PEEK_BYTES = 64 * 1024 };

// The bytes that the check reads: all of a regular file, or the first of
// a one-pass input, waited for as the check comes to them: a writer may send
// the first chunks apart from the rest.
struct ChunkSource {
    Input& input;
    uint64_t end; // of the file, or how far a one-pass input is looked at

    bool read(uint64_t offset, uint8_t* out, size_t size)
    {
        if (offset > end || size > end - offset)
            return false;
        if (read_exactly(input, int64_t(offset), out, size))
            return true;
        end = offset; // the input ended there, or cannot be read
        return false;
    }
};

uint64_t little_endian(uint8_t const* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

uint32_t chunk_size(uint8_t const* bytes, bool big_endian)
{
    if (big_endian)
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    return uint32_t(little_endian(bytes, 4));
}

// Whether the entries of the LIST chunk whose body is [begin, end) each
// stay inside it. libsndfile reads an entry that starts inside the body
// whole, even where its header runs past the body's end.
bool list_entries_fit(ChunkSource& source, uint64_t begin, uint64_t end, bool big_endian)
{
    uint64_t at = begin + 4; // past the list's type
    uint8_t header[8];
    for (int n = 0; n < MAX_CHUNKS && at < end && source.read(at, header, 8); ++n) {
        uint64_t const size = chunk_size(header + 4, big_endian);
        if (at + 8 + size > end)
            return false;
        at += 8 + size + (size & 1);
    }
    return true;
}

// What the walk through a WAV file's chunks found.
struct WavChunks {
    bool fit = true;         // every LIST entry stays inside its chunk
    bool empty_data = false; // a data chunk of size 0 with bytes after it
};

// The main thread. Walks the chunks of a WAV file; a file of any other
// format, or whose chunks cannot be read, is found fit and not empty.
WavChunks wav_chunks(ChunkSource& source)
{
    WavChunks found;
    uint8_t header[12];
    bool const wave = source.read(0, header, 12) && memcmp(header + 8, "WAVE", 4) == 0;
    bool const big_endian = wave && memcmp(header, "RIFX", 4) == 0;
    bool const rf64 = wave && memcmp(header, "RF64", 4) == 0;
    bool const riff = big_endian || rf64 || (wave && memcmp(header, "RIFF", 4) == 0);
    uint64_t rf64_data_size = 0xFFFFFFFFu; // an RF64 file's own, in its ds64 chunk
    uint64_t at = 12;
    for (int n = 0; riff && found.fit && n < MAX_CHUNKS && source.read(at, header, 8); ++n) {
        uint64_t size = chunk_size(header + 4, big_endian);
        uint64_t const body = at + 8;
        uint8_t sizes[16];
        if (memcmp(header, "LIST", 4) == 0 && size >= 4)
            found.fit = list_entries_fit(source, body, body + size < source.end ? body + size : source.end, big_endian);
        else if (rf64 && memcmp(header, "ds64", 4) == 0 && size >= 16 && source.read(body, sizes, 16))
            rf64_data_size = little_endian(sizes + 8, 8);
        else if (rf64 && memcmp(header, "data", 4) == 0 && size == 0xFFFFFFFFu)
            size = rf64_data_size;
        else if (memcmp(header, "data", 4) == 0 && size == 0 && source.read(body, sizes, 1))
            found.empty_data = true;
        if (size > source.end)
            break;
        at = body + size + (size & 1);
    }
    return found;
}

// Whether libsndfile may be given a file whose chunks are `chunks`. A data
// chunk that says it is empty while samples follow it is what a writer that
// streams leaves when it cannot go back to fill in the size; libsndfile
// (up to 1.2.0 at least) reads no sample of it unless the RIFF size is 8
// too, where FFmpeg reads the samples to the end of the file.
bool may_open(WavChunks const& chunks)
{
    return (!guard_needed() || chunks.fit) && !chunks.empty_data;
}

} // namespace

bool sndfile_may_open(Input& input)
{
    int64_t const length = input.Length();
    ChunkSource source { input, length >= 0 ? uint64_t(length) : uint64_t(STREAM_PEEK_BYTES) };
    return may_open(wav_chunks(source));
}

bool ListEntryWatch::add(uint64_t offset, uint8_t const* bytes, size_t size, size_t& cut)
{
    cut = size;
    if (!m_watching)
        return true;
    if (offset != m_at) {
        m_at = offset;
        m_run = 0;
    }
    uint64_t const first = m_at;
    for (size_t i = 0; i < size; ++i) {
        m_last = m_last << 8 | bytes[i];
        if (m_at < sizeof m_head)
            m_head[m_at] = bytes[i];
        ++m_at;
        ++m_run;
        if (m_at == sizeof m_head && m_run == sizeof m_head) {
            bool const riff = memcmp(m_head, "RIFF", 4) == 0 || memcmp(m_head, "RIFX", 4) == 0
                || memcmp(m_head, "RF64", 4) == 0;
            m_watching = guard_needed() && riff && memcmp(m_head + 8, "WAVE", 4) == 0;
            m_big_endian = memcmp(m_head, "RIFX", 4) == 0;
            if (!m_watching) {
                m_lists.clear();
                return true;
            }
        }
        for (size_t n = 0; n < m_lists.size();) {
            if (m_run >= 8 && m_at == m_lists[n].next + 8 && !entry_fits(m_lists[n])) {
                uint64_t const entry = m_lists[n].next;
                cut = entry > first ? size_t(entry - first) : 0;
                m_watching = false;
                return false;
            }
            if (m_lists[n].next >= m_lists[n].end)
                m_lists.erase(m_lists.begin() + long(n));
            else
                ++n;
        }
        if (m_run >= 8 && uint32_t(m_last >> 32) == 0x4C495354u /* "LIST" */) {
            if (last_size() >= 0x80000000u) {
                // A size libsndfile takes for negative: it grows its header
                // buffer over it, read after read in vain, without end.
                uint64_t const size_at = m_at - 4;
                cut = size_at > first ? size_t(size_at - first) : 0;
                m_watching = false;
                return false;
            }
            if (m_lists.size() < MAX_CHUNKS)
                m_lists.push_back({ m_at + 4, m_at + last_size() }); // its body starts here
        }
    }
    return true;
}

// The size in the last four bytes, as a chunk's header gives it.
uint32_t ListEntryWatch::last_size() const
{
    uint8_t const bytes[4] = { uint8_t(m_last >> 24), uint8_t(m_last >> 16), uint8_t(m_last >> 8), uint8_t(m_last) };
    return chunk_size(bytes, m_big_endian);
}

// The entry whose header is the last eight bytes: whether it stays inside
// its list, and if so the list moves on past it.
bool ListEntryWatch::entry_fits(List& list)
{
    uint64_t const size = last_size();
    if (list.next + 8 + size > list.end)
        return false;
    list.next += 8 + size + (size & 1);
    return true;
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
