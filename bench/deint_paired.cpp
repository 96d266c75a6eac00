// deint_paired.cpp -- the paired comparison of deint_bench (deint_paired.h). A variant is a kernel with
// the field step's choices after it (deint_choices.h: "avx512", "avx512/copy", ...) and where its output
// starts ("/out0"), "floor": the bytes the deinterlacer must move, without computing (deint_floor.h), or
// FFmpeg's "yadif" or "bwdif" on the whole frames.
// Every variant runs on fields as the H.264 library hands them out (every other row of a decoded frame,
// pitch twice the width) into a packed frame of its own. A round runs the variants forward and then
// backward, each pass `frames` frames; a variant's cost in the round is its two passes over the first
// variant's two, and the figure is the median of the rounds with their quartiles.
#include "deint_paired.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "deint_choices.h"
#include "deint_ffmpeg.h"
#include "deint_floor.h"
#include "deint_frames.h"
#include "deinterlace/deint_cpu.h"

namespace deint_bench {
namespace {

using bench_choices::SplitOn;
using bench_stats::Quantile;
using bench_stats::ThreadCpuMs;

class Variant {
public:
    virtual ~Variant() = default;
    // Frame f of the frames: its parity-1 and parity-2 field.
    virtual void Frame(size_t f) = 0;
};

struct Input {
    Size size;
    std::vector<Picture> frames;
    bench_floor::FieldView Field(size_t f, int p) const {
        const Picture &pic = frames[f];
        const uint8_t *planes[3] = {pic.y.data(), pic.u.data(), pic.v.data()};
        const ptrdiff_t pitches[3] = {size.width, size.width / 2, size.width / 2};
        return bench_floor::FieldOf(planes, pitches, p);
    }
};

struct StateDeleter {
    void operator()(DeintState *s) const { DeintDestroy(s); }
};

class DeintVariant final : public Variant {
public:
    // The output frame starts `offset` bytes past a 64-byte boundary (the module's picture buffer, a large
    // heap block, starts 16 past one).
    DeintVariant(const Input &in, DeintState *state, size_t offset)
        : in_(in), state_(state), out_(OutBytes(in.size) + 128) {
        const auto at = reinterpret_cast<uintptr_t>(out_.data());
        start_ = ((64 - at % 64) % 64) + offset % 64;
    }
    static size_t OutBytes(const Size &s) { return size_t(s.width) * size_t(s.height) * 3 / 2; }
    void Frame(size_t f) override {
        const size_t lumaBytes = size_t(in_.size.width) * size_t(in_.size.height);
        uint8_t *y = out_.data() + start_, *u = y + lumaBytes, *v = u + lumaBytes / 4;
        const bench_floor::FieldView top = in_.Field(f, 0), bottom = in_.Field(f, 1);
        bench_choices::FirstField(state_.get(), stored_, y, u, v, top.y, top.u, top.v);
        DeintProcess(state_.get(), y, u, v, bottom.y, bottom.u, bottom.v, 2);
    }
    void SetStored() { stored_ = true; }

private:
    const Input &in_;
    std::unique_ptr<DeintState, StateDeleter> state_;
    std::vector<uint8_t> out_;
    size_t start_ = 0;
    bool stored_ = false;
};

class FloorVariant final : public Variant {
public:
    FloorVariant(const Input &in, bench_floor::Design design)
        : in_(in), floor_(design, in.size.width, in.size.height), out_(DeintVariant::OutBytes(in.size)) {}
    void Frame(size_t f) override {
        const size_t lumaBytes = size_t(in_.size.width) * size_t(in_.size.height);
        uint8_t *y = out_.data(), *u = y + lumaBytes, *v = u + lumaBytes / 4;
        const bench_floor::FieldView previous = in_.Field((f + in_.frames.size() - 1) % in_.frames.size(), 0);
        floor_.Frame(in_.Field(f, 0), in_.Field(f, 1), &previous, y, u, v);
    }
    double Megabytes() const { return floor_.Megabytes(); }

private:
    const Input &in_;
    bench_floor::Floor floor_;
    std::vector<uint8_t> out_;
};

// FFmpeg's filter on the whole frames the fields were taken from.
class FfmpegVariant final : public Variant {
public:
    FfmpegVariant(const Input &in, const char *filter) : deint_(in.size, in.frames, filter) {}
    bool Ok() const { return deint_.Ok(); }
    void Frame(size_t f) override { deint_.Frame(f); }

private:
    FfmpegDeint deint_;
};

// "floor", "floor/chroma1", "floor/inplace", "yadif", "bwdif", or a deinterlacer variant (deint_choices.h); null with a
// message when unknown.
std::unique_ptr<Variant> MakeVariant(const Input &in, const std::string &choice, std::string &error) {
    const std::vector<std::string> parts = SplitOn(choice, '/');
    if (parts[0] == "floor") {
        bench_floor::Design design = bench_floor::Design::kStored;
        if (parts.size() > 1 && parts[1] == "chroma1") design = bench_floor::Design::kStoredChromaAtFirst;
        else if (parts.size() > 1 && parts[1] == "inplace") design = bench_floor::Design::kInPlace;
        auto floor = std::make_unique<FloorVariant>(in, design);
        std::printf("%s: moving %.2f MB a frame without computing (%s design)\n", choice.c_str(), floor->Megabytes(),
                    bench_floor::DesignName(design));
        return floor;
    }
    if (parts[0] == "yadif" || parts[0] == "bwdif") {
        auto filter = std::make_unique<FfmpegVariant>(in, parts[0] == "yadif" ? "yadif" : "bwdif");
        if (!filter->Ok()) {
            error = "cannot build the libavfilter graph";
            return nullptr;
        }
        return filter;
    }
    const int32_t w = in.size.width, fh = in.size.height / 2;
    // "/out0" and "/out16": where the output frame starts against a 64-byte boundary (16 by default, as
    // in the module); the other choices are the deinterlacer's.
    size_t offset = 16;
    std::string choices;
    for (const std::string &part : SplitOn(choice, '/')) {
        if (part.rfind("out", 0) == 0 && part.size() > 3) offset = size_t(std::atoi(part.c_str() + 3));
        else choices += (choices.empty() ? "" : "/") + part;
    }
    DeintState *raw = bench_choices::Create(choices, w, fh, 2 * w, w, w, w / 2, error);
    if (raw == nullptr) return nullptr;
    auto variant = std::make_unique<DeintVariant>(in, raw, offset);
    if (bench_choices::HasChoice(choices, "stored")) variant->SetStored();
    if (!bench_choices::Apply(raw, choices, error)) return nullptr;
    return variant;
}

}  // namespace

int RunPaired(int argc, char **argv) {
    if (argc < 1) return 2;
    const std::vector<std::string> variantNames = SplitOn(argv[0], ',');
    Size size{1920, 1080};
    int rounds = 16, frames = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--size") size = v == "576i" ? Size{720, 576} : Size{1920, 1080};
        else if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
        else if (a == "--frames") frames = std::max(1, std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "deint_bench --paired: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    Input in{size, MakeFrames(size)};
    std::vector<std::unique_ptr<Variant>> variants;
    for (const std::string &choice : variantNames) {
        std::string error;
        variants.push_back(MakeVariant(in, choice, error));
        if (!variants.back()) {
            std::fprintf(stderr, "deint_bench --paired: %s: %s\n", choice.c_str(), error.c_str());
            return 2;
        }
    }
    const size_t n = variants.size();
    auto pass = [&](Variant &v) {
        const double c0 = ThreadCpuMs();
        for (int k = 0; k < frames; ++k) v.Frame(size_t(k) % in.frames.size());
        return (ThreadCpuMs() - c0) / frames;
    };
    for (auto &v : variants) pass(*v);  // warm-up: pages touched, caches filled
    std::vector<std::vector<double>> ms(n), ratio(n);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> round(n, 0);
        for (int half = 0; half < 2; ++half) {
            for (size_t step = 0; step < n; ++step) {
                const size_t v = half == 0 ? step : n - 1 - step;
                const double t = pass(*variants[v]);
                ms[v].push_back(t);
                round[v] += t;
            }
        }
        for (size_t v = 0; v < n; ++v) ratio[v].push_back(round[v] / round[0]);
    }
    std::printf(
        "paired, %s, %d ABBA rounds of %d frames a pass, CPU ms a frame (median of all passes) and the cost "
        "over %s (median of the rounds, quartiles):\n",
        size.Name().c_str(), rounds, frames, variantNames[0].c_str());
    for (size_t v = 0; v < n; ++v)
        std::printf("  %-22s %8.4f ms  x %.4f  [%.4f .. %.4f]\n", variantNames[v].c_str(), Quantile(ms[v], 0.5),
                    Quantile(ratio[v], 0.5), Quantile(ratio[v], 0.25), Quantile(ratio[v], 0.75));
    return 0;
}

}  // namespace deint_bench
