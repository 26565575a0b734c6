// The built-in decoder, over libsndfile: WAV, AIFF, FLAC, Ogg Vorbis and Opus,
// MP3 and the rest of libsndfile's list. Such a file has one track of raw
// audio. libsndfile links far fewer libraries than FFmpeg, which is why it is
// tried first and why the program's start stays cheap for these files. What
// works around the library's faults is in sndfile_workarounds.cpp.
#include "../channel_layout.h"
#include "decoder.h"
#include "inputs.h"
#include "mpeg_frames.h"
#include "sndfile_workarounds.h"
#include "stream_ends.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// The frames of 8-bit output converted from one libsndfile read; the scratch
// buffer is that many frames, whatever the length of the file.
enum { UCHAR_SCRATCH_FRAMES = 1024 };

// The sample format FFmpeg's decoder gives for the same data, so that a file
// negotiates alike through either decoder. False for a file that says it has
// no frames per second or no channels.
bool native_format(SF_INFO const& info, RawAudioFormat& native)
{
    if (info.samplerate <= 0 || info.channels <= 0)
        return false;
    native = RawAudioFormat();
    native.frame_rate = float(info.samplerate);
    native.channel_count = uint32_t(info.channels);
    native.byte_order = AUDIO_HOST_ENDIAN;

    int const major = info.format & SF_FORMAT_TYPEMASK;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        // FFmpeg's FLAC decoder gives every depth up to 16 bits in 16-bit samples.
        native.format = major == SF_FORMAT_FLAC ? AUDIO_SHORT : AUDIO_UCHAR;
        break;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24:
        native.format = AUDIO_INT;
        native.valid_bits = 24;
        break;
    case SF_FORMAT_ALAC_20:
        native.format = AUDIO_INT;
        native.valid_bits = 20;
        break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
        native.format = AUDIO_INT;
        break;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        native.format = AUDIO_FLOAT;
        break;
    default:
        // 16-bit PCM and the companded and ADPCM codings, which FFmpeg also
        // decodes to 16-bit samples.
        native.format = AUDIO_SHORT;
        break;
    }
    return true;
}

// The speaker of each of libsndfile's channel positions, in the order of
// its SF_CHANNEL_MAP_* values; 0 for the ones that are no speaker
// (ambisonic components). A lone channel is the centre, as in a WAV file.
constexpr uint32_t SNDFILE_SPEAKERS[] = {
    0,                             // SF_CHANNEL_MAP_INVALID
    SPEAKER_FRONT_CENTER,          // SF_CHANNEL_MAP_MONO
    SPEAKER_FRONT_LEFT,            // SF_CHANNEL_MAP_LEFT
    SPEAKER_FRONT_RIGHT,           // SF_CHANNEL_MAP_RIGHT
    SPEAKER_FRONT_CENTER,          // SF_CHANNEL_MAP_CENTER
    SPEAKER_FRONT_LEFT,            // SF_CHANNEL_MAP_FRONT_LEFT
    SPEAKER_FRONT_RIGHT,           // SF_CHANNEL_MAP_FRONT_RIGHT
    SPEAKER_FRONT_CENTER,          // SF_CHANNEL_MAP_FRONT_CENTER
    SPEAKER_BACK_CENTER,           // SF_CHANNEL_MAP_REAR_CENTER
    SPEAKER_BACK_LEFT,             // SF_CHANNEL_MAP_REAR_LEFT
    SPEAKER_BACK_RIGHT,            // SF_CHANNEL_MAP_REAR_RIGHT
    SPEAKER_LOW_FREQUENCY,         // SF_CHANNEL_MAP_LFE
    SPEAKER_FRONT_LEFT_OF_CENTER,  // SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER
    SPEAKER_FRONT_RIGHT_OF_CENTER, // SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER
    SPEAKER_SIDE_LEFT,             // SF_CHANNEL_MAP_SIDE_LEFT
    SPEAKER_SIDE_RIGHT,            // SF_CHANNEL_MAP_SIDE_RIGHT
    SPEAKER_TOP_CENTER,            // SF_CHANNEL_MAP_TOP_CENTER
    SPEAKER_TOP_FRONT_LEFT,        // SF_CHANNEL_MAP_TOP_FRONT_LEFT
    SPEAKER_TOP_FRONT_RIGHT,       // SF_CHANNEL_MAP_TOP_FRONT_RIGHT
    SPEAKER_TOP_FRONT_CENTER,      // SF_CHANNEL_MAP_TOP_FRONT_CENTER
    SPEAKER_TOP_BACK_LEFT,         // SF_CHANNEL_MAP_TOP_REAR_LEFT
    SPEAKER_TOP_BACK_RIGHT,        // SF_CHANNEL_MAP_TOP_REAR_RIGHT
    SPEAKER_TOP_BACK_CENTER,       // SF_CHANNEL_MAP_TOP_REAR_CENTER
};
static_assert(sizeof SNDFILE_SPEAKERS / sizeof SNDFILE_SPEAKERS[0] == SF_CHANNEL_MAP_AMBISONIC_B_W,
              "one speaker for each of libsndfile's positions before the ambisonic ones");

// The order Vorbis defines for 3 to 8 channels, which Opus (mapping family
// 1) takes over; libsndfile passes it on as the codec gives it.
uint32_t const VORBIS_ORDERS[][8] = {
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_CENTER, SPEAKER_FRONT_RIGHT },
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_RIGHT, SPEAKER_BACK_LEFT, SPEAKER_BACK_RIGHT },
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_CENTER, SPEAKER_FRONT_RIGHT, SPEAKER_BACK_LEFT, SPEAKER_BACK_RIGHT },
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_CENTER, SPEAKER_FRONT_RIGHT, SPEAKER_BACK_LEFT, SPEAKER_BACK_RIGHT,
      SPEAKER_LOW_FREQUENCY },
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_CENTER, SPEAKER_FRONT_RIGHT, SPEAKER_SIDE_LEFT, SPEAKER_SIDE_RIGHT,
      SPEAKER_BACK_CENTER, SPEAKER_LOW_FREQUENCY },
    { SPEAKER_FRONT_LEFT, SPEAKER_FRONT_CENTER, SPEAKER_FRONT_RIGHT, SPEAKER_SIDE_LEFT, SPEAKER_SIDE_RIGHT,
      SPEAKER_BACK_LEFT, SPEAKER_BACK_RIGHT, SPEAKER_LOW_FREQUENCY },
};

// The main thread. Where the channels of `file` go: the map the file stores
// (WAVE_FORMAT_EXTENSIBLE, CAF, AIFF with a channel chunk), else the order
// its codec defines for its channel count: Vorbis's for Ogg Vorbis and Opus,
// WAV's for every other format.
ChannelOrder file_channel_order(SNDFILE* file, uint32_t channels)
{
    uint32_t speakers[AUDIO_RANGE.max_channels] = {};
    if (channels > AUDIO_RANGE.max_channels)
        return ChannelOrder();
    int map[AUDIO_RANGE.max_channels] = {};
    SF_INFO info = {};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    int const sub = info.format & SF_FORMAT_SUBMASK;
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, int(sizeof(int) * channels)) == SF_TRUE) {
        for (uint32_t c = 0; c < channels; ++c) {
            bool const known = map[c] >= 0 && size_t(map[c]) < sizeof SNDFILE_SPEAKERS / sizeof SNDFILE_SPEAKERS[0];
            speakers[c] = known ? SNDFILE_SPEAKERS[map[c]] : 0;
        }
    } else if ((sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS) && channels >= 3 && channels <= 8) {
        for (uint32_t c = 0; c < channels; ++c)
            speakers[c] = VORBIS_ORDERS[channels - 3][c];
    } else {
        channel_speakers(default_channel_mask(channels), channels, speakers);
    }
    return delivery_order(speakers, channels);
}

// What libsndfile reads every input through, at the offsets it asks for. A
// regular file has its length and seeks anywhere. A one-pass input is read
// as a file of unknown length (SF_COUNT_MAX: a length of -1 makes
// libsndfile refuse a WAV or an Ogg file); while libsndfile opens it, it
// seeks about it, and the input keeps what it has read (inputs.h):
// - back, over bytes it has read (to the start of a FLAC file, whose first
//   bytes went to find its format, or to the Ogg page it stopped at);
// - ahead, over a chunk it skips (an MP3 file's ID3v2 tag with its cover, a
//   long chunk in front of a WAV file's samples), and past the samples, to
//   look at what follows them (the chunks after a WAV file's samples, an
//   Ogg stream's last page for its length), and then back to the samples.
//   A seek ahead by up to OPEN_AHEAD_BYTES past what has been read is read
//   through; a longer one would keep a long file's samples, and a stream's
//   writer may never get there: a read there answers that nothing is
//   there, as at the end of a file, and libsndfile goes on without what it
//   looked for. A file whose samples lie further on than that (a WAV with
//   more in front of them) is one libsndfile then refuses; FFmpeg, tried
//   next, reads it.
// Once open, a seek ahead is a skip, by reading, and a seek back fails.
// Given an input of unknown length, libsndfile may go round in circles
// where it would stop at a file's end: asking again and again for bytes
// that are not there, or taken back over the same bytes (a damaged chunk
// in front of the samples, an input cut inside one). An open that asks in
// vain OPEN_EMPTY_ANSWERS times in a row, or is given OPEN_READ_BUDGET bytes
// in all, or is about to be given what the chunk guard keeps from it, is stuck:
// it is told that it is at the end of the length it was given, which ends
// its loops, it reads nothing more, and it is refused once it returns.
// An MPEG stream, from a file as from a pipe, is read as one of unknown
// length: libsndfile would take an estimate from a file's length for the
// length of the sound. Once it is open, its decoder is given whole frames
// only (mpeg_frames.h), so that the sound ends with the data's last whole
// frame, where the input ends and where another stream begins.
struct StreamReader {
    // Of several Ogg streams one after another in a file, libsndfile reads
    // the first, as it does from a pipe: the file ends where that stream
    // does, so that libsndfile takes its length from its own last page.
    explicit StreamReader(Input& from)
        : input(from), length(from.Length() >= 0 ? ogg_first_stream_end(from, from.Length()) : -1), guard(from)
    { }

    Input& input;
    int64_t const length;     // -1 for a one-pass input
    StreamEnds ends;          // a one-pass input's, as it is read
    sf_count_t position = 0;  // where libsndfile reads next
    sf_count_t furthest = 0;  // the end of the furthest bytes read
    bool opening = true;
    Status failure = STATUS_OK; // why the input could not be read; not the end
    bool ended = false;         // whether a read has come to the end of the input
    bool stuck = false;         // whether the open went round in circles, as above
    int asked_past_end = 0;     // reads that asked in vain once the input had ended
    int64_t file_end = -1;      // a regular file's: where a read last came to its end
    bool unknown_length = false; // an MPEG stream's, as above
    std::unique_ptr<WholeFrames> frames; // an MPEG stream's, once open

    // The main thread, once sf_open_virtual has returned.
    void opened() { opening = false; }
    bool one_pass() const { return length < 0; }

    static sf_count_t get_length(void* user)
    {
        StreamReader const& reader = *static_cast<StreamReader*>(user);
        return reader.one_pass() || reader.unknown_length ? SF_COUNT_MAX : reader.length;
    }
    // What WholeFrames reads the input's bytes with.
    static size_t fetch(void* user, uint8_t* out, size_t size)
    {
        return size_t(static_cast<StreamReader*>(user)->give(out, sf_count_t(size)));
    }
    static sf_count_t tell(void* user)
    {
        StreamReader const& reader = *static_cast<StreamReader*>(user);
        return reader.stuck ? SF_COUNT_MAX : reader.position;
    }
    static sf_count_t read(void* out, sf_count_t count, void* user);
    static sf_count_t seek(sf_count_t offset, int whence, void* user);

private:
    sf_count_t give(uint8_t* out, sf_count_t count);
    void answered(sf_count_t count, sf_count_t given);

    WavChunkGuard guard;       // while opening
    int empty_answers = 0;     // reads in a row that gave nothing, while opening
    sf_count_t open_given = 0; // bytes given while opening
};

// While opening: how far past what has been read a seek ahead is read
// through.
enum { OPEN_AHEAD_BYTES = 512 * 1024 };
// Where an open is taken for stuck, as above. A sound file's open asks in
// vain a few times at most, and reads its chunks, a few hundred kilobytes
// ahead at a time, once or twice.
enum { OPEN_EMPTY_ANSWERS = 64 };
// Once a one-pass input has ended, libsndfile, which was told no length,
// goes on asking for bytes in every read; most of its decoders then find
// no frame, but some make frames from nothing for ever, as long as the
// samples' length in the header says: the ADPCM codings, which libsndfile
// decodes itself a block at a time (a G.721 decoder does). Such a decoder
// holds no frame of bytes it has not read, so the frames of a read of
// libsndfile's that began after the input's end and asked it for bytes in
// vain are made up, and the track ends before them; so that the read in
// which the input ends makes up few, libsndfile is asked for at most
// PAST_END_FRAMES frames at a time (by path, too, the last block may
// differ). The other decoders (FLAC, Vorbis, Opus, MP3) give the frames
// they hold after asking in vain, so for them the track ends after
// PAST_END_ASKS reads in vain: one with frames left asks once or twice.
enum { PAST_END_FRAMES = 1024, PAST_END_ASKS = 16 };
constexpr sf_count_t OPEN_READ_BUDGET = 64 << 20;

// Up to `count` bytes from `position`, however many reads of the input that
// takes: fewer only at its end or on a failure.
sf_count_t StreamReader::give(uint8_t* out, sf_count_t count)
{
    if (one_pass() && opening && position > furthest + OPEN_AHEAD_BYTES)
        return 0;
    if (!one_pass())
        count = std::max<sf_count_t>(0, std::min(count, length - position));
    sf_count_t done = 0;
    while (done < count && failure == STATUS_OK) {
        size_t got = 0;
        Status const status = input.ReadAt(position + done, out + done, size_t(count - done), got);
        if (status < 0)
            failure = status;
        if (got == 0) {
            ended = failure == STATUS_OK;
            break;
        }
        done += sf_count_t(got);
    }
    if (!one_pass() && done < count && failure == STATUS_OK)
        file_end = position + done;
    size_t cut = size_t(done);
    if (opening && done > 0 && !guard.add(uint64_t(position), out, size_t(done), cut))
        stuck = true;
    done = sf_count_t(cut);
    if (one_pass())
        ends.add(uint64_t(position), out, size_t(done));
    position += done;
    furthest = std::max(furthest, position);
    return done;
}

sf_count_t StreamReader::read(void* out, sf_count_t count, void* user)
{
    StreamReader& reader = *static_cast<StreamReader*>(user);
    if (reader.stuck || count <= 0)
        return 0;
    sf_count_t const given = reader.frames ? sf_count_t(reader.frames->read(static_cast<uint8_t*>(out), size_t(count)))
                                           : reader.give(static_cast<uint8_t*>(out), count);
    if (reader.opening)
        reader.answered(count, given);
    if (reader.ended && given == 0 && reader.asked_past_end < PAST_END_ASKS)
        ++reader.asked_past_end;
    return given;
}

// While opening, notes what a read gave, to tell an open that is stuck.
void StreamReader::answered(sf_count_t count, sf_count_t given)
{
    empty_answers = given == 0 && count > 0 ? empty_answers + 1 : 0;
    open_given += given;
    if (empty_answers >= OPEN_EMPTY_ANSWERS || open_given > OPEN_READ_BUDGET)
        stuck = true;
}

sf_count_t StreamReader::seek(sf_count_t offset, int whence, void* user)
{
    StreamReader& reader = *static_cast<StreamReader*>(user);
    sf_count_t target = -1;
    if (whence == SEEK_SET)
        target = offset;
    else if (whence == SEEK_CUR && (offset <= 0 || reader.position <= SF_COUNT_MAX - offset))
        target = reader.position + offset;
    else if (whence == SEEK_END && !reader.one_pass() && !reader.unknown_length)
        target = reader.length + offset;
    if (target < 0 || (reader.one_pass() && !reader.opening && target < reader.furthest))
        return -1;
    return reader.position = target;
}

// How a track tells the end of its data from a failure that libsndfile does
// not report: an input that could not be read, or an Ogg file cut short,
// which libsndfile does not check.
struct EndCheck {
    StreamReader const* reader = nullptr; // what libsndfile reads the input through
    bool ogg = false;
    bool block_coding = false; // one of the ADPCM codings, as above
    StreamEnds head;          // a regular Ogg file's first bytes, read at open
    bool head_loaded = false; // whether they could be
    Status failure() const;
};

Status EndCheck::failure() const
{
    if (reader->failure < 0 && reader->failure != STATUS_INTERRUPTED)
        return reader->failure;
    if (!ogg)
        return STATUS_OK;
    // A one-pass input that libsndfile left before its end (at the last page
    // of the first of several streams one after another, which is as far as
    // it reads) ended where the stream did, as the same file by path does:
    // its last bytes read are no end of the input to judge.
    // A regular file is judged by what was read: up to where a read came
    // to its end, so that one cut while it plays ends as the same cut made
    // before would.
    StreamEnds loaded;
    bool const cut = reader->one_pass() ? reader->ended && reader->ends.cut_short()
        : head_loaded                   ? head.cut_short_as_read(reader->input, reader->file_end)
                                        : loaded.load(reader->input, reader->length) && loaded.cut_short();
    if (cut)
        return STATUS_READ_FAILED;
    return STATUS_OK;
}

class SndfileFile;

class SndfileTrack final : public DecodedTrack {
public:
    SndfileTrack(SndfileFile& owner, SNDFILE* file, RawAudioFormat const& native, bool float_source,
                 bigtime_t duration, EndCheck end)
        : m_owner(owner), m_file(file), m_native(native), m_float_source(float_source), m_duration(duration),
          m_end(std::move(end))
    { }

    Status Negotiate(MediaFormat& format) override;
    Status Read(void* buffer, int64_t& frames) override;
    bigtime_t Duration() const override { return m_duration; }

private:
    sf_count_t read_some(uint8_t* out, sf_count_t frames);
    void set_conversion();
    Status next_stream();

    SndfileFile& m_owner;
    SNDFILE* m_file; // owned by the file
    RawAudioFormat m_native;
    RawAudioFormat m_format;
    bool m_negotiated = false;
    bool m_float_source;
    bigtime_t m_duration;
    ChannelOrder m_order; // from the file's order to the one delivered
    EndCheck m_end;
    Status m_failure = STATUS_OK; // why the file can no longer be read; once set, every read fails so
    std::vector<short> m_scratch; // for 8-bit output only
};

class SndfileFile final : public DecodedFile {
public:
    SndfileFile(std::unique_ptr<StreamReader> reader, SndfileHandle handle, RawAudioFormat const& native,
                bool float_source, bigtime_t duration, EndCheck end)
        : m_reader(std::move(reader)), m_handle(std::move(handle)),
          m_track(*this, m_handle.get(), native, float_source, duration, std::move(end))
    { }

    int32_t TrackCount() const override { return 1; }
    DecodedTrack* Track(int32_t index) override { return index == 0 ? &m_track : nullptr; }
    // libsndfile's strings: RIFF INFO, AIFF, FLAC and Ogg comments, ID3.
    char const* Tag(FileTag tag) const override
    {
        static int const kinds[] = { SF_STR_TITLE, SF_STR_ARTIST, SF_STR_ALBUM };
        return sf_get_string(m_handle.get(), kinds[tag]);
    }

    // The loader, once the stream it read has ended with nothing wrong.
    // Opens the MPEG stream that follows it in the input (files joined with
    // `cat`) in place of the last, into `handle` and `reader`. The end of
    // the stream when none follows, or one whose channels or rate are not
    // the first one's, on which the sound cannot go on; negative for one
    // that cannot be opened.
    Status next_stream(RawAudioFormat const& native, SNDFILE*& handle, StreamReader*& reader);

private:
    std::unique_ptr<StreamReader> m_reader; // a one-pass input's, which libsndfile reads to the last
    SndfileHandle m_handle; // declared before the track, so that it outlives it
    // A stream after the first: where in the input it begins, what it is
    // read through.
    int64_t m_origin = 0;
    std::unique_ptr<RestOfInput> m_rest;
    std::unique_ptr<StreamReader> m_next_reader;
    SndfileHandle m_next_handle;
    SndfileTrack m_track;
};

// The main thread, before any read; and the loader, for each stream after
// the first.
void SndfileTrack::set_conversion()
{
    bool const integer_output = m_format.format != AUDIO_FLOAT;
    // Without this, floating-point data read as integers would not be scaled
    // to the integers' full range.
    sf_command(m_file, SFC_SET_SCALE_FLOAT_INT_READ, nullptr,
               m_float_source && integer_output ? SF_TRUE : SF_FALSE);
    sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// The main thread, before any read.
Status SndfileTrack::Negotiate(MediaFormat& format)
{
    RawAudioFormat request = format.raw_audio;
    Status const status = check_raw_audio_request(request);
    if (status < 0)
        return status;
    m_order = file_channel_order(m_file, m_native.channel_count);
    request.channel_mask = m_order.mask;
    negotiate_raw_audio(m_native, request);

    if (request.format == AUDIO_UCHAR)
        m_scratch.resize(size_t(UCHAR_SCRATCH_FRAMES) * request.channel_count);

    m_format = request;
    set_conversion();
    m_negotiated = true;
    format.type = MEDIA_RAW_AUDIO;
    format.raw_audio = request;
    return STATUS_OK;
}

// The loader thread. One libsndfile read of at most `frames` frames in the
// negotiated sample format; 0 at the end or on a failure.
sf_count_t SndfileTrack::read_some(uint8_t* out, sf_count_t frames)
{
    switch (m_format.format) {
    case AUDIO_SHORT:
        return sf_readf_short(m_file, reinterpret_cast<short*>(out), frames);
    case AUDIO_INT:
        return sf_readf_int(m_file, reinterpret_cast<int*>(out), frames);
    case AUDIO_FLOAT:
        return sf_readf_float(m_file, reinterpret_cast<float*>(out), frames);
    default:
        break;
    }
    // 8-bit unsigned, from 16-bit samples: the conversion FFmpeg makes too.
    if (frames > UCHAR_SCRATCH_FRAMES)
        frames = UCHAR_SCRATCH_FRAMES;
    sf_count_t const got = sf_readf_short(m_file, m_scratch.data(), frames);
    size_t const samples = got > 0 ? size_t(got) * m_format.channel_count : 0;
    for (size_t i = 0; i < samples; ++i)
        out[i] = uint8_t((m_scratch[i] >> 8) + 128);
    return got;
}

// The loader thread. Goes on with the stream after the one that ended.
Status SndfileTrack::next_stream()
{
    StreamReader* reader = nullptr;
    Status const status = m_owner.next_stream(m_native, m_file, reader);
    if (status < 0)
        return status;
    m_end.reader = reader;
    set_conversion();
    return STATUS_OK;
}

// The loader thread.
Status SndfileTrack::Read(void* buffer, int64_t& frames)
{
    int64_t wanted = 0;
    Status const status = begin_read(m_negotiated, buffer, frames, wanted);
    if (status < 0 || wanted == 0)
        return status;
    if (m_failure < 0)
        return m_failure;

    size_t const frame = audio_frame_size(m_format);
    uint8_t* const out = static_cast<uint8_t*>(buffer);
    int64_t got = 0;
    // libsndfile may answer fewer frames than asked before the end (a decoder
    // giving one block at a time); only the last read of the track is short.
    while (got < wanted) {
        errno = 0;
        sf_count_t ask = wanted - got;
        StreamReader const* const one_pass = m_end.reader->one_pass() ? m_end.reader : nullptr;
        if (one_pass)
            ask = std::min<sf_count_t>(ask, PAST_END_FRAMES);
        bool const after_end = one_pass && one_pass->ended;
        int const asked = one_pass ? one_pass->asked_past_end : 0;
        sf_count_t const n = read_some(out + size_t(got) * frame, ask);
        if (after_end && m_end.block_coding && one_pass->asked_past_end > asked) {
            m_failure = STATUS_END_OF_STREAM; // made up, as above
            break;
        }
        if (n <= 0) {
            // Nothing more, and libsndfile says whether that is the end. A
            // failed system call leaves its errno, which says more than
            // libsndfile's own code.
            int const error = sf_error(m_file);
            if (error == SF_ERR_SYSTEM && errno > 0)
                m_failure = -errno;
            else if (error != SF_ERR_NO_ERROR)
                m_failure = STATUS_READ_FAILED;
            else
                m_failure = m_end.failure();
            if (m_failure == STATUS_OK) {
                m_failure = next_stream();
                if (m_failure == STATUS_OK)
                    continue;
            }
            break;
        }
        got += n;
        if (one_pass && one_pass->asked_past_end >= PAST_END_ASKS) {
            m_failure = STATUS_END_OF_STREAM; // as above
            break;
        }
    }
    if (got == 0)
        return m_failure < 0 ? m_failure : STATUS_END_OF_STREAM;
    if (!m_order.identity)
        reorder_channels(m_order, out, out, size_t(got), m_format.channel_count, audio_sample_size(m_format.format));
    frames = got;
    return STATUS_OK;
}

// The main thread, and the loader for each stream after the first. Opens
// libsndfile on `reader`, filling `info`; null when it cannot.
SNDFILE* open_handle(StreamReader& reader, SF_INFO& info)
{
    SF_VIRTUAL_IO io = {};
    io.get_filelen = StreamReader::get_length;
    io.seek = StreamReader::seek;
    io.read = StreamReader::read;
    io.tell = StreamReader::tell;
    info = SF_INFO();
    SndfileHandle handle(sf_open_virtual(&io, SFM_READ, &info, &reader));
    reader.opened();
    if (reader.stuck)
        return nullptr;
    if (handle && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
        reader.frames.reset(new (std::nothrow) WholeFrames(StreamReader::fetch, &reader));
    return handle.release();
}

// The loader thread.
Status SndfileFile::next_stream(RawAudioFormat const& native, SNDFILE*& handle, StreamReader*& reader)
{
    handle = nullptr;
    StreamReader* const last = m_next_reader ? m_next_reader.get() : m_reader.get();
    std::vector<uint8_t> start;
    if (!last->frames || !last->frames->next_stream(start))
        return STATUS_END_OF_STREAM;
    int64_t const origin = m_origin + int64_t(last->position) - int64_t(start.size());
    // The last stream is done with: its decoder's memory goes.
    m_next_handle.reset();
    m_next_reader.reset();
    m_handle.reset();
    m_origin = origin;
    m_rest.reset(new (std::nothrow) RestOfInput(m_reader->input, origin, std::move(start)));
    std::unique_ptr<StreamReader> next(m_rest ? new (std::nothrow) StreamReader(*m_rest) : nullptr);
    if (!next)
        return STATUS_NO_MEMORY;
    next->unknown_length = true;
    SF_INFO info;
    SndfileHandle opened(open_handle(*next, info));
    m_rest->Release();
    if (!opened && next->failure == STATUS_INTERRUPTED)
        return STATUS_END_OF_STREAM; // the stop, which is no failure
    if (!opened)
        return next->failure < 0 ? next->failure : STATUS_READ_FAILED;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG || info.channels != int(native.channel_count)
        || info.samplerate != int(native.frame_rate))
        return STATUS_END_OF_STREAM;
    m_next_reader = std::move(next);
    m_next_handle = std::move(opened);
    handle = m_next_handle.get();
    reader = m_next_reader.get();
    return STATUS_OK;
}

// The main thread. Makes the file of what libsndfile has opened.
Status finish_open(std::unique_ptr<StreamReader> reader, SndfileHandle handle, SF_INFO const& info,
                   std::unique_ptr<DecodedFile>& file)
{
    if (!handle)
        return STATUS_UNSUPPORTED_FILE;
    RawAudioFormat native;
    if (!native_format(info, native))
        return STATUS_UNSUPPORTED_FILE;
    int const sub = info.format & SF_FORMAT_SUBMASK;
    bool const float_source = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    // Only a regular file's length is known: through a pipe libsndfile can
    // only believe the header, which a writer that streams cannot fill in
    // (the ffmpeg command's WAV claims four gigabytes of samples). An MPEG
    // stream's is the count its first frame's header gives, where it has
    // one, until the data says otherwise.
    bigtime_t duration = -1;
    if (!reader->one_pass() && info.frames > 0 && info.frames < SF_COUNT_MAX)
        duration = bigtime_t(double(info.frames) * 1e6 / info.samplerate);
    EndCheck end;
    end.reader = reader.get();
    end.ogg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    for (int coding : { SF_FORMAT_IMA_ADPCM, SF_FORMAT_MS_ADPCM, SF_FORMAT_GSM610, SF_FORMAT_VOX_ADPCM,
                        SF_FORMAT_NMS_ADPCM_16, SF_FORMAT_NMS_ADPCM_24, SF_FORMAT_NMS_ADPCM_32, SF_FORMAT_G721_32,
                        SF_FORMAT_G723_24, SF_FORMAT_G723_40 })
        end.block_coding = end.block_coding || sub == coding;
    // While they are there: a file emptied while it plays has none.
    end.head_loaded = end.ogg && !reader->one_pass() && end.head.load_head(reader->input, reader->length);
    file.reset(new (std::nothrow) SndfileFile(std::move(reader), std::move(handle), native, float_source, duration,
                                              std::move(end)));
    return file ? STATUS_OK : STATUS_NO_MEMORY;
}

// The main thread. libsndfile opens the input through `reader`.
Status open_virtual(std::unique_ptr<StreamReader> reader, std::unique_ptr<DecodedFile>& file)
{
    if (!reader)
        return STATUS_NO_MEMORY;
    SF_INFO info;
    SndfileHandle handle(open_handle(*reader, info));
    if (reader->stuck)
        return STATUS_UNSUPPORTED_FILE;
    return finish_open(std::move(reader), std::move(handle), info, file);
}

// Whether the input of known length `input` holds an MPEG stream: a frame
// header at its start, or after the ID3v2 tag there.
bool holds_mpeg(Input& input)
{
    uint8_t head[10];
    if (input.Length() < int64_t(sizeof head) || !read_exactly(input, 0, head, sizeof head))
        return false;
    size_t const tag = id3v2_length(head, sizeof head);
    return (tag == 0 || read_exactly(input, int64_t(tag), head, 4)) && mpeg_frame_length(head) > 0;
}

} // namespace

// The main thread. Quiet on failure: the next decoder may open the file.
Status sndfile_open(char const* /*path*/, Input& input, std::unique_ptr<DecodedFile>& file)
{
    std::unique_ptr<StreamReader> reader(new (std::nothrow) StreamReader(input));
    if (reader)
        reader->unknown_length = holds_mpeg(input);
    return open_virtual(std::move(reader), file);
}
