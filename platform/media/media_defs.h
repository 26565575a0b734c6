// The plain data types of the media services: node references, query
// records, audio formats and node kinds.
#pragma once

#include <cstddef>
#include <cstdint>

// Node kinds (bits of MediaNodeRef::kind).
enum : uint32_t {
    KIND_BUFFER_PRODUCER = 0x1,
    KIND_BUFFER_CONSUMER = 0x2,
    KIND_TIME_SOURCE = 0x4,
    KIND_PHYSICAL_OUTPUT = 0x20000,
};

struct MediaNodeRef {
    int32_t node = -1; // the live id; above 0 for a real node
    int32_t port = -1;
    uint32_t kind = 0;
};

enum { NODE_NAME_LENGTH = 64 };

struct LiveNodeInfo {
    MediaNodeRef node;
    char name[NODE_NAME_LENGTH]; // zero-terminated
};

struct DormantNodeInfo {
    int32_t addon = -1;
    int32_t flavor_id = -1;
    char name[NODE_NAME_LENGTH] = {}; // zero-terminated
};

// Media types of MediaFormat::type. 0 is the wildcard.
enum : int32_t {
    MEDIA_UNKNOWN_TYPE = 0,
    MEDIA_RAW_AUDIO = 1,
    MEDIA_RAW_VIDEO = 2,
    MEDIA_ENCODED_AUDIO = 3,
    MEDIA_ENCODED_VIDEO = 4,
    MEDIA_IMAGE = 5, // cover art and other still pictures
    MEDIA_TEXT = 6,  // subtitles
    MEDIA_DATA = 7,  // anything else
};

// Sample-format codes of RawAudioFormat::format. The low four bits are the
// bytes per sample.
enum : uint32_t {
    AUDIO_FORMAT_WILDCARD = 0,
    AUDIO_UCHAR = 0x11, // 8-bit unsigned
    AUDIO_SHORT = 0x2,  // 16-bit signed
    AUDIO_INT = 0x4,    // 32-bit signed; valid_bits may say fewer are used
    AUDIO_FLOAT = 0x24, // 32-bit IEEE float, -1.0 to 1.0
};

inline uint32_t audio_sample_size(uint32_t format) { return format & 0xF; }

// Byte orders of RawAudioFormat::byte_order. 0 is the wildcard.
enum : uint32_t {
    AUDIO_LITTLE_ENDIAN = 1,
    AUDIO_BIG_ENDIAN = 2,
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    AUDIO_HOST_ENDIAN = AUDIO_BIG_ENDIAN,
#else
    AUDIO_HOST_ENDIAN = AUDIO_LITTLE_ENDIAN,
#endif
};

// An uncompressed audio format. Every field set to 0 is a wildcard.
struct RawAudioFormat {
    float frame_rate = 0;       // frames per second
    uint32_t channel_count = 0;
    uint32_t format = 0;        // sample-format code
    uint32_t byte_order = 0;
    size_t buffer_size = 0;     // bytes per buffer, a whole number of frames
    uint32_t channel_mask = 0;
    int16_t valid_bits = 0;     // bits used of each sample, 0 for all
    uint16_t matrix_mask = 0;
};

inline size_t audio_frame_size(RawAudioFormat const& f)
{
    return size_t(audio_sample_size(f.format)) * f.channel_count;
}

struct MediaFormat {
    int32_t type = MEDIA_UNKNOWN_TYPE;
    RawAudioFormat raw_audio; // meaningful when type is MEDIA_RAW_AUDIO
};

// Real and performance times are microseconds.
typedef int64_t bigtime_t;
