// A track that gives another track's frames at another rate, through
// libswresample, built into the FFmpeg module. The program asks for it when
// the output takes no rate as high as the file's (a sound server stops at
// 384 kHz), for a file decoded by libsndfile as for one decoded by FFmpeg.
// The sample format, the channels and their order stay as the source gives
// them: only the rate changes.
#include "decoder.h"
#include "../sample_formats.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace {

struct SwrCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrHandle = std::unique_ptr<SwrContext, SwrCloser>;

// FFmpeg's interleaved sample format for each row of SAMPLE_FORMATS.
constexpr AVSampleFormat kSwrFormats[] = { AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32,
                                           AV_SAMPLE_FMT_FLT };

// Used by one thread at a time, as every track is: the main thread
// negotiates, then the loader reads.
class ResampledTrack final : public DecodedTrack {
public:
    explicit ResampledTrack(DecodedTrack& source) : m_source(source) { }

    // The main thread. The source is asked for its own rate and for the
    // rest of `format`; the rate asked for is then made by resampling.
    // A request without a rate, or for the source's own, passes through.
    Status Negotiate(MediaFormat& format) override
    {
        m_negotiated = false;
        m_resampler.reset();
        float const rate = format.raw_audio.frame_rate;
        MediaFormat source = format;
        source.raw_audio.frame_rate = 0;
        Status status = m_source.Negotiate(source);
        if (status < 0 || source.type != MEDIA_RAW_AUDIO) {
            format = source;
            return status;
        }
        m_in = source.raw_audio;
        m_out = m_in;
        if (rate > 0 && rate != m_in.frame_rate) {
            status = configure(rate);
            if (status < 0)
                return status;
            m_out.frame_rate = rate;
            // What the resampled samples hold is no longer the source's depth.
            m_out.valid_bits = 0;
        }
        m_frame_size = audio_frame_size(m_out);
        m_negotiated = true;
        format.type = MEDIA_RAW_AUDIO;
        format.raw_audio = m_out;
        return STATUS_OK;
    }

    // The loader thread. Reads the source a buffer at a time and converts
    // it; what does not fit waits in the resampler for the next read. At the
    // source's end the resampler gives out what it still holds, and then
    // the source's own end (or read error) is the answer.
    Status Read(void* buffer, int64_t& frames) override
    {
        int64_t wanted = 0;
        Status status = begin_read(m_negotiated, buffer, frames, wanted);
        if (status < 0)
            return status;
        if (!m_resampler) {
            frames = wanted;
            return m_source.Read(buffer, frames);
        }
        uint8_t* const out = static_cast<uint8_t*>(buffer);
        int64_t got = 0;
        while (got < wanted && !m_drained) {
            uint8_t* to = out + size_t(got) * m_frame_size;
            int const room = int(std::min<int64_t>(wanted - got, INT_MAX));
            // What the resampler held back from the last conversion first.
            int converted = swr_convert(m_resampler.get(), &to, room, m_no_input, 0);
            if (converted == 0 && m_source_end == STATUS_OK)
                converted = convert_more(to, room);
            else if (converted == 0)
                converted = swr_convert(m_resampler.get(), &to, room, nullptr, 0); // the last frames
            if (converted < 0) {
                m_source_end = converted == AVERROR(ENOMEM) ? STATUS_NO_MEMORY : STATUS_READ_FAILED;
                m_drained = true;
                break;
            }
            if (converted == 0 && m_source_end != STATUS_OK)
                m_drained = true;
            got += converted;
        }
        if (got == 0 && wanted > 0)
            return m_drained ? m_source_end : STATUS_END_OF_STREAM;
        frames = got;
        return STATUS_OK;
    }

    bigtime_t Duration() const override { return m_source.Duration(); }

private:
    // The main thread. The resampler from the source's rate to `rate`, for
    // the source's sample format and channel count.
    Status configure(float rate)
    {
        AVSampleFormat const sample = sample_format_column(kSwrFormats, m_in.format, AV_SAMPLE_FMT_NONE);
        if (sample == AV_SAMPLE_FMT_NONE || m_in.byte_order != AUDIO_HOST_ENDIAN || m_in.channel_count == 0
            || m_in.channel_count > AUDIO_RANGE.max_channels || !(rate <= AUDIO_RANGE.max_rate))
            return STATUS_BAD_FORMAT;
        // The same layout in and out, of no speakers in particular, so that
        // no channel is mixed into another or moved.
        AVChannelLayout layout = {};
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = int(m_in.channel_count);
        SwrContext* raw = nullptr;
        int error = swr_alloc_set_opts2(&raw, &layout, sample, int(lrintf(rate)), &layout, sample,
                                        int(lrintf(m_in.frame_rate)), 0, nullptr);
        SwrHandle resampler(raw);
        if (error >= 0)
            error = swr_init(raw);
        if (error < 0)
            return error == AVERROR(ENOMEM) ? STATUS_NO_MEMORY : STATUS_BAD_FORMAT;
        size_t const in_frame = audio_frame_size(m_in);
        size_t const in_frames = in_frame ? m_in.buffer_size / in_frame : 0;
        try {
            m_input.resize(std::max<size_t>(in_frames, 1) * in_frame);
        } catch (std::bad_alloc const&) {
            return STATUS_NO_MEMORY;
        }
        m_resampler = std::move(resampler);
        m_source_end = STATUS_OK;
        m_drained = false;
        return STATUS_OK;
    }

    // The loader thread. One read of the source, converted into at most
    // `room` frames of `to`; 0 when the source has ended (m_source_end says
    // how), negative when the resampler failed.
    int convert_more(uint8_t* to, int room)
    {
        size_t const in_frame = audio_frame_size(m_in);
        int64_t frames = int64_t(m_input.size() / in_frame);
        Status const status = m_source.Read(m_input.data(), frames);
        if (status < 0 || frames <= 0) {
            m_source_end = status < 0 ? status : STATUS_END_OF_STREAM;
            return swr_convert(m_resampler.get(), &to, room, nullptr, 0);
        }
        uint8_t const* in = m_input.data();
        return swr_convert(m_resampler.get(), &to, room, &in, int(frames));
    }

    DecodedTrack& m_source;
    bool m_negotiated = false;
    RawAudioFormat m_in;  // what the source gives
    RawAudioFormat m_out; // what this track gives
    size_t m_frame_size = 0;
    SwrHandle m_resampler; // null when the rate needs no change
    std::vector<uint8_t> m_input;
    // An interleaved format reads one plane; a count of 0 takes nothing of it.
    uint8_t const* m_no_input[1] = { nullptr };
    Status m_source_end = STATUS_OK; // how the source ended, once it has
    bool m_drained = false;          // the resampler has given its last frame
};

} // namespace

// The main thread.
Status ffmpeg_module_resample(DecodedTrack& source, std::unique_ptr<DecodedTrack>& resampled)
{
    resampled.reset(new (std::nothrow) ResampledTrack(source));
    return resampled ? STATUS_OK : STATUS_NO_MEMORY;
}
