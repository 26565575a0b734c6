// The FFmpeg decoder, built as the module sonvey-ffmpeg.so so that only the
// files libsndfile cannot open pay for FFmpeg's libraries: AAC and ALAC in
// MP4, Matroska and WebM with several tracks, video containers. Every stream
// of the file is a track; only the track being read is demuxed and decoded.
#include "../channel_layout.h"
#include "decoder.h"
#include "ffmpeg_streams.h"
#include "../sample_formats.h"
#include "stream_ends.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Frees the I/O context that the program made for the input, which
// FFmpeg leaves to its maker.
void free_custom_io(AVIOContext* io)
{
    if (!io)
        return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const
    {
        AVIOContext* const custom = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
        avformat_close_input(&context);
        free_custom_io(custom);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using FormatHandle = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecHandle = std::unique_ptr<AVCodecContext, CodecCloser>;
using FrameHandle = std::unique_ptr<AVFrame, FrameCloser>;
using PacketHandle = std::unique_ptr<AVPacket, PacketCloser>;
using ResamplerHandle = std::unique_ptr<SwrContext, ResamplerCloser>;

// The most decoding steps in a row that may give no frame before a track is
// taken to be stuck. A step reads one packet or asks the decoder for one
// frame, and a decoder that makes no progress must not spin the loader, a
// real-time thread, for ever; real decoders give a frame within a few packets.
enum { MAX_IDLE_STEPS = 10000 };

// The Status of a failed FFmpeg call while reading: its errno, when it is one
// (a failing disk or a dropped network mount gives EIO), else a read failure.
Status read_failure(int error)
{
    if (error == AVERROR(ENOMEM))
        return STATUS_NO_MEMORY;
    if (error < 0 && error > -4096)
        return error; // AVERROR(e) is -e
    return STATUS_READ_FAILED;
}

// The input as FFmpeg's I/O reads it: where it reads next, and what the end
// of the stream is checked by: a one-pass input's first and last bytes, or a
// regular file's first bytes, read at open, and where a read came to its end.
struct StreamInput {
    explicit StreamInput(Input& from) : input(from) { }
    Input& input;
    StreamEnds ends;
    int64_t position = 0;
    int64_t file_end = -1;
    bool head_loaded = false;
};

class FfmpegFile;

class FfmpegTrack final : public DecodedTrack {
public:
    FfmpegTrack(FfmpegFile& file, AVStream* stream) : m_file(file), m_stream(stream) { }
    ~FfmpegTrack() override
    {
        av_channel_layout_uninit(&m_in_layout);
        av_channel_layout_uninit(&m_out_layout);
    }

    Status Negotiate(MediaFormat& format) override;
    Status Read(void* buffer, int64_t& frames) override;
    bigtime_t Duration() const override;

private:
    Status open_decoder();
    Status native_format(RawAudioFormat& native) const;
    AVChannelLayout const& source_layout() const;
    Status produce(uint8_t* to, int64_t room, int64_t& written);
    Status convert(uint8_t const* const* in, int samples, uint8_t* to, int64_t room, int64_t& written);
    Status configure_resampler(AVFrame const* frame);

    FfmpegFile& m_file;
    AVStream* m_stream;
    CodecHandle m_codec;
    FrameHandle m_frame;
    PacketHandle m_packet;

    // The negotiated output.
    bool m_negotiated = false;
    RawAudioFormat m_format;
    AVSampleFormat m_out_sample_format = AV_SAMPLE_FMT_NONE;
    int m_out_rate = 0;
    AVChannelLayout m_out_layout = {};
    size_t m_frame_size = 0;

    // The resampler, set up for the decoded frames' format, rate and layout;
    // null until the first frame. Every frame goes through it, also one that
    // needs no conversion (which it copies), since it also keeps what did not
    // fit the caller's buffer.
    ResamplerHandle m_resampler;
    AVSampleFormat m_in_sample_format = AV_SAMPLE_FMT_NONE;
    int m_in_rate = 0;
    AVChannelLayout m_in_layout = {};
    ChannelOrder m_order; // from the order of m_in_layout to the one delivered

    bool m_held = false; // the resampler may hold frames that did not fit
    bool m_reading = false;
    bool m_input_ended = false;   // the flush packet has been sent
    bool m_decoder_ended = false; // the decoder has given its last frame
    bool m_ended = false;         // the resampler is flushed too
    Status m_end_status = STATUS_END_OF_STREAM;
};

class FfmpegFile final : public DecodedFile {
public:
    FfmpegFile(std::unique_ptr<StreamInput> input, FormatHandle format)
        : m_input(std::move(input)), m_format(std::move(format)) { }

    int32_t TrackCount() const override { return int32_t(m_tracks.size()); }
    DecodedTrack* Track(int32_t index) override
    {
        return index >= 0 && size_t(index) < m_tracks.size() ? m_tracks[size_t(index)].get() : nullptr;
    }
    char const* Tag(FileTag tag) const override { return ffmpeg_tag(m_format.get(), tag); }

    // The main thread, while opening.
    Status add_tracks();
    // The reading thread. The first track to read owns the demuxer from then
    // on; the other streams are discarded so that their packets are neither
    // read in full nor decoded. False for any other track.
    bool claim(AVStream const* stream);
    // The reading thread. The next packet of the claimed stream.
    int read_packet(AVPacket* packet);
    // Any thread. The whole file's length in AV_TIME_BASE units, or
    // AV_NOPTS_VALUE; whether it can seek (a regular file, not a pipe).
    int64_t duration() const { return m_format->duration; }
    bool seekable() const { return m_format->pb && (m_format->pb->seekable & AVIO_SEEKABLE_NORMAL); }

    // The main thread, while opening a one-pass input. Reads the first
    // packet, which read_packet gives out first: a file whose data lies
    // behind what was read to open it (MP4 with its index at the end) has
    // none, and cannot be played without seeking.
    bool read_first_packet();
    // The reading thread, at the end of the data: whether the container
    // says that the file goes on (a file cut short).
    bool cut_short() const;
    // The reading thread, when the demuxer fails: whether it had read an
    // Ogg stream to its last page, flagged as such, before it failed.
    bool ended_whole() const;

private:
    std::unique_ptr<StreamInput> m_input; // declared first, as FFmpeg reads it to the last
    FormatHandle m_format; // declared before the tracks, so that it outlives them
    std::vector<std::unique_ptr<FfmpegTrack>> m_tracks;
    int m_reader = -1;
    PacketHandle m_first; // read while opening, not yet given out
};

// The stream's own length where the container gives one, else the whole
// file's, which FFmpeg estimates from the other streams or the bit rate. A
// pipe's is not known: its header is all FFmpeg has to go by, and a writer
// that streams cannot fill that in.
bigtime_t FfmpegTrack::Duration() const
{
    if (!m_file.seekable())
        return -1;
    if (m_stream->duration != AV_NOPTS_VALUE && m_stream->duration > 0)
        return av_rescale_q(m_stream->duration, m_stream->time_base, AVRational { 1, 1000000 });
    int64_t const whole = m_file.duration();
    return whole != AV_NOPTS_VALUE && whole > 0 ? av_rescale_q(whole, AV_TIME_BASE_Q, AVRational { 1, 1000000 }) : -1;
}

Status FfmpegFile::add_tracks()
{
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        std::unique_ptr<FfmpegTrack> track(new (std::nothrow) FfmpegTrack(*this, m_format->streams[i]));
        if (!track)
            return STATUS_NO_MEMORY;
        m_tracks.push_back(std::move(track));
    }
    return STATUS_OK;
}

bool FfmpegFile::claim(AVStream const* stream)
{
    if (m_reader >= 0)
        return m_reader == stream->index;
    m_reader = stream->index;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        if (int(i) != m_reader)
            m_format->streams[i]->discard = AVDISCARD_ALL;
    }
    return true;
}

bool FfmpegFile::read_first_packet()
{
    m_first.reset(av_packet_alloc());
    if (m_first && av_read_frame(m_format.get(), m_first.get()) == 0)
        return true;
    m_first.reset();
    return false;
}

// Only these containers say where they end; the others end where their data does.
bool ends_by_itself(AVInputFormat const* format)
{
    return strcmp(format->name, "ogg") == 0 || strncmp(format->name, "matroska", 8) == 0;
}

// A regular file is judged by what was read, up to where a read came to its
// end: one cut while it plays ends as the same cut made before would.
bool FfmpegFile::cut_short() const
{
    if (!ends_by_itself(m_format->iformat))
        return false;
    if (m_input->input.Length() >= 0)
        return m_input->head_loaded && m_input->ends.cut_short_as_read(m_input->input, m_input->file_end);
    return m_input->ends.cut_short();
}

bool FfmpegFile::ended_whole() const
{
    // FFmpeg's Ogg reader fails, rather than ending, after a page's worth
    // of bytes in which it finds no page: a tag or padding of that much
    // after the last page.
    if (strcmp(m_format->iformat->name, "ogg") != 0 || !m_format->pb)
        return false;
    // The first and last bytes of the input: a one-pass input's as they were
    // read, a regular file's loaded.
    int64_t const position = avio_tell(m_format->pb);
    bool const one_pass = m_input->input.Length() < 0;
    StreamEnds loaded;
    return position >= 0 && (one_pass || loaded.load(m_input->input, m_input->input.Length()))
        && (one_pass ? m_input->ends : loaded).ended_whole_before(uint64_t(position));
}

int FfmpegFile::read_packet(AVPacket* packet)
{
    if (m_first) {
        PacketHandle first = std::move(m_first);
        if (first->stream_index == m_reader) {
            av_packet_move_ref(packet, first.get());
            return 0;
        }
    }
    for (;;) {
        int const error = av_read_frame(m_format.get(), packet);
        if (error < 0 || packet->stream_index == m_reader)
            return error;
        // Packets read before the others were discarded.
        av_packet_unref(packet);
    }
}

// The main thread, when an audio track is negotiated for the first time.
Status FfmpegTrack::open_decoder()
{
    if (m_codec)
        return STATUS_OK;
    AVCodec const* decoder = avcodec_find_decoder(m_stream->codecpar->codec_id);
    if (!decoder)
        return STATUS_BAD_FORMAT;
    CodecHandle codec(avcodec_alloc_context3(decoder));
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!codec || !m_frame || !m_packet)
        return STATUS_NO_MEMORY;
    if (avcodec_parameters_to_context(codec.get(), m_stream->codecpar) < 0)
        return STATUS_BAD_FORMAT;
    // The decoder trims encoder delay and padding by timestamps in this base.
    codec->pkt_timebase = m_stream->time_base;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return STATUS_BAD_FORMAT;
    m_codec = std::move(codec);
    return STATUS_OK;
}

// The main thread. The format the decoder gives, as the platform names it.
Status FfmpegTrack::native_format(RawAudioFormat& native) const
{
    AVSampleFormat sample_format = m_codec->sample_fmt;
    if (sample_format == AV_SAMPLE_FMT_NONE)
        sample_format = AVSampleFormat(m_stream->codecpar->format);
    int const rate = m_codec->sample_rate > 0 ? m_codec->sample_rate : m_stream->codecpar->sample_rate;
    int const channels = m_codec->ch_layout.nb_channels > 0 ? m_codec->ch_layout.nb_channels
                                                            : m_stream->codecpar->ch_layout.nb_channels;
    native = RawAudioFormat();
    native.format = platform_sample_format(sample_format);
    if (native.format == AUDIO_FORMAT_WILDCARD || rate <= 0 || channels <= 0)
        return STATUS_BAD_FORMAT;
    native.frame_rate = float(rate);
    native.channel_count = uint32_t(channels);
    native.byte_order = AUDIO_HOST_ENDIAN;
    AVChannelLayout layout = {};
    usable_layout(source_layout(), layout);
    native.channel_mask = layout_order(layout).mask;
    av_channel_layout_uninit(&layout);
    if (native.format == AUDIO_INT) {
        // A 24-bit source comes left-justified in 32-bit samples.
        int bits = m_codec->bits_per_raw_sample;
        if (bits <= 0)
            bits = m_stream->codecpar->bits_per_raw_sample;
        if (bits > 0 && bits < 32)
            native.valid_bits = int16_t(bits);
    }
    return STATUS_OK;
}

// The main thread. The layout the decoder gives, or else the one the file says.
AVChannelLayout const& FfmpegTrack::source_layout() const
{
    return m_codec->ch_layout.nb_channels > 0 ? m_codec->ch_layout : m_stream->codecpar->ch_layout;
}

// The main thread, before the track is read.
Status FfmpegTrack::Negotiate(MediaFormat& format)
{
    AVCodecParameters const* parameters = m_stream->codecpar;
    switch (parameters->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        break;
    case AVMEDIA_TYPE_VIDEO:
        if (m_stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            format.type = MEDIA_IMAGE;
        else
            format.type = parameters->codec_id == AV_CODEC_ID_RAWVIDEO ? MEDIA_RAW_VIDEO : MEDIA_ENCODED_VIDEO;
        return STATUS_OK;
    case AVMEDIA_TYPE_SUBTITLE:
        format.type = MEDIA_TEXT;
        return STATUS_OK;
    default:
        format.type = MEDIA_DATA;
        return STATUS_OK;
    }
    // Frames already decoded in one format cannot be handed out in another.
    if (m_reading)
        return STATUS_NOT_SUPPORTED;

    RawAudioFormat request = format.raw_audio;
    Status status = check_raw_audio_request(request);
    if (status < 0)
        return status;
    if (!raw_audio_playable(request))
        return STATUS_BAD_FORMAT;
    status = open_decoder();
    if (status < 0)
        return status;
    RawAudioFormat native;
    status = native_format(native);
    if (status < 0)
        return status;
    // swresample takes no more channels than that.
    if (native.channel_count > AUDIO_RANGE.max_channels)
        return STATUS_BAD_FORMAT;
    negotiate_raw_audio(native, request);

    // The source's rate and layout, so that no channel moves; only frames
    // whose rate or layout changes in the middle of a stream are converted
    // to them.
    AVChannelLayout out_layout = {};
    usable_layout(source_layout(), out_layout);
    request.channel_mask = layout_order(out_layout).mask;

    av_channel_layout_uninit(&m_out_layout);
    m_out_layout = out_layout;
    m_out_sample_format = sample_format_column(AV_SAMPLE_FORMATS, request.format, AV_SAMPLE_FMT_NONE);
    m_out_rate = int(lrintf(request.frame_rate));
    m_frame_size = audio_frame_size(request);
    m_format = request;
    m_negotiated = true;
    format.type = MEDIA_RAW_AUDIO;
    format.raw_audio = request;
    return STATUS_OK;
}

// The reading thread. Sets the resampler up for `frame`, unless it already
// is; a change of format in the middle of a stream loses the few frames the
// old resampler still held.
Status FfmpegTrack::configure_resampler(AVFrame const* frame)
{
    AVChannelLayout in_layout = {};
    usable_layout(frame->ch_layout, in_layout);
    if (m_resampler && frame->format == m_in_sample_format && frame->sample_rate == m_in_rate
        && av_channel_layout_compare(&in_layout, &m_in_layout) == 0) {
        av_channel_layout_uninit(&in_layout);
        return STATUS_OK;
    }
    av_channel_layout_uninit(&m_in_layout);
    m_in_layout = in_layout;
    m_in_sample_format = AVSampleFormat(frame->format);
    m_in_rate = frame->sample_rate;

    // With as many channels in as out, the output keeps the input's layout:
    // converting between layouts would move channels. Its channels are put
    // in the order of their speakers afterwards (only a custom order needs
    // it).
    bool const keep = m_out_layout.nb_channels == m_in_layout.nb_channels;
    AVChannelLayout& out_layout = keep ? m_in_layout : m_out_layout;
    m_order = keep ? layout_order(m_in_layout) : ChannelOrder();
    SwrContext* resampler = nullptr;
    int error = swr_alloc_set_opts2(&resampler, &out_layout, m_out_sample_format, m_out_rate,
                                    &m_in_layout, m_in_sample_format, m_in_rate, 0, nullptr);
    ResamplerHandle handle(resampler);
    if (error >= 0)
        error = swr_init(resampler);
    if (error < 0) {
        m_resampler.reset();
        return error == AVERROR(ENOMEM) ? STATUS_NO_MEMORY : STATUS_BAD_FORMAT;
    }
    m_resampler = std::move(handle);
    return STATUS_OK;
}

// The reading thread. Converts `samples` frames of `in` (none: only what the
// resampler holds; null: the end, so that its last frames come out too) into
// at most `room` frames of `to`. What does not fit stays in the resampler.
Status FfmpegTrack::convert(uint8_t const* const* in, int samples, uint8_t* to, int64_t room, int64_t& written)
{
    int const most = room < INT_MAX ? int(room) : INT_MAX;
    int const converted = swr_convert(m_resampler.get(), &to, most, const_cast<uint8_t const**>(in), samples);
    if (converted < 0)
        return STATUS_BAD_FORMAT;
    if (!m_order.identity)
        reorder_channels(m_order, to, to, size_t(converted), m_format.channel_count, audio_sample_size(m_format.format));
    written = converted;
    m_held = converted == most;
    return STATUS_OK;
}

// The reading thread. One step of decoding: frames into `to` (the count in
// `written`), held back in the resampler, or a packet into the decoder.
// Negative once nothing is left.
Status FfmpegTrack::produce(uint8_t* to, int64_t room, int64_t& written)
{
    // A planar format reads one plane pointer per channel, even for none.
    static uint8_t const* const no_input[AUDIO_RANGE.max_channels] = {};
    written = 0;
    if (m_ended)
        return m_end_status;
    if (m_held || m_decoder_ended) {
        // What the resampler holds back; once the decoder has ended, a null
        // input also lets out what it kept for the frames that would follow.
        bool const flushing = !m_held;
        Status const status = m_resampler ? convert(flushing ? nullptr : no_input, 0, to, room, written) : STATUS_OK;
        if (status < 0 || (flushing && written == 0)) {
            m_decoder_ended = true;
            m_ended = true;
            if (status < 0)
                m_end_status = status;
            return m_end_status;
        }
        return STATUS_OK;
    }

    int const error = avcodec_receive_frame(m_codec.get(), m_frame.get());
    if (error == 0) {
        Status status = m_frame->nb_samples > 0 ? configure_resampler(m_frame.get()) : STATUS_OK;
        if (status == STATUS_OK && m_frame->nb_samples > 0)
            status = convert(m_frame->extended_data, m_frame->nb_samples, to, room, written);
        av_frame_unref(m_frame.get());
        if (status < 0) {
            // The frames cannot be converted to the negotiated format (or
            // memory ran out): nothing more can be given.
            m_decoder_ended = true;
            m_ended = true;
            m_end_status = status;
        }
        return STATUS_OK;
    }
    if (error == AVERROR_EOF) {
        m_decoder_ended = true;
        return STATUS_OK;
    }
    if (error != AVERROR(EAGAIN)) {
        // A decoder that fails other than by wanting more input is in a
        // state it may never leave; the track ends with a read error.
        m_decoder_ended = true;
        m_ended = true;
        m_end_status = read_failure(error);
        return STATUS_OK;
    }

    if (m_input_ended) {
        // A decoder that wants input after the flush packet has nothing left.
        m_decoder_ended = true;
        return STATUS_OK;
    }
    int const read = m_file.read_packet(m_packet.get());
    if (read < 0) {
        // The end of the file, or a file that can no longer be read: either
        // way the decoder gives out the frames it still holds.
        if (read != AVERROR_EOF && !(read == AVERROR_INVALIDDATA && m_file.ended_whole()))
            m_end_status = read_failure(read);
        else if (m_file.cut_short())
            m_end_status = STATUS_READ_FAILED;
        m_input_ended = true;
        avcodec_send_packet(m_codec.get(), nullptr);
        return STATUS_OK;
    }
    // A packet the decoder refuses as corrupt data is skipped, as the ffmpeg
    // command does; the stream goes on with the next one. Any other refusal
    // (memory, a decoder in a state it cannot leave) ends the track with a
    // read error, as a failing receive does.
    int const sent = avcodec_send_packet(m_codec.get(), m_packet.get());
    av_packet_unref(m_packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) {
        m_decoder_ended = true;
        m_ended = true;
        m_end_status = read_failure(sent);
    }
    return STATUS_OK;
}

// The reading thread, after the main thread negotiated.
Status FfmpegTrack::Read(void* buffer, int64_t& frames)
{
    int64_t wanted = 0;
    Status status = begin_read(m_negotiated, buffer, frames, wanted);
    if (status < 0)
        return status;
    if (!m_reading) {
        if (!m_file.claim(m_stream))
            return STATUS_NOT_SUPPORTED;
        m_reading = true;
    }

    uint8_t* const out = static_cast<uint8_t*>(buffer);
    int64_t got = 0;
    int idle = 0;
    while (got < wanted) {
        uint8_t* const to = out + size_t(got) * m_frame_size;
        int64_t written = 0;
        status = produce(to, wanted - got, written);
        got += written;
        if (status < 0)
            break;
        if (written > 0) {
            idle = 0;
        } else if (++idle > MAX_IDLE_STEPS) {
            m_decoder_ended = true;
            m_ended = true;
            m_end_status = STATUS_READ_FAILED;
            status = m_end_status;
            break;
        }
    }
    if (got == 0 && wanted > 0)
        return status < 0 ? status : STATUS_END_OF_STREAM;
    frames = got;
    return STATUS_OK;
}

// Whether a stream says enough about itself to be a track worth offering;
// a file of none is not one FFmpeg really recognised.
bool stream_usable(AVStream const* stream)
{
    AVCodecParameters const* parameters = stream->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO)
        return parameters->sample_rate > 0 && parameters->ch_layout.nb_channels > 0;
    return parameters->codec_id != AV_CODEC_ID_NONE;
}

} // namespace

namespace {

// The bytes FFmpeg asks the input for at a time.
enum { STREAM_BUFFER_BYTES = 32 * 1024 };

// FFmpeg's read of the input. A pipe's stop ends it with AVERROR_EXIT,
// which every FFmpeg call that reads passes on.
int read_input(void* user, uint8_t* buffer, int size)
{
    StreamInput& input = *static_cast<StreamInput*>(user);
    size_t got = 0;
    Status const status = input.input.ReadAt(input.position, buffer, size_t(size > 0 ? size : 0), got);
    if (input.input.Length() < 0)
        input.ends.add(uint64_t(input.position), buffer, got);
    else if (status == STATUS_OK && got < size_t(size > 0 ? size : 0))
        input.file_end = input.position + int64_t(got);
    input.position += int64_t(got);
    if (got > 0)
        return int(got);
    if (status == STATUS_INTERRUPTED)
        return AVERROR_EXIT;
    if (status < 0)
        return status > -4096 ? status : AVERROR(EIO);
    return AVERROR_EOF;
}

// FFmpeg's seek in the input; AVSEEK_SIZE asks for its length. A one-pass
// input seeks only ahead, which reading gets to.
int64_t seek_input(void* user, int64_t offset, int whence)
{
    StreamInput& input = *static_cast<StreamInput*>(user);
    int64_t const length = input.input.Length();
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return length >= 0 ? length : AVERROR(ENOSYS);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += input.position;
        break;
    case SEEK_END:
        if (length < 0)
            return AVERROR(ESPIPE);
        offset += length;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    if (length < 0 && offset < input.position)
        return AVERROR(ESPIPE);
    return input.position = offset;
}

// The main thread. Opens `context`, which reads the I/O context already set
// in it (`path` only names the input), and makes a file of it. Quiet whatever happens:
// FFmpeg's log is silenced before its first call.
Status open_context(AVFormatContext* context, char const* path, std::unique_ptr<StreamInput> input,
                    std::unique_ptr<DecodedFile>& file)
{
    bool const one_pass = input->input.Length() < 0;
    AVIOContext* const custom = context->pb;
    if (avformat_open_input(&context, path, nullptr, nullptr) < 0) {
        free_custom_io(custom); // FFmpeg freed the context, but not this
        return STATUS_UNSUPPORTED_FILE;
    }
    FormatHandle format(context);
    // A format named only by the file's extension is no format at all: any
    // bytes in a file called .flac would otherwise open as FLAC.
    if (format->probe_score < AVPROBE_SCORE_RETRY)
        return STATUS_UNSUPPORTED_FILE;
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return STATUS_UNSUPPORTED_FILE;
    bool usable = false;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        usable = usable || stream_usable(format->streams[i]);
    if (!usable)
        return STATUS_UNSUPPORTED_FILE;
    // While they are there: a file emptied while it plays has none.
    if (!one_pass && ends_by_itself(format->iformat))
        input->head_loaded = input->ends.load_head(input->input, input->input.Length());

    std::unique_ptr<FfmpegFile> opened(new (std::nothrow) FfmpegFile(std::move(input), std::move(format)));
    if (!opened)
        return STATUS_NO_MEMORY;
    Status const status = opened->add_tracks();
    if (status < 0)
        return status;
    if (one_pass && !opened->read_first_packet())
        return STATUS_UNSUPPORTED_FILE;
    file = std::move(opened);
    return STATUS_OK;
}

// The most FFmpeg allocates at once. Its readers believe the sizes in a
// file's header before they have read that far (a WAV file's LIST chunk
// claiming gigabytes has them zero-fill gigabytes for a file of a hundred
// bytes); an allocation past this fails, and the file cannot be opened or
// read. It leaves room for any sound: the index of a two-day AAC file is
// a tenth of it.
constexpr size_t kMaxAllocation = size_t(256) << 20;

// Once, before the first open: the log quiet and the allocations bounded.
void set_up_ffmpeg()
{
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(kMaxAllocation);
    });
}

} // namespace

// The main thread. A one-pass input is read as it comes, with no seek back:
// a format that needs one to be read (MP4 with its index at the end) fails
// here. A regular file seeks anywhere.
static Status ffmpeg_module_open(char const* path, Input& from, std::unique_ptr<DecodedFile>& file)
{
    set_up_ffmpeg();
    file.reset();
    std::unique_ptr<StreamInput> input(new (std::nothrow) StreamInput(from));
    AVFormatContext* context = input ? avformat_alloc_context() : nullptr;
    uint8_t* buffer = context ? static_cast<uint8_t*>(av_malloc(STREAM_BUFFER_BYTES)) : nullptr;
    AVIOContext* io = buffer ? avio_alloc_context(buffer, STREAM_BUFFER_BYTES, 0, input.get(), read_input, nullptr,
                                                  seek_input)
                             : nullptr;
    if (!context || !io) {
        avformat_free_context(context);
        if (io)
            free_custom_io(io);
        else
            av_free(buffer);
        return STATUS_NO_MEMORY;
    }
    io->seekable = from.Length() >= 0 ? AVIO_SEEKABLE_NORMAL : 0;
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    return open_context(context, path, std::move(input), file);
}

// The module's only export: what it is, and how to open and resample with it.
extern "C" __attribute__((visibility("default"))) ModuleHandshake const* SONVEY_FFMPEG_MODULE_ENTRY()
{
    static FfmpegModule const module { FFMPEG_MODULE_HANDSHAKE, ffmpeg_module_open, ffmpeg_module_resample };
    return &module.handshake;
}
