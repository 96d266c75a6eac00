// The decoders behind each way.
#include "ways.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "deint_choices.h"
#include "deint_floor.h"
#include "deint_graph.h"
#include "deinterlace/deint_cpu.h"
#include "kestrova/kestrova.h"
#include "media/av_owners.h"

namespace decode_bench {

namespace {

namespace av = kestrova::av;

// Puts several decoders behind one Way interface, where Feed(k) decodes the k-th unit of a stream
// and returns how many pictures came out. The libavcodec ways share one Feed, which passes each
// frame to the virtual Take; subclasses replace its plain copy with a filter, our deinterlacer or
// the floor's byte moves. A name goes through ParseWay to a WaySpec and through MakeWay to
// Checked, which hands out a way only if its Ok holds, and Feed relies on that. The ways keep
// references into the Stream, so it must outlive them.
class KestrovaWay final : public Way {
public:
    KestrovaWay(const Stream &s, bool audio) : packets_(audio ? s.audioPackets : s.packets) {
        const int32_t size[2] = {s.recipe.width, s.recipe.height};
        // Any failure is folded into -1, the one value that Ok and the destructor test for; 0
        // counts as a valid handle.
        if (Create(&handle_, size) != 0) handle_ = -1;
    }
    ~KestrovaWay() override {
        if (handle_ >= 0) Release(handle_);
    }
    bool Ok() const { return handle_ >= 0; }
    int Feed(size_t k) override {
        const Bytes &p = packets_[k];
        // A packet counts as one picture at most; a nonzero status from Decode counts as none.
        return Decode(handle_, p.data(), static_cast<int32_t>(p.size()), &out_) == 0 ? 1 : 0;
    }

private:
    const std::vector<Bytes> &packets_;
    int32_t handle_ = -1;
    DecodeOutput out_{};
};

// libavcodec on one thread; each frame goes to Take.
class AvcodecWay : public Way {
public:
    explicit AvcodecWay(const Stream &s) : units_(s.accessUnits) {
        const AVCodec *codec = avcodec_find_decoder(
            s.recipe.codec == kestrova::streamfile::VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        // Leaving early keeps ctx_ empty, which is how Ok learns that there is no decoder.
        if (codec == nullptr) return;
        ctx_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!ctx_ || !frame_ || !packet_) return;
        // Must be set before avcodec_open2. With one thread the decoding runs inside the caller's
        // Feed, and no frames are held back for frame threading.
        ctx_->thread_count = 1;
        ctx_->thread_type = 0;
        if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) ctx_.reset();
    }
    bool Ok() const { return ctx_ != nullptr; }
    int Feed(size_t k) override {
        const Bytes &au = units_[k];
        // The packet only borrows the stream's bytes; the cast is there because AVPacket's data
        // pointer is not const.
        packet_->data = const_cast<uint8_t *>(au.data());
        packet_->size = static_cast<int>(au.size());
        packet_->pts = static_cast<int64_t>(k);
        if (avcodec_send_packet(ctx_.get(), packet_.get()) < 0) return 0;
        int pictures = 0;
        // One unit need not give one frame: a decoder that reorders pictures can return none at
        // first, so everything that is ready is drained and counted.
        while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
            pictures += Take(frame_.get());
            // The frame is given up right after Take, so a Take that needs it longer must hold its
            // own reference, as FloorWay does.
            av_frame_unref(frame_.get());
        }
        return pictures;
    }

protected:
    // One frame copied once, row by row, into a packed 4:2:0 buffer.
    virtual int Take(AVFrame *f) {
        const size_t w = size_t(f->width), h = size_t(f->height);
        // For 720x576 this is 414720 + 2 * 103680 = 622080 bytes. The buffer is kept between
        // frames, so equal sizes allocate only once.
        packed_.resize(w * h + 2 * (w / 2) * (h / 2));
        uint8_t *to = packed_.data();
        for (int plane = 0; plane < 3; ++plane) {
            const size_t pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
            // Rows are copied singly because linesize may be larger than the width; the target
            // advances by the bare width and stays packed across the planes.
            for (size_t r = 0; r < ph; ++r, to += pw) std::memcpy(to, f->data[plane] + r * f->linesize[plane], pw);
        }
        return 1;
    }

private:
    const std::vector<Bytes> &units_;
    av::CodecContextPtr ctx_;
    av::FramePtr frame_;
    av::PacketPtr packet_;
    std::vector<uint8_t> packed_;
};

// libavcodec, then a deinterlacing filter in mode 0 (one frame per frame) on one thread.
class FilterWay final : public AvcodecWay {
public:
    FilterWay(const Stream &s, const char *filter)
        : AvcodecWay(s), graph_(s.recipe.width, s.recipe.height, filter, "auto") {}
    bool Ok() const { return graph_.Ok() && AvcodecWay::Ok(); }

protected:
    // A negative result from the graph counts as no picture, so it cannot lower the sum in Feed.
    int Take(AVFrame *f) override { return std::max(0, graph_.Feed(f)); }

private:
    bench_graph::DeintGraph graph_;
};

// The planes of a decoded frame as the floor and the deinterlacer take its fields.
bench_floor::FieldView FieldOfFrame(const AVFrame *f, int p) {
    // Nothing is copied: the view points into the frame's own buffers and is good only while the
    // frame is referenced. Callers use p = 0 for the top field and 1 for the bottom.
    const uint8_t *planes[3] = {f->data[0], f->data[1], f->data[2]};
    const ptrdiff_t pitches[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
    return bench_floor::FieldOf(planes, pitches, p);
}

// Packed 4:2:0 planes of one frame of the stream.
class PackedFrame {
public:
    // The byte count covers Y, U and V back to back. For 1920x1080 it is 3110400, with U at offset
    // 2073600 and V at 2592000.
    explicit PackedFrame(const Stream &s)
        : width_(size_t(s.recipe.width)), height_(size_t(s.recipe.height)), bytes_(width_ * height_ * 3 / 2) {}
    uint8_t *Y() { return bytes_.data(); }
    uint8_t *U() { return bytes_.data() + width_ * height_; }
    uint8_t *V() { return U() + (width_ / 2) * (height_ / 2); }

private:
    size_t width_, height_;
    std::vector<uint8_t> bytes_;
};

// libavcodec, then a step of the way's own on each frame, whose CPU time is kept apart.
class TimedStepWay : public AvcodecWay {
public:
    explicit TimedStepWay(const Stream &s) : AvcodecWay(s) {}
    // Reading clears the sum, so each call returns the time since the call before: after two steps
    // of 3 ms it gives 6, then 0.
    double TakeStepMs() override {
        const double ms = stepMs_;
        stepMs_ = 0;
        return ms;
    }

protected:
    // Runs the step and adds its CPU time.
    template <class F>
    void Timed(F &&step) {
        const double t0 = bench_stats::ThreadCpuMs();
        step();
        // Added, not assigned, because a single Feed may call Take for several frames.
        stepMs_ += bench_stats::ThreadCpuMs() - t0;
    }

private:
    double stepMs_ = 0;
};

struct StateDeleter {
    void operator()(DeintState *s) const { DeintDestroy(s); }
};

// libavcodec, then our deinterlacer with one kernel on the two fields of each frame, as the module runs it:
// the fields as views of the decoded frame (every other row, twice its pitch), the frame written into a
// packed picture buffer.
class DeintWay final : public TimedStepWay {
public:
    DeintWay(const Stream &s, const std::string &variant) : TimedStepWay(s), out_(s), variant_(variant) {
        // The order matters: KernelOf fills kernel_ before DeintKernelRuns is asked about it. If
        // either refuses, ok_ stays false and Checked drops the way.
        ok_ = bench_choices::KernelOf(variant, &kernel_) && DeintKernelRuns(kernel_);
        stored_ = bench_choices::HasChoice(variant, "stored");
    }
    bool Ok() const { return ok_ && AvcodecWay::Ok(); }

protected:
    int Take(AVFrame *f) override {
        // The state is made at the first frame, since the pitches are known only from a decoded
        // picture. This happens outside Timed, so the setup does not count as step time.
        if (!state_) {
            std::string error;
            // Sizes are those of one field: half the rows at twice the pitch. A 720x576 frame with
            // a luma linesize of 768 gives 288 rows at pitch 1536.
            DeintState *raw = bench_choices::Create(variant_, f->width, f->height / 2, 2 * f->linesize[0],
                                                    2 * f->linesize[1], f->width, f->width / 2, error);
            if (raw == nullptr) return 0;
            state_.reset(raw);
            if (!bench_choices::Apply(raw, variant_, error)) return 0;
        }
        Timed([&] {
            const bench_floor::FieldView top = FieldOfFrame(f, 0), bottom = FieldOfFrame(f, 1);
            // The top field goes in before the bottom one, and both calls get the same state and
            // the same output planes, so they must stay in this order.
            bench_choices::FirstField(state_.get(), stored_, out_.Y(), out_.U(), out_.V(), top.y, top.u, top.v);
            DeintProcess(state_.get(), out_.Y(), out_.U(), out_.V(), bottom.y, bottom.u, bottom.v, 2);
        });
        return 1;
    }

private:
    PackedFrame out_;
    std::string variant_;
    DeintKernel kernel_ = DeintKernel::Scalar;
    // Empty until the first frame arrives; later frames share it, so the deinterlacer keeps its
    // state from frame to frame.
    std::unique_ptr<DeintState, StateDeleter> state_;
    bool stored_ = false;
    bool ok_ = false;
};

// libavcodec, then the bytes a deinterlacer of one design must move, without computing, instead of the copy. The
// in-place design reads the older fields from the frame before, which the way holds a reference to, as an
// H.264 library that kept its pictures one call longer would.
class FloorWay final : public TimedStepWay {
public:
    FloorWay(const Stream &s, bench_floor::Design design)
        : TimedStepWay(s), design_(design), floor_(design, s.recipe.width, s.recipe.height), out_(s) {
        previous_.reset(av_frame_alloc());
    }
    bool Ok() const { return previous_ != nullptr && AvcodecWay::Ok(); }

protected:
    int Take(AVFrame *f) override {
        const bool held = previous_->data[0] != nullptr;
        // Without a held frame the current top field stands in for the older one. That is the case
        // for the first frame, and for each frame of the designs other than kInPlace, which never
        // fill previous_.
        const bench_floor::FieldView before = held ? FieldOfFrame(previous_.get(), 0) : FieldOfFrame(f, 0);
        Timed([&] { floor_.Frame(FieldOfFrame(f, 0), FieldOfFrame(f, 1), &before, out_.Y(), out_.U(), out_.V()); });
        if (design_ == bench_floor::Design::kInPlace) {
            // av_frame_ref needs an empty target, so the old reference is dropped first. This
            // comes after the step, which still reads the older field through it.
            av_frame_unref(previous_.get());
            if (av_frame_ref(previous_.get(), f) < 0) return 0;
        }
        return 1;
    }

private:
    bench_floor::Design design_;
    bench_floor::Floor floor_;
    PackedFrame out_;
    av::FramePtr previous_;
};

// Builds the concrete type W, so that W's own Ok is asked, such as FilterWay's, which also checks
// its graph. On failure the half-made way is destroyed, and the caller gets null and a message.
template <class W, class... Args>
std::unique_ptr<Way> Checked(std::string &error, const char *what, Args &&...args) {
    auto way = std::make_unique<W>(std::forward<Args>(args)...);
    if (way->Ok()) return way;
    error = std::string("cannot make the decoder for ") + what;
    return nullptr;
}

}  // namespace

const char *WayName(WayKind kind) {
    switch (kind) {
    case WayKind::kKestrova: return "kestrova";
    case WayKind::kKestrovaAudio: return "kestrova+audio";
    case WayKind::kAvcodec: return "libavcodec";
    case WayKind::kYadif: return "libavcodec+yadif";
    case WayKind::kBwdif: return "libavcodec+bwdif";
    case WayKind::kDeint: return "deint";
    case WayKind::kFloorStored: return "floor:stored";
    case WayKind::kFloorChroma1: return "floor:chroma1";
    case WayKind::kFloorInPlace: return "floor:inplace";
    }
    return "?";
}

bool ParseWay(const std::string &name, WaySpec &out) {
    // The text after the six characters of the prefix is the variant. It is checked here by
    // KernelOf, but whether the kernel runs is found out only when DeintWay is built.
    if (name.rfind("deint:", 0) == 0) {
        DeintKernel kernel = DeintKernel::Scalar;
        if (!bench_choices::KernelOf(name.substr(6), &kernel)) return false;
        out = {WayKind::kDeint, name.substr(6)};
        return true;
    }
    // Walks the kinds by number up to kFloorInPlace, so a kind placed after that one would not be
    // found by name.
    for (int k = 0; k <= int(WayKind::kFloorInPlace); ++k) {
        // Plain "deint" is refused, since that way needs a variant; "deint:" with an accepted one
        // was handled above.
        if (WayKind(k) != WayKind::kDeint && name == WayName(WayKind(k))) {
            out = {WayKind(k), ""};
            return true;
        }
    }
    return false;
}

std::unique_ptr<Way> MakeWay(const WaySpec &way, const Stream &stream, std::string &error) {
    // Only this kind needs the kernel text of the spec, and its message carries the spec's full
    // name; the others depend on the kind alone.
    if (way.kind == WayKind::kDeint) {
        const std::string name = way.Name();
        return Checked<DeintWay>(error, name.c_str(), stream, way.kernel);
    }
    return MakeWay(way.kind, stream, error);
}

std::unique_ptr<Way> MakeWay(WayKind kind, const Stream &stream, std::string &error) {
    const char *name = WayName(kind);
    switch (kind) {
    case WayKind::kKestrova: return Checked<KestrovaWay>(error, name, stream, false);
    case WayKind::kKestrovaAudio: return Checked<KestrovaWay>(error, name, stream, true);
    case WayKind::kAvcodec: return Checked<AvcodecWay>(error, name, stream);
    case WayKind::kYadif: return Checked<FilterWay>(error, name, stream, "yadif");
    case WayKind::kBwdif: return Checked<FilterWay>(error, name, stream, "bwdif");
    // Asked for by kind alone, with no variant given, the deinterlacer gets the scalar kernel.
    case WayKind::kDeint: return Checked<DeintWay>(error, name, stream, "scalar");
    case WayKind::kFloorStored: return Checked<FloorWay>(error, name, stream, bench_floor::Design::kStored);
    case WayKind::kFloorChroma1:
        return Checked<FloorWay>(error, name, stream, bench_floor::Design::kStoredChromaAtFirst);
    case WayKind::kFloorInPlace: return Checked<FloorWay>(error, name, stream, bench_floor::Design::kInPlace);
    }
    return nullptr;
}

}  // namespace decode_bench
