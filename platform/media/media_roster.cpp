#include "media_roster.h"

#include "output/output_backends.h"

#include <cstring>

namespace {

// The system time source is not a node; its id lies above every node id.
constexpr int32_t SYSTEM_TIME_SOURCE_ID = INT32_MAX;

bool format_accepted(OutputBackend const& backend, OutputEntry const& entry, MediaFormat const* input)
{
    if (!input)
        return true;
    if (input->type != MEDIA_UNKNOWN_TYPE && input->type != MEDIA_RAW_AUDIO)
        return false;
    return backend.Accepts(entry, input->raw_audio);
}

} // namespace

// A running node: a live backend's output, or an instance of a dormant one
// that this process holds.
struct MediaRoster::Node {
    int32_t id = 0;
    size_t backend = 0; // index into m_backends
    OutputEntry entry;
    std::string shown_name; // the name as records carry it
    bool instance = false;
    int32_t addon = -1, flavor = -1; // instances only
    int32_t refs = 0;                // instances only: references held by callers
    std::shared_ptr<OutputDevice> device; // opened on first use for live nodes
    TimeSource* own_clock = nullptr;      // counted; the device's clock, if it has one
    int32_t time_source = SYSTEM_TIME_SOURCE_ID;
    bigtime_t start_real_time = 0;

    MediaNodeRef ref() const
    {
        MediaNodeRef r;
        r.node = id;
        r.port = 0;
        r.kind = entry.kinds;
        return r;
    }
    ~Node()
    {
        if (own_clock)
            own_clock->ReleaseRef();
    }
};

// An output of a dormant backend, as the last query listed it.
struct MediaRoster::Dormant {
    int32_t addon;
    int32_t flavor;
    size_t backend;
    OutputEntry entry;
    std::string shown_name;
};

bool node_name_matches(char const* pattern, char const* name)
{
    if (!pattern || !name)
        return false;
    size_t length = strlen(pattern);
    if (length > 0 && pattern[length - 1] == '*')
        return strncmp(pattern, name, length - 1) == 0;
    return strcmp(pattern, name) == 0;
}

void copy_node_name(char* out, size_t capacity, std::string const& text)
{
    if (capacity == 0)
        return;
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    if (length < text.size()) {
        // Back up to the first byte of the character that would be cut.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    memcpy(out, text.data(), length);
    out[length] = '\0';
}

static std::string shown(std::string const& text)
{
    char name[NODE_NAME_LENGTH];
    copy_node_name(name, sizeof name, text);
    return name;
}

// Made once and kept for the whole run; destroyed at exit, which closes the
// sound server's connection and any PCM still open.
static std::unique_ptr<MediaRoster> roster;
static Status status = STATUS_OK;

void MediaRoster::InstallForTesting(std::unique_ptr<MediaRoster> replacement)
{
    roster = std::move(replacement);
    status = STATUS_OK;
}

MediaRoster* MediaRoster::Open(Status* out_status)
{
    if (!roster && status == STATUS_OK) {
        auto made = std::make_unique<MediaRoster>(make_output_backends());
        // One usable backend is enough. The others are opened when a query
        // first needs them: a run that finds its sink never reads ALSA's
        // configuration.
        bool usable = false;
        Status shortage = STATUS_OK;
        for (size_t index = 0; index < made->m_backends.size() && !usable; ++index) {
            usable = made->backend_ready(index);
            if (!usable && shortage == STATUS_OK && status_out_of_descriptors(made->m_open_status[index]))
                shortage = made->m_open_status[index];
        }
        // No backend is usable: for want of descriptors, when one of them
        // failed for that, which is then what the user must hear of.
        if (usable)
            roster = std::move(made);
        else
            status = shortage != STATUS_OK ? shortage : STATUS_NO_BACKEND;
    }
    if (out_status)
        *out_status = status;
    return roster.get();
}

MediaRoster::MediaRoster(std::vector<std::unique_ptr<OutputBackend>> backends)
    : m_backends(std::move(backends))
    , m_opened(m_backends.size(), false)
    , m_open_status(m_backends.size(), STATUS_OK)
    , m_system_time_source(make_system_time_source(SYSTEM_TIME_SOURCE_ID))
{
}

// Whether backend `index` can be used, opening it the first time. A backend
// that failed to open stays closed for the run.
bool MediaRoster::backend_ready(size_t index)
{
    if (!m_opened[index]) {
        m_opened[index] = true;
        m_open_status[index] = m_backends[index]->Open();
    }
    return m_open_status[index] == STATUS_OK;
}

MediaRoster::~MediaRoster()
{
    m_nodes.clear();
    m_system_time_source->ReleaseRef();
}

MediaRoster::Node* MediaRoster::find_node(int32_t id)
{
    auto it = m_nodes.find(id);
    return it == m_nodes.end() ? nullptr : it->second.get();
}

// Whether backend `index` failed to open when a
// query needed it. Open stops probing at the first usable backend, so one
// that failed after a usable one was opened for a query, and its failure
// belongs to the query; one that failed before it is simply not used.
static bool failed_late(std::vector<bool> const& opened, std::vector<Status> const& open_status, size_t index)
{
    if (!opened[index] || open_status[index] == STATUS_OK)
        return false;
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (opened[earlier] && open_status[earlier] == STATUS_OK)
            return true;
    }
    return false;
}

// Called with m_lock held. The outputs of every live (or every dormant)
// backend, each with the index of its backend, and the last failure's status:
// a failed listing, or a backend that this query needed and could not open.
Status MediaRoster::list_outputs(bool live, std::vector<std::pair<size_t, OutputEntry>>& listed)
{
    Status result = STATUS_OK;
    for (size_t index = 0; index < m_backends.size(); ++index) {
        OutputBackend& backend = *m_backends[index];
        if (backend.Live() != live)
            continue;
        if (!backend_ready(index)) {
            // A dormant backend that this query needed and could not open
            // fails the query. A live backend without a server is simply
            // absent; one whose server is there but failed it makes the query
            // fail, instead of passing for a server without that output.
            if (failed_late(m_opened, m_open_status, index) || (live && m_open_status[index] != STATUS_NO_SERVER))
                result = m_open_status[index];
            continue;
        }
        std::vector<OutputEntry> outputs;
        Status status = backend.ListOutputs(outputs);
        if (status != STATUS_OK) {
            result = status;
            continue;
        }
        for (OutputEntry& entry : outputs)
            listed.emplace_back(index, std::move(entry));
    }
    return result;
}

// The id that `ids` keeps for the output `key` of backend `index`, made from
// `next` the first time the output is seen, so it stays the same within a run.
static int32_t stable_id(std::map<std::string, int32_t>& ids, size_t index, std::string const& key, int32_t& next)
{
    auto inserted = ids.emplace(std::to_string(index) + ":" + key, next);
    if (inserted.second)
        ++next;
    return inserted.first->second;
}

// Called with m_lock held. Replaces the live backends' nodes with what they
// list now.
Status MediaRoster::refresh_live()
{
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        if (!it->second->instance)
            it = m_nodes.erase(it);
        else
            ++it;
    }
    std::vector<std::pair<size_t, OutputEntry>> listed;
    Status result = list_outputs(true, listed);
    for (auto& [index, entry] : listed) {
        auto node = std::make_unique<Node>();
        node->id = stable_id(m_live_ids, index, entry.key, m_next_id);
        node->backend = index;
        node->shown_name = shown(entry.name);
        node->entry = std::move(entry);
        m_nodes[node->id] = std::move(node);
    }
    return result;
}

Status MediaRoster::ListLiveNodes(LiveNodeInfo* out, int32_t* count, MediaFormat const* input, MediaFormat const*,
                                  char const* name, uint32_t kinds)
{
    if (!count || *count < 0 || (*count > 0 && !out) || !name)
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    Status status = refresh_live();
    int32_t stored = 0;
    for (auto const& [id, node] : m_nodes) {
        if (stored == *count)
            break;
        // Live nodes are the live backends' outputs. The instances this
        // process holds are found through their dormant flavor instead.
        if (node->instance)
            continue;
        if ((node->entry.kinds & kinds) != kinds)
            continue;
        if (!format_accepted(*m_backends[node->backend], node->entry, input))
            continue;
        bool matches = node_name_matches(name, node->shown_name.c_str())
            || (!node->entry.alias.empty() && node_name_matches(name, node->entry.alias.c_str()));
        if (!matches)
            continue;
        out[stored].node = node->ref();
        copy_node_name(out[stored].name, sizeof out[stored].name, node->shown_name);
        ++stored;
    }
    *count = stored;
    return status;
}

// Called with m_lock held. Lists the dormant backends' outputs again.
Status MediaRoster::refresh_dormant()
{
    std::vector<std::pair<size_t, OutputEntry>> listed;
    Status result = list_outputs(false, listed);
    m_dormant.clear();
    for (auto& [index, entry] : listed) {
        int32_t flavor = stable_id(m_flavor_ids, index, entry.key, m_next_flavor);
        std::string name = shown(entry.name);
        m_dormant.push_back(Dormant { int32_t(index) + 1, flavor, index, std::move(entry), std::move(name) });
    }
    return result;
}

Status MediaRoster::ListDormantNodes(DormantNodeInfo* out, int32_t* count, MediaFormat const* input,
                                     MediaFormat const*, char const* name, uint32_t require_kinds,
                                     uint32_t deny_kinds)
{
    if (!count || *count < 0 || (*count > 0 && !out) || !name)
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    Status status = refresh_dormant();
    int32_t stored = 0;
    for (Dormant const& dormant : m_dormant) {
        if (stored == *count)
            break;
        uint32_t kinds = dormant.entry.kinds;
        if ((kinds & require_kinds) != require_kinds || (kinds & deny_kinds) != 0)
            continue;
        if (!format_accepted(*m_backends[dormant.backend], dormant.entry, input))
            continue;
        if (!node_name_matches(name, dormant.shown_name.c_str()))
            continue;
        out[stored].addon = dormant.addon;
        out[stored].flavor_id = dormant.flavor;
        copy_node_name(out[stored].name, sizeof out[stored].name, dormant.shown_name);
        ++stored;
    }
    *count = stored;
    return status;
}

Status MediaRoster::FindInstances(int32_t addon, int32_t flavor, int32_t* out_ids, int32_t* count)
{
    if (!out_ids || (count && *count < 1))
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    int32_t capacity = count ? *count : 1;
    int32_t stored = 0;
    for (auto const& [id, node] : m_nodes) {
        if (stored < capacity && node->instance && node->addon == addon && node->flavor == flavor)
            out_ids[stored++] = id;
    }
    if (count)
        *count = stored;
    return stored > 0 ? STATUS_OK : STATUS_NAME_NOT_FOUND;
}

Status MediaRoster::NodeById(int32_t id, MediaNodeRef* out)
{
    if (!out)
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(id);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    if (node->instance)
        ++node->refs; // given back with DropNode
    *out = node->ref();
    return STATUS_OK;
}

Status MediaRoster::Instantiate(DormantNodeInfo const& info, MediaNodeRef* out, uint32_t)
{
    if (!out)
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    Dormant const* dormant = nullptr;
    for (Dormant const& candidate : m_dormant) {
        if (candidate.addon == info.addon && candidate.flavor == info.flavor_id)
            dormant = &candidate;
    }
    if (!dormant)
        return STATUS_NAME_NOT_FOUND;
    std::shared_ptr<OutputDevice> device;
    Status status = m_backends[dormant->backend]->OpenDevice(dormant->entry, device);
    if (status != STATUS_OK)
        return status;
    if (!device)
        return STATUS_DEVICE_FAILED;
    auto node = std::make_unique<Node>();
    node->id = m_next_id++;
    node->backend = dormant->backend;
    node->entry = dormant->entry;
    node->shown_name = dormant->shown_name;
    node->instance = true;
    node->addon = dormant->addon;
    node->flavor = dormant->flavor;
    node->refs = 1;
    node->own_clock = device->OwnTimeSource();
    node->device = std::move(device);
    *out = node->ref();
    m_nodes[node->id] = std::move(node);
    return STATUS_OK;
}

Status MediaRoster::AssignTimeSource(int32_t node_id, int32_t time_source)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(node_id);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    if (time_source == SYSTEM_TIME_SOURCE_ID) {
        node->time_source = time_source;
        return STATUS_OK;
    }
    Node* clock = find_node(time_source);
    if (!clock || !clock->own_clock || !(clock->entry.kinds & KIND_TIME_SOURCE))
        return STATUS_BAD_VALUE;
    node->time_source = time_source;
    return STATUS_OK;
}

// Called with m_lock held.
TimeSource* MediaRoster::time_source_by_id(int32_t id)
{
    TimeSource* source = m_system_time_source;
    if (id != SYSTEM_TIME_SOURCE_ID) {
        Node* clock = find_node(id);
        if (!clock || !clock->own_clock)
            return nullptr;
        source = clock->own_clock;
    }
    source->AcquireRef();
    return source;
}

TimeSource* MediaRoster::TimeSourceOf(MediaNodeRef const& ref)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(ref.node);
    return node ? time_source_by_id(node->time_source) : nullptr;
}

Status MediaRoster::ScheduleNodeStart(MediaNodeRef const& ref, bigtime_t performance_time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(ref.node);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    TimeSource* source = time_source_by_id(node->time_source);
    if (!source)
        return STATUS_BAD_VALUE;
    node->start_real_time = source->ToRealTime(performance_time, 0);
    source->ReleaseRef();
    return STATUS_OK;
}

Status MediaRoster::DropNode(MediaNodeRef const& ref)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(ref.node);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    // A live node is the backend's; only instances are counted and closed.
    // A sound player on the node keeps the device open until it is deleted.
    if (node->instance && --node->refs <= 0)
        m_nodes.erase(ref.node);
    return STATUS_OK;
}

Status MediaRoster::OutputRange(MediaNodeRef const& ref, AudioRange* range)
{
    if (!range)
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(ref.node);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    *range = m_backends[node->backend]->Range(node->entry);
    return STATUS_OK;
}

Status MediaRoster::AcquireDevice(int32_t id, std::shared_ptr<OutputDevice>& device, std::string& name,
                                  bigtime_t& start_real_time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Node* node = find_node(id);
    if (!node)
        return STATUS_NAME_NOT_FOUND;
    if (!node->device) {
        Status status = m_backends[node->backend]->OpenDevice(node->entry, node->device);
        if (status != STATUS_OK)
            return status;
        if (!node->device)
            return STATUS_DEVICE_FAILED;
    }
    device = node->device;
    name = node->shown_name;
    start_real_time = node->start_real_time;
    return STATUS_OK;
}
