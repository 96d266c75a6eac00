/*
 * Muxes pictures and 16-bit PCM into one libavformat file, the pictures copied as they are or
 * compressed to FFV1 first. Start has to come before the rest, since it makes the streams, the
 * shared packet and the header; Picture and Sound then fill that packet, and Send alone hands it
 * to the muxer. With an encoder, pictures pass through Encode, which gives each finished packet to
 * Send. Close drains the encoder, writes the trailer and frees the context. Once the reader of a
 * pipe has gone, gone_ makes Send drop packets and still report success.
 */
#include "container.h"

#include "stop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace kestrova::decode {

namespace av = tools::av;

// Finds out_ set only when Close was not reached or gave up while draining the encoder, so no
// trailer is written here. pb is still null when Start failed before avio_open, and AVFMT_NOFILE
// muxers do their own I/O.
ContainerOut::~ContainerOut() {
    if (!out_) return;
    if (out_->pb && !(out_->oformat->flags & AVFMT_NOFILE)) avio_closep(&out_->pb);
    avformat_free_context(out_);
}

Status ContainerOut::Start(uint32_t width, uint32_t rows, uint32_t rate, uint32_t channels) {
    width_ = width;
    rows_ = rows;
    channels_ = channels;
    rate_ = rate;
    // "pipe:1" is libavformat's name for file descriptor 1; messages keep using path_.
    const std::string url = path_ == "-" ? "pipe:1" : path_;
    if (avformat_alloc_output_context2(&out_, nullptr, format_.c_str(), url.c_str()) < 0 || !out_)
        return Status::Failed(path_ + ": libavformat has no " + format_ + " muxer");
    packet_.reset(av_packet_alloc());
    video_ = avformat_new_stream(out_, nullptr);
    if (!packet_ || !video_) return Status::Failed("out of memory");
    // Only a wish: avformat_write_header may choose another time base, which is why Send rescales
    // to the stream's own.
    video_->time_base = {1, 1000};
    AVCodecParameters *v = video_->codecpar;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->width = int(width);
    v->height = int(rows);
    v->format = AV_PIX_FMT_YUV420P;
    v->chroma_location = AVCHROMA_LOC_LEFT;  // H.264's
    if (lossless_) {
        const AVCodec *ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        if (!ffv1) return Status::Failed("libavcodec has no FFV1 encoder");
        encoder_.reset(avcodec_alloc_context3(ffv1));
        if (!encoder_) return Status::Failed("out of memory");
        encoder_->width = int(width);
        encoder_->height = int(rows);
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = {1, 1000};
        // Such muxers keep the codec's setup data in the file header, so the encoder must be told
        // before it is opened.
        if (out_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int e = avcodec_open2(encoder_.get(), ffv1, nullptr); e < 0)
            return Status::Failed("the FFV1 encoder: " + av::ErrorText(e));
        // Has to follow avcodec_open2, which fills in the setup data that the header needs.
        avcodec_parameters_from_context(v, encoder_.get());
    } else {
        v->codec_id = AV_CODEC_ID_RAWVIDEO;
        // The tag tells a reader of rawvideo the plane order: Y, then U, then V.
        v->codec_tag = MKTAG('I', '4', '2', '0');
    }
    // With rate 0, audio_ stays null and Sound ignores whatever it is given.
    if (rate > 0) {
        audio_ = avformat_new_stream(out_, nullptr);
        if (!audio_) return Status::Failed("out of memory");
        audio_->time_base = {1, int(rate)};
        AVCodecParameters *a = audio_->codecpar;
        a->codec_type = AVMEDIA_TYPE_AUDIO;
        a->codec_id = AV_CODEC_ID_PCM_S16LE;
        a->sample_rate = int(rate);
        av_channel_layout_default(&a->ch_layout, int(channels));
        a->bits_per_coded_sample = 16;
        // Bytes of one sample across the channels: 4 for stereo.
        a->block_align = int(2 * channels);
    }
    if (!(out_->oformat->flags & AVFMT_NOFILE))
        if (const int e = avio_open(&out_->pb, url.c_str(), AVIO_FLAG_WRITE); e < 0)
            return Status::Failed(path_ + ": " + av::ErrorText(e));
    if (const int e = avformat_write_header(out_, nullptr); e < 0)
        return Status::Failed(path_ + ": " + av::ErrorText(e));
    return {};
}

// Takes timestamps in units of `from` and leaves the packet blank on every path, so packet_ can be
// filled again at once. Sample 48000 at {1, 48000} becomes 1000 in a stream that counts
// milliseconds.
Status ContainerOut::Send(AVPacket *packet, AVStream *stream, AVRational from) {
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet, from, stream->time_base);
    if (gone_) {
        av_packet_unref(packet);
        return {};
    }
    const int e = av_interleaved_write_frame(out_, packet);
    av_packet_unref(packet);  // what a failed write leaves behind
    if (e < 0) {
        // libavformat reports the error in its return value, so errno is set from it just before
        // ReaderGone is asked; other errors clear it, so that no stale EPIPE is left from an
        // earlier call.
        errno = e == AVERROR(EPIPE) ? EPIPE : 0;
        if ((gone_ = tools::ReaderGone())) return {};  // a viewer that was closed: the run stops
        return Status::Failed(path_ + ": " + av::ErrorText(e));
    }
    return {};
}

// One frame may yield no packet or several, so packets are fetched until the encoder wants more
// input (EAGAIN) or is drained (EOF). A null frame starts the draining, after which no more
// pictures can be encoded.
Status ContainerOut::Encode(AVFrame *frame) {
    if (const int e = avcodec_send_frame(encoder_.get(), frame); e < 0 && e != AVERROR_EOF)
        return Status::Failed("the FFV1 encoder: " + av::ErrorText(e));
    for (;;) {
        const int got = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) return Status::Failed("the FFV1 encoder: " + av::ErrorText(got));
        if (Status s = Send(packet_.get(), video_, encoder_->time_base); !s.Ok()) return s;
    }
}

Status ContainerOut::Picture(const uint8_t *bytes, size_t size, int64_t ms) {
    // Each picture at its own time; two at one millisecond are kept apart.
    if (ms <= lastMs_) {
        // Times 40, 40, 41 are written as 40, 41, 42 and count as two squeezed pictures. lastMs_
        // starts at -1, so a first picture at 0 is left alone.
        ++squeezed_;
        ms = lastMs_ + 1;
    }
    lastMs_ = ms;
    if (encoder_) {
        av::FramePtr frame(av_frame_alloc());
        if (!frame) return Status::Failed("out of memory");
        frame->width = int(width_);
        frame->height = int(rows_);
        frame->format = AV_PIX_FMT_YUV420P;
        frame->pts = ms;
        // The frame only points into `bytes`, with rows packed without padding (alignment 1). It
        // owns no buffer, so avcodec_send_frame copies the data and the caller may reuse its
        // memory afterwards.
        av_image_fill_arrays(frame->data, frame->linesize, bytes, AV_PIX_FMT_YUV420P, int(width_), int(rows_), 1);
        return Encode(frame.get());
    }
    if (av_new_packet(packet_.get(), int(size)) < 0) return Status::Failed("out of memory");
    std::memcpy(packet_->data, bytes, size);
    packet_->pts = packet_->dts = ms;
    packet_->flags |= AV_PKT_FLAG_KEY;
    return Send(packet_.get(), video_, {1, 1000});
}

Status ContainerOut::Sound(const uint8_t *pcm, size_t bytes) {
    if (!audio_ || bytes == 0) return {};
    if (av_new_packet(packet_.get(), int(bytes)) < 0) return Status::Failed("out of memory");
    std::memcpy(packet_->data, pcm, bytes);
    // Samples per channel: 4096 bytes of stereo are 1024. Sound is timed by this running count
    // alone, so each block starts where the one before it ended.
    const int64_t samples = int64_t(bytes / (2 * channels_));
    packet_->pts = packet_->dts = samples_;
    packet_->duration = samples;
    packet_->flags |= AV_PKT_FLAG_KEY;
    samples_ += samples;
    return Send(packet_.get(), audio_, {1, int(rate_)});
}

// A second call finds out_ null and does nothing. The encoder must be drained before the trailer,
// or its last packets would be lost.
Status ContainerOut::Close() {
    if (!out_) return {};
    if (encoder_)
        if (Status s = Encode(nullptr); !s.Ok()) return s;
    const int e = av_write_trailer(out_);
    if (!(out_->oformat->flags & AVFMT_NOFILE)) avio_closep(&out_->pb);
    avformat_free_context(out_);
    out_ = nullptr;
    // After the reader has gone, a trailer that cannot be written is expected and not reported.
    if (e < 0 && !gone_) return Status::Failed(path_ + ": " + av::ErrorText(e));
    return {};
}

}  // namespace kestrova::decode
