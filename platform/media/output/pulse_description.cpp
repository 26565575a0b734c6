#include "pulse_description.h"

#include <algorithm>

namespace {

// What the server says of one sink input: its volume, once the answer came.
struct InputVolume {
    pa_cvolume volume;
    bool known;
};

void note_input_volume(pa_context*, pa_sink_input_info const* info, int eol, void* userdata)
{
    auto* answer = static_cast<InputVolume*>(userdata);
    if (eol == 0 && info) {
        answer->volume = info->volume;
        answer->known = true;
    }
}

void note_success(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

} // namespace

// A value that is not valid UTF-8 (a tag in Latin-1, a file name in another
// encoding), which the server would refuse, has its stray bytes replaced; a
// property libpulse still will not take is left out. A value is cut to
// kMostPropertyBytes: a long tag (lyrics, a comment of 70 KB) would make the
// stream's creation larger than a packet the server takes, and the server
// would drop the connection.
ProplistPtr stream_properties(StreamDescription const& description)
{
    constexpr size_t kMostPropertyBytes = 4096;
    ProplistPtr list(pa_proplist_new());
    for (auto const& [key, value] : description.properties) {
        char* const text = pa_utf8_filter(value.substr(0, kMostPropertyBytes).c_str());
        if (!text)
            continue;
        pa_proplist_sets(list.get(), key.c_str(), text);
        pa_xfree(text);
    }
    return list;
}

pa_cvolume const* stream_volume(StreamDescription const& description, uint8_t channels, pa_cvolume& volume)
{
    if (description.volume < 0)
        return nullptr;
    double const level = std::min(description.volume * PA_VOLUME_NORM, double(PA_VOLUME_MAX));
    return pa_cvolume_set(&volume, channels, pa_volume_t(level + 0.5));
}

Status hold_stream_volume(PulseConnection& connection, pa_stream* stream, pa_cvolume const& volume)
{
    pa_context* const context = connection.Context();
    uint32_t const index = pa_stream_get_index(stream);
    auto alive = [&]() -> Status {
        if (Status dead = connection.Alive())
            return dead;
        return pa_stream_get_state(stream) == PA_STREAM_READY ? STATUS_OK : STATUS_DEVICE_FAILED;
    };
    InputVolume shown { {}, false };
    Status status = connection.WaitForOperation(
        pa_context_get_sink_input_info(context, index, note_input_volume, &shown), kServerWait, alive);
    if (status != STATUS_OK)
        return status;
    if (shown.known && pa_cvolume_equal(&shown.volume, &volume))
        return STATUS_OK;
    bool done = false;
    status = connection.WaitForOperation(
        pa_context_set_sink_input_volume(context, index, &volume, note_success, &done), kServerWait, alive);
    if (status == STATUS_OK && !done)
        status = connection.LastError();
    return status;
}
