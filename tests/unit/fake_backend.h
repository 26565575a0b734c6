// An output backend double, for the roster paths that no real backend can
// reach on this machine (instances held before a query, own clocks, failures
// on demand). Its streams take every write at once.
#pragma once

#include "platform/media/output/output_backend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Stands in for the output chain, with one set of counters shared by reference from backend to
// device to stream, so those counters must outlive all three. A backend hands out its scripted
// entries, opens a device per request, and the device opens streams that count calls and discard
// the audio. Results are steered from outside through the status fields, the block flags and
// special entry keys.
struct FakeCounters {
    std::atomic<int> devices_open { 0 };
    std::atomic<size_t> bytes_written { 0 };
    std::atomic<int> drains { 0 };
    std::atomic<int> drops { 0 };
    std::atomic<int> interrupts { 0 };
    std::atomic<int> blocked { 0 }; // calls now waiting for an Interrupt
    // Make writes, or drains, wait until the stream is interrupted, as an
    // output with a long buffer does.
    std::atomic<bool> block_writes { false };
    std::atomic<bool> block_drains { false };
    RawAudioFormat last_format; // of the last stream opened
    size_t last_max_buffer = 0;
};

// A clock that runs a fixed offset ahead of real time.
class OffsetClock : public TimeSource {
public:
    OffsetClock(int32_t id, bigtime_t offset) : TimeSource(id), m_offset(offset) { }
    // Inverse of ToPerformanceTime, moved earlier by the latency. With an offset of 1000000,
    // performance time 4000000 and latency 10000 give real time 2990000.
    bigtime_t ToRealTime(bigtime_t performance_time, bigtime_t latency) override
    {
        return performance_time - m_offset - latency;
    }
    bigtime_t ToPerformanceTime(bigtime_t real_time) override { return real_time + m_offset; }

private:
    bigtime_t m_offset;
};

class FakeStream : public OutputStream {
public:
    FakeStream(RawAudioFormat const& format, FakeCounters& counters) : m_format(format), m_counters(counters) { }
    RawAudioFormat const& Format() const override { return m_format; }
    Status Write(void const*, size_t bytes) override
    {
        // An interrupted write returns before the count, so bytes_written holds accepted bytes
        // only.
        if (m_counters.block_writes && !wait_for_interrupt())
            return STATUS_INTERRUPTED;
        m_counters.bytes_written += bytes;
        return STATUS_OK;
    }
    Status Drain() override
    {
        // Counted before the wait, so a drain that gets interrupted still shows up as one drain.
        ++m_counters.drains;
        if (m_counters.block_drains && !wait_for_interrupt())
            return STATUS_INTERRUPTED;
        return STATUS_OK;
    }
    void Interrupt() override
    {
        ++m_counters.interrupts;
        {
            // Setting the flag under the lock keeps a waiter from missing the wakeup between its
            // check and its sleep. The flag is never cleared, so later blocking calls on this
            // stream return at once.
            std::lock_guard<std::mutex> guard(m_lock);
            m_interrupted = true;
        }
        m_changed.notify_all();
    }
    void Drop() override { ++m_counters.drops; }

private:
    // False once interrupted; a bound of a few seconds keeps a missing
    // Interrupt from hanging the test.
    bool wait_for_interrupt()
    {
        // Raised before the wait so a test can poll for a call that has got this far. An Interrupt
        // arriving in between is not lost, because wait_for tests the flag before sleeping.
        ++m_counters.blocked;
        std::unique_lock<std::mutex> guard(m_lock);
        bool interrupted = m_changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_interrupted; });
        --m_counters.blocked;
        return !interrupted;
    }

    RawAudioFormat m_format;
    FakeCounters& m_counters;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_interrupted = false;
};

class FakeDevice : public OutputDevice {
public:
    FakeDevice(FakeCounters& counters, bool has_clock) : m_counters(counters), m_has_clock(has_clock)
    {
        ++m_counters.devices_open;
    }
    ~FakeDevice() override { --m_counters.devices_open; }
    Status OpenStream(RawAudioFormat const& format, size_t max_buffer_bytes, char const*,
                      StreamDescription const&, std::unique_ptr<OutputStream>& stream) override
    {
        RawAudioFormat chosen = format;
        size_t frame = audio_frame_size(format);
        // At most 64 frames, rounded down to whole frames. With 4-byte frames, a limit of 1000
        // gives 256 and a limit of 102 gives 100.
        chosen.buffer_size = std::min<size_t>(max_buffer_bytes, 64 * frame) / frame * frame;
        // Records the format as requested, not the chosen one, so a buffer_size of 0 from the
        // caller stays visible to tests.
        m_counters.last_format = format;
        m_counters.last_max_buffer = max_buffer_bytes;
        stream = std::make_unique<FakeStream>(chosen, m_counters);
        return STATUS_OK;
    }
    TimeSource* OwnTimeSource() override
    {
        return m_has_clock ? new OffsetClock(5000, 1000000) : nullptr;
    }

private:
    FakeCounters& m_counters;
    bool m_has_clock;
};

class FakeBackend : public OutputBackend {
public:
    FakeBackend(bool live, std::vector<OutputEntry> outputs, FakeCounters& counters)
        : m_live(live), m_outputs(std::move(outputs)), m_counters(counters) { }

    bool Live() const override { return m_live; }
    Status Open() override { return open_status; }
    Status ListOutputs(std::vector<OutputEntry>& outputs) override
    {
        // On failure the caller's list is left untouched; on success it is replaced, not appended
        // to.
        if (list_status != STATUS_OK)
            return list_status;
        outputs = m_outputs;
        return STATUS_OK;
    }
    bool Accepts(OutputEntry const& output, RawAudioFormat const& format) const override
    {
        return output.key != "refuses-everything" && OutputBackend::Accepts(output, format);
    }
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override
    {
        // This key fails before a device exists, so devices_open does not change.
        if (output.key == "busy")
            return -EBUSY;
        device = std::make_shared<FakeDevice>(m_counters, (output.kinds & KIND_TIME_SOURCE) != 0);
        return STATUS_OK;
    }

    Status open_status = STATUS_OK;
    Status list_status = STATUS_OK;

private:
    bool m_live;
    std::vector<OutputEntry> m_outputs;
    FakeCounters& m_counters;
};

inline OutputEntry output(std::string name, std::string alias = "", uint32_t kinds = KIND_BUFFER_CONSUMER)
{
    OutputEntry entry;
    // The key must be taken before name and alias are moved from. An entry "Speakers" with alias
    // "spk" gets key "spk"; "cap1" without an alias gets "cap1".
    entry.key = alias.empty() ? name : alias;
    entry.name = std::move(name);
    entry.alias = std::move(alias);
    entry.kinds = kinds;
    return entry;
}
