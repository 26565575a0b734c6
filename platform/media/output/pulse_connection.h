// The sound-server backend's connection to the server, through libpulse:
// how it is made (the ordinary server lookup, and asking a busy server again),
// how its users wait on the server, and what its failures mean. Only the
// backend's own files include this header, so no libpulse type goes further.
//
// Threads: the connection is a context on a plain main loop that no thread
// runs in the background. Whoever uses the connection runs the loop inside
// its own calls and sleeps in poll until the server has something to say, so
// no lock is handed back and forth at every refill and an idle connection
// costs no wake-up at all. One thread uses it at a time: the main thread,
// until a stream opens on it; then the sound player's thread, until the main
// thread destroys the stream once the player's thread has been joined.
//
// Every wait has a time bound, because a server may die or stop answering
// while a caller is blocked on it.
#pragma once

#include "../../app_services/status.h"
#include "../sample_formats.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>

// How long a server may take to answer any one request before we give up.
constexpr pa_usec_t kServerWait = 2 * PA_USEC_PER_SEC;

// The highest rate a server takes up to PulseAudio 16 and PipeWire 1.2
// (PulseAudio 1% more); newer servers take what libpulse 17 takes.
constexpr uint32_t kOlderServersRate = 384000;

// libpulse's error code as a Status; PA_OK is STATUS_OK. Only a server that
// cannot be reached is STATUS_NO_SERVER: one that is there and turns the
// client away (access denied, a bad cookie, another protocol version) keeps
// its own reason.
Status status_from_pa(int error);

// Only used by the one thread that runs the loop, or when nothing runs it.
struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};

// Only used on the thread that runs the context's loop.
struct ContextFree {
    void operator()(pa_context* context) const
    {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// Only used where the operation's callback cannot run at the same time.
struct OperationFree {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

// A connection to the server: a plain main loop and a context on it, made by
// the backend and shared with its devices and their stream. It carries at
// most one stream at a time.
class PulseConnection {
public:
    PulseConnection() = default;
    PulseConnection(PulseConnection const&) = delete;
    PulseConnection& operator=(PulseConnection const&) = delete;

    // The thread that used it last, or any once nobody uses it. The context
    // goes before the loop it was made on; nothing runs the loop any more,
    // so no callback can run.
    ~PulseConnection();

    // The thread that will use it first. Connects through the ordinary
    // server lookup and runs the loop, bounded, until the server has
    // answered. A server whose socket is there but whose queue is full, or
    // that closes a new connection because it has all the clients it takes,
    // is asked again after a short pause, each longer than the last, for up
    // to a few seconds: STATUS_TIMED_OUT if it never took the connection.
    // STATUS_NO_SERVER when there is no server at all: no socket, or nobody
    // listening on it. A server that answers and refuses the client fails
    // with its own reason.
    Status Connect();

    pa_context* Context() const { return m_context.get(); }

    // The thread that runs the loop. 0 while the connection is up;
    // STATUS_INTERRUPTED once the run has been stopped, which every wait
    // on the server then answers at once.
    Status Alive() const
    {
        if (m_broken)
            return STATUS_ERROR;
        if (m_stopped)
            return STATUS_INTERRUPTED;
        if (pa_context_get_state(m_context.get()) == PA_CONTEXT_READY)
            return STATUS_OK;
        return m_shortage != STATUS_OK ? m_shortage : STATUS_SERVER_FAILED;
    }

    // The thread that runs the loop, after a request failed. The
    // connection's own state, or else the reason libpulse gave; never 0, also
    // when libpulse recorded no reason.
    Status LastError() const;

    // The thread that runs the loop. Runs it until `done` holds or `timeout`
    // has passed; false on the timeout, or when the loop itself failed. The
    // thread sleeps in poll until the server sends something, one of the
    // loop's own timers is due or another thread calls Wake, never past the
    // time bound.
    template <typename Done>
    bool WaitFor(Done done, pa_usec_t timeout)
    {
        pa_usec_t const end = pa_rtclock_now() + timeout;
        while (!done()) {
            pa_usec_t const now = pa_rtclock_now();
            if (now >= end || m_broken || m_stopped)
                return false;
            Run(end - now);
        }
        return true;
    }

    // The thread that runs the loop. Waits, bounded by `timeout`, for the
    // operation `raw` to finish while `alive` reports 0, and says how it
    // ended. An operation left unfinished is cancelled, so that its callback
    // can never run into the caller's stack. A null `raw` is a request that
    // libpulse refused.
    template <typename Alive>
    Status WaitForOperation(pa_operation* raw, pa_usec_t timeout, Alive alive)
    {
        if (!raw)
            return LastError();
        std::unique_ptr<pa_operation, OperationFree> operation(raw);
        Status failure = STATUS_OK;
        bool finished = WaitFor([&] {
            if (pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING)
                return true;
            failure = alive();
            return failure != STATUS_OK;
        }, timeout);
        if (pa_operation_get_state(operation.get()) == PA_OPERATION_DONE)
            return STATUS_OK;
        pa_operation_cancel(operation.get());
        if (failure != STATUS_OK)
            return failure;
        if (!finished)
            return STATUS_TIMED_OUT;
        Status now = alive();
        return now != STATUS_OK ? now : STATUS_SERVER_FAILED;
    }

    // The thread that runs the loop. One pass of it: waits at most `timeout`
    // for something to happen, then runs the callbacks that are due. libpulse
    // sends what was queued (written sound, requests) from such a pass. The
    // number of callbacks run, or -1 once the loop has failed.
    int Run(pa_usec_t timeout);

    // The thread that runs the loop. Passes that do not wait, for as long
    // as they find something to do (a bounded number): libpulse reads one
    // message from the server over several passes, so that after a sleep
    // it takes this to hear everything the server has said.
    void RunPending();

    // Any thread; never blocks. Ends the loop's poll now, or the next one
    // if none runs, so that a waiter looks at its condition again.
    void Wake() const;

    // Main thread. A stream takes the connection for the whole of its life:
    // false when another stream has it. EndStream gives it back, from the
    // stream's destructor.
    bool BeginStream() { return !m_streaming.exchange(true); }
    void EndStream() { m_streaming.store(false); }
    // Main thread. Whether a stream has the connection, whose loop the sound
    // player's thread may then be running.
    bool Streaming() const { return m_streaming.load(); }

    // Any thread; pure. The rates and channel counts of the libpulse that
    // is loaded, which may be newer than the headers this was built with.
    static AudioRange ClientRange();
    // Main thread. What both libpulse and this server take. The server is
    // asked which it is only when libpulse takes more than older servers
    // do, and only once; a server that cannot be asked now (a stream holds
    // the connection) is taken to be an older one.
    AudioRange Range();

private:
    static void note_state(pa_context* context, void* userdata);
    static void note_stop(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t, void* userdata);

    std::unique_ptr<pa_mainloop, MainloopFree> m_loop;
    std::unique_ptr<pa_context, ContextFree> m_context;
    int m_wakeup_fd = -1;
    pa_io_event* m_wakeup_event = nullptr;
    pa_io_event* m_stop_event = nullptr; // the application's stop, while it is watched
    bool m_stopped = false;              // the run has been stopped
    bool m_broken = false; // the loop failed; nothing more can be sent or heard
    // -EMFILE or -ENFILE when the context failed while the process had no
    // descriptor to spare: the true reason, whatever libpulse says.
    Status m_shortage = STATUS_OK;
    std::atomic<bool> m_streaming { false };
    int64_t m_server_rate = -1; // the server's own limit once asked; 0 for none
};
