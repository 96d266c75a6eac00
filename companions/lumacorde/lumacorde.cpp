// libLumacorde: the H.264 decoder library of Kestrova, on FFmpeg's libavcodec.
//
// One libavcodec decoder per handle. A decoded frame-coded picture is handed
// out as it is; a picture that libavcodec marks as interlaced is handed out
// as two field pictures (top, then bottom), each a view into the decoded
// frame. The handle keeps the frame until its next call.

#include "kestrova/companion/h264dec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace {

// Bits of creation word 5 (the module passes 48 = both).
constexpr uint32_t kOptHandOutDamaged = 0x10;  // hand out damaged pictures, marked by u32OutError
constexpr uint32_t kOptGuessMotion = 0x20;     // conceal lost macroblocks with guessed motion vectors
constexpr uint32_t kOptStrictDamage = 0x40;    // a concealed picture counts as damaged too

// Consecutive decoding errors without new data after which a call answers
// "needs more data", so that a caller asking for pictures always stops.
constexpr int kMaxErrorStreak = 4;

constexpr size_t kUuidBytes = 16;

struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class Decoder {
public:
    static Decoder *Open(const H264CreateParam &param);

    int32_t Call(const uint8_t *data, uint32_t length, uint64_t timestamp, OutFrame *out, uint32_t flags);

private:
    enum class Held { None, Frame, TopGiven };

    Decoder() = default;

    bool Queue(const uint8_t *data, uint32_t length, uint64_t timestamp);
    int32_t NextPicture(OutFrame *out);
    void PushQueued();
    bool Deliverable() const;
    void EmitFrame(OutFrame *out);
    void EmitField(OutFrame *out, bool bottom);
    void FillUserData(OutFrame *out);
    bool Damaged() const;

    CodecContextPtr ctx_;
    FramePtr frame_;
    std::deque<PacketPtr> queue_;  // packets libavcodec did not take yet
    Held held_ = Held::None;
    bool heldDamaged_ = false;
    bool drainRequested_ = false;  // a flags-1 call asked for the end of the stream
    bool eofSent_ = false;         // the decoder is in draining mode
    bool eofReached_ = false;      // ... and has handed out everything
    int errorStreak_ = 0;
    uint32_t options_ = 0;
    std::vector<uint8_t> userBytes_;
    UserDataRec userRec_{};
};

Decoder *Decoder::Open(const H264CreateParam &param) {
    if (param.u32WidthMB == 0 || param.u32HeightMB == 0) return nullptr;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return nullptr;

    std::unique_ptr<Decoder> d(new (std::nothrow) Decoder);
    if (!d) return nullptr;
    d->ctx_.reset(avcodec_alloc_context3(codec));
    d->frame_.reset(av_frame_alloc());
    if (!d->ctx_ || !d->frame_) return nullptr;

    AVCodecContext *c = d->ctx_.get();
    // Single-threaded: many handles scale over the caller's threads instead.
    c->thread_count = 1;
    c->thread_type = 0;
    d->options_ = param.u32Option1;
    if (d->options_ & kOptHandOutDamaged) c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    else c->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Error concealment stays on in any case: libavcodec only marks damaged
    // pictures while it conceals.
    c->error_concealment = FF_EC_DEBLOCK | ((d->options_ & kOptGuessMotion) ? FF_EC_GUESS_MVS : 0);
    // Word 4: the largest picture area accepted, as a multiple of the
    // creation area; 0 accepts any size.
    if (param.u32Option0 != 0) {
        const int64_t area = int64_t{param.u32WidthMB} * 16 * int64_t{param.u32HeightMB} * 16;
        const int64_t limit = area * param.u32Option0;
        c->max_pixels = limit < INT32_MAX ? limit : INT32_MAX;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
    d->userBytes_.reserve(256);
    return d.release();
}

bool Decoder::Queue(const uint8_t *data, uint32_t length, uint64_t timestamp) {
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || length > INT32_MAX || av_new_packet(pkt.get(), static_cast<int>(length)) < 0) return false;
    std::memcpy(pkt->data, data, length);
    pkt->pts = timestamp <= INT64_MAX ? static_cast<int64_t>(timestamp) : AV_NOPTS_VALUE;
    queue_.push_back(std::move(pkt));
    return true;
}

void Decoder::PushQueued() {
    while (!queue_.empty()) {
        if (eofSent_) {
            // New data after the end of a stream: start decoding afresh, but
            // only once everything of the old stream has been handed out.
            if (!eofReached_) return;
            avcodec_flush_buffers(ctx_.get());
            eofSent_ = eofReached_ = false;
            drainRequested_ = false;
        }
        const int r = avcodec_send_packet(ctx_.get(), queue_.front().get());
        if (r == AVERROR(EAGAIN)) return;
        if (r < 0 && r != AVERROR_EOF) ++errorStreak_;
        queue_.pop_front();
    }
    if (drainRequested_ && !eofSent_) {
        avcodec_send_packet(ctx_.get(), nullptr);
        eofSent_ = true;
    }
}

bool Decoder::Deliverable() const {
    const AVFrame *f = frame_.get();
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    if (f->width <= 0 || f->height <= 0 || !f->data[0] || !f->data[1] || !f->data[2]) return false;
    if (f->linesize[0] <= 0 || f->linesize[1] <= 0 || f->linesize[1] != f->linesize[2]) return false;
    return true;
}

// A picture libavcodec calls corrupt has nothing usable behind it: it was
// decoded before the stream recovered (no reference decoded yet, the picture
// libavcodec itself would not hand out). A picture that libavcodec concealed
// after decoding errors shows what could be shown and is damaged only when
// the strict bit asks for it.
bool Decoder::Damaged() const {
    if (frame_->flags & AV_FRAME_FLAG_CORRUPT) return true;
    return (options_ & kOptStrictDamage) && frame_->decode_error_flags != 0;
}

// libavutil 58.29 (FFmpeg 6.1) moved the field flags into AVFrame.flags and
// deprecated the old fields; older libraries only have the fields.
bool Interlaced(const AVFrame &frame) {
#ifdef AV_FRAME_FLAG_INTERLACED
    return (frame.flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame.interlaced_frame != 0;
#endif
}

int32_t Decoder::NextPicture(OutFrame *out) {
    for (;;) {
        PushQueued();
        const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (r == 0) {
            errorStreak_ = 0;
            const bool damaged = Damaged();
            if ((damaged && !(options_ & kOptHandOutDamaged)) || !Deliverable()) {
                av_frame_unref(frame_.get());
                continue;
            }
            if (Interlaced(*frame_) && frame_->height >= 2) {
                held_ = Held::TopGiven;
                EmitField(out, false);
            } else {
                held_ = Held::Frame;
                EmitFrame(out);
            }
            heldDamaged_ = damaged;
            out->u32OutError = damaged ? 1u : 0u;
            return HI264_PICTURE;
        }
        if (r == AVERROR(EAGAIN)) {
            if (!queue_.empty()) continue;  // the decoder takes the next packet now
            return HI264_NEED_DATA;
        }
        if (r == AVERROR_EOF) {
            eofReached_ = true;
            if (!queue_.empty()) continue;  // a packet waits for the decoder to start afresh
            drainRequested_ = false;
            return HI264_DRAINED;
        }
        // A decoding error: no picture this time, unless errors keep coming
        // without anything new to decode.
        if (++errorStreak_ >= kMaxErrorStreak && queue_.empty()) {
            errorStreak_ = 0;
            return HI264_NEED_DATA;
        }
        return HI264_NO_PICTURE;
    }
}

int32_t Decoder::Call(const uint8_t *data, uint32_t length, uint64_t timestamp, OutFrame *out, uint32_t flags) {
    const bool drain = (flags & HI264_FLAG_DRAIN) != 0;
    if (!drain && data && length > 0) {
        errorStreak_ = 0;
        if (!Queue(data, length, timestamp)) return HI264_NO_PICTURE;
    }
    if (drain) drainRequested_ = true;

    if (held_ == Held::TopGiven) {
        held_ = Held::Frame;
        EmitField(out, true);
        out->u32OutError = heldDamaged_ ? 1u : 0u;
        return HI264_PICTURE;
    }
    if (held_ != Held::None) {
        av_frame_unref(frame_.get());
        held_ = Held::None;
    }
    const int32_t r = NextPicture(out);
    if (drain && r == HI264_NEED_DATA) return HI264_DRAINED;
    return r;
}

void Decoder::EmitFrame(OutFrame *out) {
    const AVFrame *f = frame_.get();
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < 3; ++i) out->pucOutYUV[i] = f->data[i];
    out->u32OutWidth = static_cast<uint32_t>(f->width);
    out->u32OutHeight = static_cast<uint32_t>(f->height);
    out->u32OutYStride = static_cast<uint32_t>(f->linesize[0]);
    out->u32OutUVStride = static_cast<uint32_t>(f->linesize[1]);
    out->u32OutStruct = 0;
    out->u64OutTimeStamp = f->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(f->pts);
    FillUserData(out);
}

// A field is every other row of the frame: the bottom field starts one row
// down; both have doubled pitches and half the rows.
void Decoder::EmitField(OutFrame *out, bool bottom) {
    const AVFrame *f = frame_.get();
    std::memset(out, 0, sizeof *out);
    const int skip = bottom ? 1 : 0;
    for (int i = 0; i < 3; ++i) out->pucOutYUV[i] = f->data[i] + static_cast<ptrdiff_t>(skip) * f->linesize[i];
    out->u32OutWidth = static_cast<uint32_t>(f->width);
    out->u32OutHeight = static_cast<uint32_t>(f->height / 2);
    out->u32OutYStride = static_cast<uint32_t>(f->linesize[0]) * 2;
    out->u32OutUVStride = static_cast<uint32_t>(f->linesize[1]) * 2;
    out->u32OutStruct = bottom ? 2 : 1;
    out->u64OutTimeStamp = f->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(f->pts);
    FillUserData(out);
}

// The user data of a picture: the payload of an SEI "user data
// unregistered" message after its UUID. When a picture carries several, the
// first whose 16-bit text length (bytes 4-5) fits its payload is taken,
// else the first.
void Decoder::FillUserData(OutFrame *out) {
    const AVFrame *f = frame_.get();
    const AVFrameSideData *chosen = nullptr;
    for (int i = 0; i < f->nb_side_data; ++i) {
        const AVFrameSideData *sd = f->side_data[i];
        if (sd->type != AV_FRAME_DATA_SEI_UNREGISTERED || sd->size < kUuidBytes) continue;
        if (!chosen) chosen = sd;
        const uint8_t *p = sd->data + kUuidBytes;
        const size_t n = sd->size - kUuidBytes;
        if (n >= 6 && 6u + (p[4] | (p[5] << 8)) <= n) {
            chosen = sd;
            break;
        }
    }
    if (!chosen) {
        out->pstOutUserData = nullptr;
        return;
    }
    const size_t n = chosen->size - kUuidBytes;
    userBytes_.assign(chosen->data + kUuidBytes, chosen->data + chosen->size);
    userRec_.u32Reserved = 0;
    userRec_.u32ByteCount = static_cast<uint32_t>(n);
    // A valid, writable address even for an empty payload.
    if (userBytes_.empty()) userBytes_.reserve(1);
    userRec_.pucBytes = userBytes_.data();
    out->pstOutUserData = &userRec_;
}

}  // namespace

extern "C" {

KESTROVA_COMPANION_EXPORT void *Hi264DecCreate(H264CreateParam *param) {
    if (!param) return nullptr;
    try {
        return Decoder::Open(*param);
    } catch (...) {
        return nullptr;
    }
}

KESTROVA_COMPANION_EXPORT int32_t Hi264DecFrame(void *handle, const uint8_t *data, uint32_t length, uint64_t timestamp,
                                                OutFrame *out, uint32_t flags) {
    if (!handle || !out) return HI264_NEED_DATA;
    try {
        return static_cast<Decoder *>(handle)->Call(data, length, timestamp, out, flags);
    } catch (...) {
        return HI264_NEED_DATA;
    }
}

KESTROVA_COMPANION_EXPORT int32_t Hi264DecDestroy(void *handle) {
    delete static_cast<Decoder *>(handle);
    return 0;
}

}  // extern "C"
