// libLumacorde: the H.264 decoder library of Kestrova, on FFmpeg's libavcodec.
//
// One libavcodec decoder per handle. A decoded frame-coded picture is handed
// out as it is; a picture that libavcodec marks as interlaced is handed out
// as two field pictures (top, then bottom), each a view into the decoded
// frame. A picture in any other format than 8-bit 4:2:0 (more bits, 4:2:2,
// 4:4:4, ...) is converted to it with libswscale first, an interlaced one
// field by field. The handle keeps the frame until its next call.

#include "kestrova/companion/h264dec.h"
#include "media/av_owners.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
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

using kestrova::av::CodecContextPtr;
using kestrova::av::FramePtr;
using kestrova::av::PacketPtr;

// Converts decoded pictures of other formats to 8-bit 4:2:0. The converted
// frame's buffer and the scaler are kept and reused while the size and the
// format stay.
class Converter {
public:
    Converter() = default;
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    ~Converter() { sws_freeContext(sws_); }
    // The source formats handed out as they are.
    static bool Native(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }
    // Converts src into the kept frame; false when the format cannot be
    // converted or memory runs short (ENOMEM in *error).
    bool Convert(const AVFrame &src, bool byField, int *error);
    const AVFrame &Frame() const { return *frame_; }

private:
    bool Prepare(int width, int height, AVPixelFormat format, int *error);
    bool Scale(const AVFrame &src, int skip, int step, int rows, int *error);

    FramePtr frame_;
    SwsContext *sws_ = nullptr;
    AVPixelFormat swsFormat_ = AV_PIX_FMT_NONE;
    int allocatedRows_ = 0;
};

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
    int32_t TakeDecoded(OutFrame *out);
    void EmitFrame(OutFrame *out);
    void EmitField(OutFrame *out, bool bottom);
    void FillUserData(OutFrame *out);
    bool Damaged() const;
    static int GetBuffer(AVCodecContext *c, AVFrame *frame, int flags);

    CodecContextPtr ctx_;
    FramePtr frame_;
    Converter converter_;
    const AVFrame *shown_ = nullptr;  // the picture handed out: frame_ or the converted frame
    std::deque<PacketPtr> queue_;     // packets libavcodec did not take yet
    Held held_ = Held::None;
    bool heldDamaged_ = false;
    bool drainRequested_ = false;  // a flags-1 call asked for the end of the stream
    bool eofSent_ = false;         // the decoder is in draining mode
    bool eofReached_ = false;      // ... and has handed out everything
    int errorStreak_ = 0;
    bool noMemory_ = false;  // memory ran short since the last HI264_NO_MEMORY
    uint32_t options_ = 0;
    std::vector<uint8_t> userBytes_;
    UserDataRec userRec_{};
};

// libswscale would change the range of the full-range ("J") formats on the
// way to plain yuv420p; the module hands out yuvj420p as it is, so the
// others keep their range too: they are scaled as their plain twins.
AVPixelFormat SameRangeFormat(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(format);
    }
}

bool Converter::Prepare(int width, int height, AVPixelFormat format, int *error) {
    if (!sws_isSupportedInput(format)) return false;
    // Rows for two fields of rounded-up chroma each: a multiple of 4.
    const int rows = (height + 3) & ~3;
    if (!frame_ || frame_->width != width || allocatedRows_ != rows) {
        frame_.reset(av_frame_alloc());
        allocatedRows_ = 0;
        if (!frame_) {
            *error = AVERROR(ENOMEM);
            return false;
        }
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = rows;
        const int r = av_frame_get_buffer(frame_.get(), 0);
        if (r < 0) {
            frame_.reset();
            *error = r;
            return false;
        }
        allocatedRows_ = rows;
    }
    frame_->height = height;
    swsFormat_ = format;
    return true;
}

bool Converter::Scale(const AVFrame &src, int skip, int step, int rows, int *error) {
    if (rows <= 0) return true;
    sws_ = sws_getCachedContext(sws_, src.width, rows, swsFormat_, src.width, rows, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (!sws_) {
        *error = AVERROR(ENOMEM);
        return false;
    }
    const uint8_t *from[4] = {};
    int fromStride[4] = {};
    for (int i = 0; i < 4 && src.data[i]; ++i) {
        from[i] = src.data[i] + static_cast<ptrdiff_t>(skip) * src.linesize[i];
        fromStride[i] = src.linesize[i] * step;
    }
    uint8_t *to[4] = {};
    int toStride[4] = {};
    for (int i = 0; i < 3; ++i) {
        to[i] = frame_->data[i] + static_cast<ptrdiff_t>(skip) * frame_->linesize[i];
        toStride[i] = frame_->linesize[i] * step;
    }
    if (sws_scale(sws_, from, fromStride, 0, rows, to, toStride) <= 0) {
        *error = AVERROR(EINVAL);
        return false;
    }
    return true;
}

// An interlaced picture is converted as its two fields, each onto its own
// rows of the converted frame, so that chroma is subsampled within a field
// and never mixes the two.
bool Converter::Convert(const AVFrame &src, bool byField, int *error) {
    *error = 0;
    if (src.width <= 0 || src.height <= 0 || !src.data[0]) return false;
    if (!Prepare(src.width, src.height, SameRangeFormat(src.format), error)) return false;
    if (!byField) return Scale(src, 0, 1, src.height, error);
    return Scale(src, 0, 2, (src.height + 1) / 2, error) && Scale(src, 1, 2, src.height / 2, error);
}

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
    c->opaque = d.get();
    c->get_buffer2 = GetBuffer;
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
        if (r == AVERROR(ENOMEM)) noMemory_ = true;
        if (r < 0 && r != AVERROR_EOF) ++errorStreak_;
        queue_.pop_front();
    }
    if (drainRequested_ && !eofSent_) {
        avcodec_send_packet(ctx_.get(), nullptr);
        eofSent_ = true;
    }
}

// libavcodec drops a picture whose buffer it cannot get and goes on
// decoding without a word; the buffer callback notes it, so that the call
// answers HI264_NO_MEMORY.
int Decoder::GetBuffer(AVCodecContext *c, AVFrame *frame, int flags) {
    const int r = avcodec_default_get_buffer2(c, frame, flags);
    if (r == AVERROR(ENOMEM)) static_cast<Decoder *>(c->opaque)->noMemory_ = true;
    return r;
}

bool Deliverable(const AVFrame &f) {
    if (!Converter::Native(f.format)) return false;
    if (f.width <= 0 || f.height <= 0 || !f.data[0] || !f.data[1] || !f.data[2]) return false;
    if (f.linesize[0] <= 0 || f.linesize[1] <= 0 || f.linesize[1] != f.linesize[2]) return false;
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
            const int32_t taken = TakeDecoded(out);
            if (taken == HI264_NO_PICTURE) continue;
            return taken;
        }
        if (noMemory_ || r == AVERROR(ENOMEM)) {
            // Said once for each loss; memory that stays short without new
            // data ends in "needs more data" like repeated errors.
            noMemory_ = false;
            if (++errorStreak_ >= kMaxErrorStreak && queue_.empty()) {
                errorStreak_ = 0;
                return HI264_NEED_DATA;
            }
            return HI264_NO_MEMORY;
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

// The picture just received: converted when it is no 8-bit 4:2:0 picture,
// then handed out as a frame or as its top field. HI264_NO_PICTURE for one
// not to hand out.
int32_t Decoder::TakeDecoded(OutFrame *out) {
    const bool damaged = Damaged();
    const bool dropped = damaged && !(options_ & kOptHandOutDamaged);
    const bool fields = Interlaced(*frame_) && frame_->height >= 2;
    shown_ = frame_.get();
    if (!dropped && !Converter::Native(frame_->format)) {
        int error = 0;
        if (converter_.Convert(*frame_, fields, &error)) {
            shown_ = &converter_.Frame();
        } else if (error == AVERROR(ENOMEM)) {
            av_frame_unref(frame_.get());
            ++errorStreak_;
            return HI264_NO_MEMORY;
        }
    }
    if (dropped || !Deliverable(*shown_)) {
        av_frame_unref(frame_.get());
        return HI264_NO_PICTURE;
    }
    if (fields) {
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

int32_t Decoder::Call(const uint8_t *data, uint32_t length, uint64_t timestamp, OutFrame *out, uint32_t flags) {
    const bool drain = (flags & HI264_FLAG_DRAIN) != 0;
    if (!drain && data && length > 0) {
        errorStreak_ = 0;
        if (!Queue(data, length, timestamp)) return HI264_NO_MEMORY;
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
    const AVFrame *f = shown_;
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < 3; ++i) out->pucOutYUV[i] = f->data[i];
    out->u32OutWidth = static_cast<uint32_t>(f->width);
    out->u32OutHeight = static_cast<uint32_t>(f->height);
    out->u32OutYStride = static_cast<uint32_t>(f->linesize[0]);
    out->u32OutUVStride = static_cast<uint32_t>(f->linesize[1]);
    out->u32OutStruct = 0;
    out->u64OutTimeStamp = frame_->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(frame_->pts);
    FillUserData(out);
}

// A field is every other row of the frame: the bottom field starts one row
// down; both have doubled pitches and half the rows.
void Decoder::EmitField(OutFrame *out, bool bottom) {
    const AVFrame *f = shown_;
    std::memset(out, 0, sizeof *out);
    const int skip = bottom ? 1 : 0;
    for (int i = 0; i < 3; ++i) out->pucOutYUV[i] = f->data[i] + static_cast<ptrdiff_t>(skip) * f->linesize[i];
    out->u32OutWidth = static_cast<uint32_t>(f->width);
    out->u32OutHeight = static_cast<uint32_t>(f->height / 2);
    out->u32OutYStride = static_cast<uint32_t>(f->linesize[0]) * 2;
    out->u32OutUVStride = static_cast<uint32_t>(f->linesize[1]) * 2;
    out->u32OutStruct = bottom ? 2 : 1;
    out->u64OutTimeStamp = frame_->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(frame_->pts);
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
