// The loader ring and the playback feed.
//
// The ring holds RING_CHUNKS chunks of B bytes. The loader waits for
// LOAD_BATCH * B free bytes, decodes every free chunk into the next slots in
// one read (two where they wrap) and publishes them together; the feed takes
// whatever the sound player asks for, from loadPos on, wrapping at the end of
// the ring, and hands the space back:
//
//   loadBuffer: | chunk 0 | chunk 1 | chunk 2 | chunk 3 | chunk 4 | chunk 5 |
//                     ^loadPos       ^ loader's next slot (at)
//
// Free bytes + loaded bytes = RING_CHUNKS * B whenever neither side is inside
// a call. The loader waits only while less than LOAD_BATCH chunks are free,
// so any request of up to (RING_CHUNKS - LOAD_BATCH) * B + 1 bytes can
// always be met while it waits; the feed serves larger requests in pieces of
// at most B bytes, so the two sides never wait on each other at once.
#include "loader.h"

#include "platform/app_services/application.h"
#include "platform/media/decode/media_file.h"
#include "platform/media/sample_formats.h"
#include "platform/media/sound_player.h"
#include "src/sonvey.h"

#include <algorithm>
#include <cstring>
#include <new>

// The loader's state, shared by the loader thread (producer), the sound
// player's thread (consumer, through get_data) and the main thread (start and
// stop only, while neither of the others uses it).
ThreadId loadThread = -1;
SemId loadData = -1;
SemId loadFree = -1;
uint8_t* loadBuffer = nullptr;
int32_t loadTogo = 0;
size_t loadPos = 0;
Status loadError = STATUS_OK;

static_assert(int(LOAD_BATCH) >= 1 && int(LOAD_BATCH) < int(RING_CHUNKS), "the feed must find a chunk while the loader waits");

static size_t chunk_size()
{
    return mediaFormat.raw_audio.buffer_size;
}

static size_t frame_size()
{
    return audio_frame_size(mediaFormat.raw_audio);
}

bool init_loading(Status* failure)
{
    if (failure)
        *failure = STATUS_OK;
    size_t const frsize = frame_size();
    size_t const chunk = chunk_size();
    // The loader reads whole frames into whole chunks, and the semaphores and
    // loadTogo count the ring's bytes in 32 bits.
    if (frsize == 0 || chunk == 0 || chunk % frsize != 0 || chunk > INT32_MAX / RING_CHUNKS)
        return false;

    loadPos = 0;
    loadTogo = 0;
    loadBuffer = new (std::nothrow) uint8_t[RING_CHUNKS * chunk];
    if (!loadBuffer) {
        if (failure)
            *failure = STATUS_NO_MEMORY;
        return false;
    }
    loadData = sem_new(0, "loadData");
    loadFree = sem_new(int32_t(RING_CHUNKS * chunk), "loadFree");
    if (loadData >= 0 && loadFree >= 0)
        loadThread = thread_new(load_thread, "load_thread", REAL_TIME_PRIORITY, nullptr);
    Status const started = loadData < 0 ? loadData
        : loadFree < 0                  ? loadFree
        : loadThread < 0                ? loadThread
                                        : thread_start(loadThread);
    if (started != STATUS_OK) {
        if (failure)
            *failure = started;
        stop_loading();
        return false;
    }

    // Wait for the first chunk, then give back the unit taken for it. Both
    // fail at once if the loader has already ended and removed loadData.
    sem_take(loadData);
    sem_give_n(loadData, 1, NO_RESCHEDULE);
    return true;
}

// The loader thread. Decodes into the `bytes` bytes of the ring from `at` on
// (whole frames, not past the ring's end) in as few reads as the decoder
// allows, until they are full or the data ends. The bytes decoded.
static size_t fill(size_t at, size_t bytes)
{
    size_t const frame = frame_size();
    int64_t const wanted = int64_t(bytes / frame);
    int64_t got = 0;
    while (got < wanted) {
        // The read that gives nothing says why the data ended: the end of
        // the track, or a file that can no longer be read, which the driver
        // reports.
        int64_t frs = wanted - got;
        Status const status = mediaTrack->ReadDecodedFrames(loadBuffer + at + size_t(got) * frame, &frs, nullptr);
        if (status < 0) {
            // A read given up because the run is stopping (a pipe whose
            // writer stalled) is no fault of the file.
            if (status != STATUS_END_OF_STREAM && !(the_app && the_app->IsQuitting()))
                loadError = status;
            break;
        }
        if (frs <= 0)
            break; // a decoder that gives nothing and no reason has ended too
        got += std::min(frs, wanted - got);
    }
    return size_t(got) * frame;
}

// The loader thread. Publishes `bytes` decoded bytes to the feed.
static void publish(size_t bytes)
{
    if (bytes == 0)
        return;
    atomic_add(&loadTogo, int32_t(bytes)); // before the bytes are published
    sem_give_n(loadData, int32_t(bytes), NO_RESCHEDULE);
}

// The loader thread. Adds every whole chunk that is free now to `span`, the
// free bytes the loader holds; false once stop_loading removed loadFree. Only
// this thread takes free space, so the take never waits.
static bool take_free_chunks(size_t& span)
{
    int32_t const chunk = int32_t(chunk_size());
    int32_t more = 0;
    if (sem_count(loadFree, &more) != STATUS_OK)
        return false;
    if (more < chunk)
        return true;
    if (sem_take_n(loadFree, more / chunk * chunk, 0, 0) < 0)
        return false;
    span += size_t(more / chunk * chunk);
    return true;
}

Status load_thread(void*)
{
    size_t const chunk = chunk_size();
    size_t const ring = RING_CHUNKS * chunk;
    size_t at = 0; // the loader's next byte in the ring, always on a chunk
    bool first = true;

    // The loader sleeps until LOAD_BATCH chunks are free and then fills every
    // free chunk in one read (two where the space wraps) and publishes them
    // at once, so that it wakes once for every LOAD_BATCH chunks or more the
    // player takes, and wakes a waiting player once, rather than once a
    // chunk. The feed's requests of at most one chunk are still always met,
    // since less than LOAD_BATCH free chunks means at least
    // RING_CHUNKS - LOAD_BATCH + 1 loaded ones. Only the first chunk of the
    // track goes out alone, so that playback need not wait for a whole ring.
    loadError = STATUS_OK;
    size_t span = 0; // free bytes taken and not yet filled
    for (;;) {
        if (span == 0) {
            if (sem_take_n(loadFree, int32_t(LOAD_BATCH * chunk), 0, 0) < 0)
                break; // stop_loading removed loadFree
            span = LOAD_BATCH * chunk;
        }
        if (!take_free_chunks(span))
            break;
        size_t filled = 0;
        size_t published = 0;
        bool ended = false;
        while (filled < span && !ended) {
            size_t const piece = first ? chunk : std::min(span - filled, ring - at);
            size_t const got = fill(at, piece);
            // A short piece is the end of the track: the rest of it holds
            // nothing that may be played, so exactly what was decoded goes out.
            ended = got < piece;
            filled += got;
            at = (at + piece) % ring;
            if (first) {
                publish(got);
                published = got;
                first = false;
            }
        }
        publish(filled - published);
        if (ended)
            break;
        // What the player freed while this refill ran is refilled now rather
        // than left for the next wake-up, which would then find less loaded
        // than a request of the player may take while it decodes.
        span = 0;
        if (!take_free_chunks(span))
            break;
    }
    // This is how the consumer learns that no more data will come.
    sem_remove(loadData);
    return STATUS_OK;
}

void stop_loading()
{
    // A loader waiting for free space wakes with a failure; one in the middle
    // of a read finishes it and then fails to take more space.
    sem_remove(loadFree);
    Status exit_status = STATUS_OK;
    thread_join(loadThread, &exit_status);
    sem_remove(loadData); // normally already removed by the loader
    loadFree = -1;
    loadData = -1;
    loadThread = -1;
    delete[] loadBuffer;
    loadBuffer = nullptr;
    loadTogo = 0;
}

// One request of at most one chunk (B bytes), as the ring serves it. The bytes
// of audio it copied, before the silence; none once nothing is left.
static size_t get_piece(uint8_t* into, size_t size, uint8_t silence)
{
    size_t const ring = RING_CHUNKS * chunk_size();
    Status err = sem_take_n(loadData, int32_t(size), 0, 0);
    int32_t there = int32_t(size);

    if (err < 0) {
        // The loader has ended: drain what is left. It no longer changes
        // loadTogo, so reading it here races with nothing.
        int32_t const left = atomic_get(&loadTogo);
        if (left <= 0) {
            memset(into, silence, size);
            return 0;
        }
        if (there > left)
            there = left;
    }
    size_t const copied = size_t(there);
    if (copied < size)
        memset(into + there, silence, size - copied);

    if (loadPos + size_t(there) >= ring) {
        // The request reaches or crosses the end of the ring.
        int32_t const temp = int32_t(ring - loadPos);
        memcpy(into, loadBuffer + loadPos, size_t(temp));
        atomic_add(&loadTogo, -temp);
        sem_give_n(loadFree, temp, NO_RESCHEDULE);
        loadPos = 0;
        there -= temp;
        into += temp;
    }
    memcpy(into, loadBuffer + loadPos, size_t(there));
    loadPos += size_t(there);
    atomic_add(&loadTogo, -there);
    sem_give_n(loadFree, there, NO_RESCHEDULE);
    return copied;
}

bool get_data(uint8_t* into, size_t size, size_t* filled)
{
    int const row = sample_format_row(mediaFormat.raw_audio.format);
    uint8_t const silence = row < 0 ? 0 : SAMPLE_FORMATS[row].silence;
    // The sound player never asks for more than one chunk; a larger request is
    // served a chunk at a time, which the ring can always meet.
    size_t const piece = chunk_size();
    size_t audio = 0;
    if (piece == 0 || !loadBuffer) {
        memset(into, silence, size);
    } else {
        while (audio < size) {
            size_t const n = std::min(size - audio, piece);
            size_t const got = get_piece(into + audio, n, silence);
            audio += got;
            if (got < n) {
                // The data has ended: the rest is silence.
                memset(into + audio, silence, size - audio);
                break;
            }
        }
    }
    if (filled)
        *filled = audio;
    return audio > 0 || size == 0;
}

void PlayBuffer(void*, void* buffer, size_t size, RawAudioFormat const&)
{
    size_t filled = 0;
    get_data(static_cast<uint8_t*>(buffer), size, &filled);
    if (filled < size) {
        // The data ends in this buffer: the player plays what it holds and
        // returns once that has been heard, so that the run ends after the
        // last frame, not before it. The player asks for nothing more.
        if (s)
            s->EndOfData(filled);
        the_app->Post(QUIT_REQUESTED);
    }
}
