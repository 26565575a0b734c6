// The media roster: the process's view of the audio output nodes.
//
// Live nodes are the outputs of live backends (the sound server's sinks);
// dormant nodes are the outputs of dormant backends (ALSA PCMs), which
// Instantiate turns into running nodes that FindInstances finds again. Every
// method is called on the main thread, except those marked otherwise.
#pragma once

#include "../app_services/status.h"
#include "media_defs.h"
#include "sample_formats.h"
#include "time_source.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OutputBackend;
class OutputDevice;
struct OutputEntry;

class MediaRoster {
public:
    // Main thread. The process's roster, made on first use and kept until
    // the process exits: callers never delete it, and its static owner
    // destroys it at exit, which stops the backends' own threads. Succeeds
    // when at least one backend can be used; otherwise returns null and a
    // status in `out_status`. Backends after the first usable one are opened
    // when a query needs them.
    static MediaRoster* Open(Status* out_status);

    // A roster over the given backends instead of the registry's (for tests).
    explicit MediaRoster(std::vector<std::unique_ptr<OutputBackend>> backends);
    // Makes Open return `roster` from now on (for tests).
    static void InstallForTesting(std::unique_ptr<MediaRoster> roster);
    ~MediaRoster();

    // Running nodes whose name matches `name` ("*" all, "abc*" a prefix, else
    // exactly), that have every kind in `kinds` and accept `input` when given.
    // Stores at most *count records and sets *count to the number stored.
    Status ListLiveNodes(LiveNodeInfo* out, int32_t* count, MediaFormat const* input, MediaFormat const* output,
                         char const* name, uint32_t kinds);
    Status ListDormantNodes(DormantNodeInfo* out, int32_t* count, MediaFormat const* input,
                            MediaFormat const* output, char const* name, uint32_t require_kinds,
                            uint32_t deny_kinds);

    // The running instances of a dormant flavor that this process holds. With
    // a null `count`, one id is stored. STATUS_NAME_NOT_FOUND when none runs.
    Status FindInstances(int32_t addon, int32_t flavor, int32_t* out_ids, int32_t* count);
    Status NodeById(int32_t id, MediaNodeRef* out);
    Status Instantiate(DormantNodeInfo const& info, MediaNodeRef* out, uint32_t flags);

    Status AssignTimeSource(int32_t node, int32_t time_source);
    TimeSource* TimeSourceOf(MediaNodeRef const& node); // counted; null if none
    Status ScheduleNodeStart(MediaNodeRef const& node, bigtime_t performance_time);
    Status DropNode(MediaNodeRef const& node);

    // The rates and channel counts that running node `node` takes, through
    // whatever conversion its backend offers.
    Status OutputRange(MediaNodeRef const& node, AudioRange* range);

    // Main thread, from the sound player's constructor; takes the roster's
    // lock, so another thread may call it too. The audio path of running
    // node `id`, its name, and the real time at which it was scheduled to
    // start (0 when it was not). The device reference keeps the node open.
    Status AcquireDevice(int32_t id, std::shared_ptr<OutputDevice>& device, std::string& name,
                         bigtime_t& start_real_time);

private:
    struct Node;
    struct Dormant;

    bool backend_ready(size_t index);
    Node* find_node(int32_t id);
    Status list_outputs(bool live, std::vector<std::pair<size_t, OutputEntry>>& listed);
    Status refresh_live();
    Status refresh_dormant();
    TimeSource* time_source_by_id(int32_t id); // counted

    std::vector<std::unique_ptr<OutputBackend>> m_backends;
    std::vector<bool> m_opened;        // Open has been tried
    std::vector<Status> m_open_status; // what it answered
    std::mutex m_lock; // guards the tables below against the player thread
    std::map<int32_t, std::unique_ptr<Node>> m_nodes;
    std::map<std::string, int32_t> m_live_ids; // backend index and key to node id, stable within a run
    std::vector<Dormant> m_dormant;            // as the last dormant query listed them
    std::map<std::string, int32_t> m_flavor_ids; // backend index and key to flavor id
    int32_t m_next_flavor = 1;
    int32_t m_next_id = 1;
    TimeSource* m_system_time_source = nullptr;
};

// "*" matches everything, a pattern ending in "*" matches names that begin with
// the rest, anything else matches exactly; case-sensitive.
bool node_name_matches(char const* pattern, char const* name);

// Copies `text` into `out` (capacity bytes, zero-terminated), cut on a UTF-8
// character boundary.
void copy_node_name(char* out, size_t capacity, std::string const& text);
