// The loader ring: a loader thread decodes mediaTrack into six chunks of B
// bytes (B is the buffer size of mediaFormat) while the sound player's thread
// takes bytes out. Two semaphores count bytes: loadFree the free ones,
// loadData the loaded ones not yet taken. No lock is used.
#pragma once

#include "platform/app_services/semaphore.h"
#include "platform/app_services/thread.h"
#include "platform/media/media_defs.h"

#include <cstddef>
#include <cstdint>

// Six chunks hold one request of a sink that no other client holds lower
// (the server buffer's comment) with a chunk to spare, refilled four at a
// time, so that each thread wakes about once a request (bench/README.md has
// the runs that chose them).
enum { RING_CHUNKS = 6, LOAD_BATCH = 4 };

extern ThreadId loadThread;
extern SemId loadData;
extern SemId loadFree;
extern uint8_t* loadBuffer;
extern int32_t loadTogo; // loaded bytes not yet taken; atomic adds only while both threads run
extern size_t loadPos;   // the consumer's offset in the ring; the consumer's alone
// Why the loader stopped before the end of the track (a read error), or
// STATUS_OK. Written by the loader; read by the main thread once it is joined.
extern Status loadError;

// Main thread. Starts the loader on mediaTrack and returns once the first
// chunk is in the ring, or the loader has already ended. False, with nothing
// left behind, when the format cannot be loaded (no frame size, a chunk size
// of no frames or not a whole number of frames) or a creation failed; then
// `failure`, if given, is the status of the creation that failed (the ring,
// a semaphore, the thread), or STATUS_OK for a format that cannot be loaded.
bool init_loading(Status* failure = nullptr);

// The loader thread's entry.
Status load_thread(void* unused);

// Main thread, once no consumer is active. Stops and joins the loader and
// frees the ring. Harmless when the loader never started or already ended.
void stop_loading();

// The sound player's thread. Fills `size` bytes of `into` from the ring,
// waiting while the loader runs; after it ended, the rest and then silence.
// False when no audio was left at all (`into` is all silence). `filled`, when
// given, receives the bytes of audio before the silence: fewer than `size`
// only once the data has ended.
bool get_data(uint8_t* into, size_t size, size_t* filled = nullptr);

// The sound player's callback: get_data; once the data ends in a buffer, the
// player is told where (it plays that much and waits until it has been
// heard) and the application is asked to quit.
void PlayBuffer(void* cookie, void* buffer, size_t size, RawAudioFormat const& format);
