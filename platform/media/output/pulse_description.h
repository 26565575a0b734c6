// What the sound-server backend tells a sink of a stream besides its audio:
// its properties and its volume. Only the backend's own files include this
// header, so no libpulse type goes further.
#pragma once

#include "../stream_description.h"
#include "pulse_connection.h"

#include <memory>

struct ProplistFree {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;

// The stream's properties, as mixers and `pactl list sink-inputs` show
// them.
ProplistPtr stream_properties(StreamDescription const& description);

// The stream's volume on `channels` channels, in `volume`, or null when the
// description asks for none.
pa_cvolume const* stream_volume(StreamDescription const& description, uint8_t channels, pa_cvolume& volume);

// The thread that opens the stream, once it is ready and before it plays:
// makes sure that the stream is at `volume`, which it was asked to start at.
// PipeWire's service (0.3.65) does not take a volume with a new stream, and
// leaves it at the volume it gives every stream; the volume is then set on
// the stream, which is still corked, so that nothing of it plays at any
// other. A server that does not answer within kServerWait has failed.
Status hold_stream_volume(PulseConnection& connection, pa_stream* stream, pa_cvolume const& volume);
