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
#include "media/rbsp.h"
#include "nal_units.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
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
using kestrova::lumacorde::Codec;
using kestrova::lumacorde::H264ProfileHasBSlices;
using kestrova::lumacorde::H264SpsSummary;
using kestrova::lumacorde::PacketVerdict;
using kestrova::lumacorde::ParseH264Sps;
using kestrova::lumacorde::ReadPacket;
using kestrova::media::Unescape;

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

// One packet waiting for libavcodec, with what its units say.
struct Queued {
    PacketPtr pkt;
    PacketVerdict verdict;
    bool tentative = false;   // it may start the other codec's stream: it waits for the answer
    bool switchHere = false;  // the other codec's stream starts here: the decoder changes first
};

class Decoder {
public:
    static Decoder *Open(const H264CreateParam &param);

    int32_t Call(const uint8_t *data, uint32_t length, uint64_t timestamp, OutFrame *out, uint32_t flags);

private:
    enum class Held { None, Frame, TopGiven };

    Decoder() = default;

    bool OpenContext(Codec codec);
    bool OpenFor(Codec codec);
    bool Queue(const uint8_t *data, uint32_t length, uint64_t timestamp);
    int32_t NextPicture(OutFrame *out);
    bool PushQueued();
    bool SendFlush();
    void DropUndecided();
    void NoteH264Sps(const Queued &q);
    void NoteDepth();
    int32_t TakeDecoded(OutFrame *out);
    void EmitFrame(OutFrame *out);
    void EmitField(OutFrame *out, bool bottom);
    void EmitSingleField(OutFrame *out, bool bottom);
    void FillUserData(OutFrame *out);
    bool Damaged() const;
    static int GetBuffer(AVCodecContext *c, AVFrame *frame, int flags);

    CodecContextPtr ctx_;
    Codec ctxCodec_ = Codec::None;   // the decoder in ctx_
    Codec codec_ = Codec::None;      // the codec of the stream going to ctx_; None until a unit decides
    Codec tailCodec_ = Codec::None;  // the codec of the latest packet queued that decided
    bool switching_ = false;         // ctx_ hands out its last pictures before the decoder changes
    Codec switchTo_ = Codec::None;
    bool otherParameterSets_ = false;  // the tentative packets hold the other codec's parameter sets
    bool paced_ = false;               // one picture per packet: packets wait, or a change of decoder is under way
    int collectionPictures_ = 0;       // pictures handed out since the last packet
    bool retryOpen_ = true;            // false once a decoder could not be made, until the next packet or drain
    FramePtr frame_;
    Converter converter_;
    const AVFrame *shown_ = nullptr;  // the picture handed out: frame_ or the converted frame
    std::deque<Queued> queue_;        // packets libavcodec did not take yet
    size_t queuedBytes_ = 0;
    Held held_ = Held::None;
    bool heldDamaged_ = false;
    bool drainRequested_ = false;  // a flags-1 call asked for the end of the stream
    bool eofSent_ = false;         // the decoder is in draining mode
    bool eofReached_ = false;      // ... and has handed out everything
    bool flushRefused_ = false;    // libavcodec refused the end of the stream: tried again on the next call
    int errorStreak_ = 0;
    bool noMemory_ = false;  // memory ran short since the last HI264_NO_MEMORY
    // Reordering (H.264): the depth libavcodec works with, whether the
    // stream's SPS bounds it, and whether pictures were handed out since
    // the decoder (re)started, before which a deeper depth drops nothing.
    int depth_ = 0;
    bool depthBounded_ = false;
    bool pictureSeen_ = false;
    bool depthDropped_ = false;      // libavcodec dropped pictures: said once
    std::deque<int64_t> failedPts_;  // timestamps of packets whose decoding libavcodec reported an error
    uint32_t options_ = 0;
    H264CreateParam param_{};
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
    std::unique_ptr<Decoder> d(new (std::nothrow) Decoder);
    if (!d) return nullptr;
    d->param_ = param;
    d->options_ = param.u32Option1;
    d->frame_.reset(av_frame_alloc());
    // The H.264 decoder is there from the start, as for every stream before
    // H.265 came; a stream whose units say H.265 gets that decoder instead.
    if (!d->frame_ || !d->OpenContext(Codec::H264)) return nullptr;
    d->userBytes_.reserve(256);
    return d.release();
}

// A fresh libavcodec decoder for the codec, in place of the one there; the
// old one stays when the new one cannot be made.
bool Decoder::OpenContext(Codec codec) {
    const AVCodec *av = avcodec_find_decoder(codec == Codec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!av) return false;
    CodecContextPtr ctx(avcodec_alloc_context3(av));
    if (!ctx) return false;
    AVCodecContext *c = ctx.get();
    // Single-threaded: many handles scale over the caller's threads instead.
    c->thread_count = 1;
    c->thread_type = 0;
    if (options_ & kOptHandOutDamaged) c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    else c->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Error concealment stays on in any case: libavcodec only marks damaged
    // pictures while it conceals.
    c->error_concealment = FF_EC_DEBLOCK | ((options_ & kOptGuessMotion) ? FF_EC_GUESS_MVS : 0);
    // Word 4: the largest picture area accepted, as a multiple of the
    // creation area; 0 accepts any size.
    if (param_.u32Option0 != 0) {
        const int64_t area = int64_t{param_.u32WidthMB} * 16 * int64_t{param_.u32HeightMB} * 16;
        const int64_t limit = area * param_.u32Option0;
        c->max_pixels = limit < INT32_MAX ? limit : INT32_MAX;
    }
    c->opaque = this;
    c->get_buffer2 = GetBuffer;
    if (avcodec_open2(c, av, nullptr) < 0) return false;
    ctx_ = std::move(ctx);
    ctxCodec_ = codec;
    eofSent_ = eofReached_ = false;
    depth_ = 0;
    depthBounded_ = false;
    pictureSeen_ = false;
    failedPts_.clear();
    return true;
}

bool Decoder::Queue(const uint8_t *data, uint32_t length, uint64_t timestamp) {
    Queued q;
    q.pkt.reset(av_packet_alloc());
    if (!q.pkt || length > INT32_MAX || av_new_packet(q.pkt.get(), static_cast<int>(length)) < 0) return false;
    std::memcpy(q.pkt->data, data, length);
    q.pkt->pts = timestamp <= INT64_MAX ? static_cast<int64_t>(timestamp) : AV_NOPTS_VALUE;
    q.verdict = ReadPacket(data, length);
    const Codec c = q.verdict.codec;
    if (tailCodec_ == Codec::None) {
        tailCodec_ = c;
    } else if (c == tailCodec_) {
        // The stream goes on in its codec: what looked like the start of
        // the other one goes to the decoder there is.
        for (Queued &w : queue_) w.tentative = false;
        otherParameterSets_ = false;
    } else if (c != Codec::None || (!queue_.empty() && queue_.back().tentative)) {
        // The other codec's units: its stream starts with the first of them
        // once its parameter sets and a random-access picture have come.
        q.tentative = true;
        otherParameterSets_ = otherParameterSets_ || q.verdict.parameterSets;
        if (c != Codec::None && q.verdict.randomAccess && otherParameterSets_) {
            auto first = std::find_if(queue_.begin(), queue_.end(), [](const Queued &w) { return w.tentative; });
            for (Queued &w : queue_) w.tentative = false;
            q.tentative = false;
            if (first != queue_.end()) first->switchHere = true;
            else q.switchHere = true;
            tailCodec_ = c;
            otherParameterSets_ = false;
        }
    }
    try {
        queue_.push_back(std::move(q));
    } catch (const std::bad_alloc &) {
        return false;
    }
    queuedBytes_ += length;
    return true;
}

// A decoder for the codec the queue needs. When it cannot be made, the
// call says so once (HI264_NO_MEMORY) and the packets wait: the next packet
// or drain tries again.
bool Decoder::OpenFor(Codec codec) {
    if (!retryOpen_) return false;
    if (OpenContext(codec)) return true;
    retryOpen_ = false;
    noMemory_ = true;
    return false;
}

// Undecided data is kept up to a bound; beyond it the oldest goes (it has
// no parameter sets that a later picture could use anyway).
constexpr size_t kMaxUndecidedBytes = 16u << 20;

void Decoder::DropUndecided() {
    while (queuedBytes_ > kMaxUndecidedBytes && queue_.size() > 1) {
        queuedBytes_ -= static_cast<size_t>(queue_.front().pkt->size);
        queue_.pop_front();
    }
}

// The end of the stream for libavcodec; false when it refuses it (it is
// tried again on the next call).
bool Decoder::SendFlush() {
    const int r = avcodec_send_packet(ctx_.get(), nullptr);
    if (r < 0 && r != AVERROR_EOF) {
        flushRefused_ = true;
        return false;
    }
    flushRefused_ = false;
    eofSent_ = true;
    return true;
}

// Feeds the queued packets to libavcodec until it takes no more. True when
// the queue waits for something else than libavcodec (the codec is not
// decided yet, a packet waits for the other codec's random-access picture,
// the old decoder still hands out pictures, memory ran short).
bool Decoder::PushQueued() {
    while (!queue_.empty()) {
        if (switching_) {
            // The old decoder's pictures first; then the other codec's.
            if (!eofReached_) return true;
            if (!OpenFor(switchTo_)) return true;
            switching_ = false;
            drainRequested_ = false;
        }
        if (eofSent_) {
            // New data after the end of a stream: start decoding afresh, but
            // only once everything of the old stream has been handed out.
            if (!eofReached_) return true;
            avcodec_flush_buffers(ctx_.get());
            eofSent_ = eofReached_ = false;
            drainRequested_ = false;
            pictureSeen_ = false;
        }
        if (codec_ == Codec::None) {
            const auto decided = std::find_if(queue_.begin(), queue_.end(),
                                              [](const Queued &q) { return q.verdict.codec != Codec::None; });
            if (decided == queue_.end()) {
                DropUndecided();
                if (!drainRequested_) return true;
                queue_.clear();  // the end of a stream that never said its codec
                queuedBytes_ = 0;
                break;
            }
            if (decided->verdict.codec != ctxCodec_ && !OpenFor(decided->verdict.codec)) return true;
            codec_ = decided->verdict.codec;
        }
        Queued &q = queue_.front();
        if (q.tentative && !drainRequested_) return true;
        if (q.switchHere) {
            if (!SendFlush()) {
                noMemory_ = true;
                return true;
            }
            q.switchHere = false;
            switching_ = true;
            switchTo_ = q.verdict.codec;
            codec_ = switchTo_;
            return true;
        }
        if (q.tentative) {
            // The stream ends before the other codec's picture came: its
            // parameter sets alone decode nothing.
            queuedBytes_ -= static_cast<size_t>(q.pkt->size);
            queue_.pop_front();
            continue;
        }
        if (ctxCodec_ == Codec::H264 && q.verdict.h264Sps) NoteH264Sps(q);
        const int r = avcodec_send_packet(ctx_.get(), q.pkt.get());
        NoteDepth();
        if (r == AVERROR(EAGAIN)) return false;
        if (r == AVERROR(ENOMEM)) noMemory_ = true;
        if (r < 0 && r != AVERROR_EOF) {
            ++errorStreak_;
            if (r != AVERROR(ENOMEM)) {
                if (failedPts_.size() >= 32) failedPts_.pop_front();
                failedPts_.push_back(q.pkt->pts);
            }
        }
        queuedBytes_ -= static_cast<size_t>(q.pkt->size);
        queue_.pop_front();
    }
    if (drainRequested_ && !eofSent_ && !switching_ && !SendFlush()) {
        noMemory_ = true;
        return true;
    }
    return false;
}

// The reordering depth the decoder opens a stream with, from its SPS before
// its first picture: libavcodec takes the VUI's max_num_reorder_frames
// itself, and 0 (its default) is right for profiles without B slices. For
// the others the SPS's max_num_ref_frames stands in: a picture held back
// for reordering is a reference picture in the usual structures (B
// pyramids, I/P pictures ahead of their B pictures), so the depth does not
// exceed it. It costs that many pictures of delay on a stream without
// B-frames (see docs/companions.md).
void Decoder::NoteH264Sps(const Queued &q) {
    const std::vector<uint8_t> rbsp = Unescape(q.pkt->data + q.verdict.firstH264Sps, q.verdict.firstH264SpsSize);
    const H264SpsSummary sps = ParseH264Sps(rbsp);
    if (!sps.valid) return;
    depthBounded_ = sps.bitstreamRestriction;
    if (depthBounded_ || pictureSeen_ || !H264ProfileHasBSlices(sps)) return;
    const int depth = sps.maxNumRefFrames < 16 ? sps.maxNumRefFrames : 16;
    if (ctx_->has_b_frames < depth) ctx_->has_b_frames = depth;
    depth_ = ctx_->has_b_frames;
}

// libavcodec's H.264 decoder deepens its reordering when a picture comes
// that would go out of order and drops the pictures already out of order;
// growth that the SPS does not explain, after pictures went out, says so.
void Decoder::NoteDepth() {
    const int now = ctx_->has_b_frames;
    if (now <= depth_) return;
    if (ctxCodec_ == Codec::H264 && !depthBounded_ && pictureSeen_) depthDropped_ = true;
    depth_ = now;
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

// libavutil 58.29 (FFmpeg 6.1) moved the field flags into AVFrame.flags and
// deprecated the old fields; older libraries only have the fields.
bool Interlaced(const AVFrame &frame) {
#ifdef AV_FRAME_FLAG_INTERLACED
    return (frame.flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame.interlaced_frame != 0;
#endif
}

bool TopFieldFirst(const AVFrame &frame) {
#ifdef AV_FRAME_FLAG_TOP_FIELD_FIRST
    return (frame.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
    return frame.top_field_first != 0;
#endif
}

int32_t Decoder::NextPicture(OutFrame *out) {
    for (;;) {
        const bool stalled = PushQueued();
        if (depthDropped_) {
            depthDropped_ = false;
            return HI264_PICTURES_DROPPED;
        }
        const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
        NoteDepth();
        if (r == 0) {
            errorStreak_ = 0;
            pictureSeen_ = true;
            const int32_t taken = TakeDecoded(out);
            if (taken == HI264_NO_PICTURE) continue;
            return taken;
        }
        if (noMemory_ || r == AVERROR(ENOMEM)) {
            // Said once for each loss; memory that stays short without new
            // data ends in "needs more data" like repeated errors.
            noMemory_ = false;
            if (++errorStreak_ >= kMaxErrorStreak && queue_.empty() && !flushRefused_) {
                errorStreak_ = 0;
                return HI264_NEED_DATA;
            }
            return HI264_NO_MEMORY;
        }
        if (r == AVERROR(EAGAIN)) {
            if (!queue_.empty() && !stalled) continue;  // the decoder takes the next packet now
            return HI264_NEED_DATA;
        }
        if (r == AVERROR_EOF) {
            eofReached_ = true;
            if (switching_) continue;       // the old decoder is empty: the new one starts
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

// A picture libavcodec calls corrupt has nothing usable behind it: it was
// decoded before the stream recovered (no reference decoded yet, the picture
// libavcodec itself would not hand out). A picture that libavcodec concealed
// after decoding errors shows what could be shown and is damaged only when
// the strict bit asks for it.
// libavcodec 5.1's H.265 decoder neither conceals nor marks a picture whose
// slices it could not decode; the packets it refused with an error are
// remembered by their timestamp, and their pictures count as decoded with
// errors too.
bool Decoder::Damaged() const {
    if (frame_->flags & AV_FRAME_FLAG_CORRUPT) return true;
    if (!(options_ & kOptStrictDamage)) return false;
    if (frame_->decode_error_flags != 0) return true;
    return std::find(failedPts_.begin(), failedPts_.end(), frame_->pts) != failedPts_.end();
}

// The picture just received: converted when it is no 8-bit 4:2:0 picture,
// then handed out as a frame or as its top field. HI264_NO_PICTURE for one
// not to hand out. libavcodec's H.265 decoder hands out each coded field as
// a picture of its own (marked interlaced, top_field_first for a top
// field): it goes out as one field picture.
int32_t Decoder::TakeDecoded(OutFrame *out) {
    const bool damaged = Damaged();
    const bool dropped = damaged && !(options_ & kOptHandOutDamaged);
    const bool singleField = ctxCodec_ == Codec::H265 && Interlaced(*frame_);
    const bool fields = !singleField && Interlaced(*frame_) && frame_->height >= 2;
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
    if (singleField) {
        held_ = Held::Frame;
        EmitSingleField(out, !TopFieldFirst(*frame_));
    } else if (fields) {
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
        collectionPictures_ = 0;
        if (!Queue(data, length, timestamp)) return HI264_NO_MEMORY;
        paced_ = switching_ || queue_.size() > 1 ||
                 std::any_of(queue_.begin(), queue_.end(), [](const Queued &q) { return q.switchHere; });
    }
    if (drain) drainRequested_ = true;
    if (drain || (data && length > 0)) retryOpen_ = true;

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
    // The module keeps one picture per packet: while packets wait (the old
    // decoder hands out its last pictures before the other codec's stream
    // starts, a drain still hands out pictures), a packet's calls hand out
    // one picture, and the rest wait in libavcodec or the queue for the
    // next packets and the drain.
    if (!drain && !(data && length > 0) && paced_ && collectionPictures_ > 0) return HI264_NEED_DATA;
    const int32_t r = NextPicture(out);
    if (r == HI264_PICTURE && out->u32OutStruct != 1) ++collectionPictures_;
    // A drain ends only when libavcodec says the stream has ended; a drain
    // it did not start says so and starts on the next call.
    if (drain && r == HI264_NEED_DATA) return flushRefused_ ? HI264_NO_MEMORY : HI264_NO_PICTURE;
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

// One coded field as a field picture: a top field is the first of a pair
// (1), a bottom field the second (2), as the module pairs them.
void Decoder::EmitSingleField(OutFrame *out, bool bottom) {
    EmitFrame(out);
    out->u32OutStruct = bottom ? 2 : 1;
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
