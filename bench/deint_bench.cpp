// deint_bench -- time per frame (one parity-1 and one parity-2 field) of
// every deinterlacer kernel this processor runs, at 720x576i and
// 1920x1080i, beside FFmpeg's yadif and bwdif (mode 0, one thread) on the
// same frames, and beside memcpy moving the bytes one frame must move: the
// two fields into the history, four field rows and a counter row read per
// output row pair, the counters and both output rows written. Each kernel
// runs twice: on fields of packed planes, and on fields as the H.264
// library hands them out (every other row of the decoded frame, pitch twice
// the width: "_views"). After the runs a table gives the ratios. Before
// them each slot of every kernel's table is timed on its own over one row
// ("slot/KERNEL_SLOT": nanoseconds a call, pixels a second).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "deinterlace/deint_internal.h"
#include "media/av_owners.h"
#include "run_context.h"

namespace {

constexpr int kFrames = 8;

struct Size {
    int32_t width, height;
    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height) + "i"; }
};
constexpr Size kSizes[] = {{720, 576}, {1920, 1080}};

// A frame of packed 4:2:0 planes.
struct Picture {
    std::vector<uint8_t> y, u, v;
};

// Textured still background, a block moving by a few pixels per field, a little noise.
std::vector<Picture> MakeFrames(const Size &s) {
    std::mt19937 rng(7);
    std::vector<Picture> frames(kFrames);
    const int32_t cw = s.width / 2, ch = s.height / 2;
    for (int f = 0; f < kFrames; ++f) {
        Picture &p = frames[f];
        p.y.resize(size_t(s.width) * s.height);
        p.u.assign(size_t(cw) * ch, 0);
        p.v.assign(size_t(cw) * ch, 0);
        for (int32_t r = 0; r < s.height; ++r) {
            const int32_t shift = (2 * f + (r & 1)) * 3;  // each field a little further on
            for (int32_t c = 0; c < s.width; ++c) {
                int v = 60 + ((c / 16 + r / 16) % 2) * 80 + int(rng() % 6);
                const int32_t mc = c - shift - s.width / 4;
                if (mc >= 0 && mc < s.width / 3 && r > s.height / 4 && r < 3 * s.height / 4)
                    v = 30 + (mc * 7 + r) % 200;
                p.y[size_t(r) * s.width + c] = uint8_t(v);
            }
        }
        for (size_t k = 0; k < p.u.size(); ++k) {
            p.u[k] = uint8_t(128 + int(k % 17));
            p.v[k] = uint8_t(128 - int(k % 13));
        }
    }
    return frames;
}

// The two fields of each frame as the decoder hands them over: packed planes of every other row.
struct Fields {
    std::vector<uint8_t> y[2], u[2], v[2];
};

std::vector<Fields> SplitFields(const Size &s, const std::vector<Picture> &frames) {
    const int32_t fh = s.height / 2, cw = s.width / 2;
    std::vector<Fields> out(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        for (int p = 0; p < 2; ++p) {
            Fields &o = out[f];
            o.y[p].resize(size_t(fh) * s.width);
            o.u[p].resize(size_t(fh / 2) * cw);
            o.v[p].resize(size_t(fh / 2) * cw);
            for (int32_t r = 0; r < fh; ++r)
                std::memcpy(&o.y[p][size_t(r) * s.width], &frames[f].y[size_t(2 * r + p) * s.width], s.width);
            for (int32_t r = 0; r < fh / 2; ++r) {
                std::memcpy(&o.u[p][size_t(r) * cw], &frames[f].u[size_t(2 * r + p) * cw], cw);
                std::memcpy(&o.v[p][size_t(r) * cw], &frames[f].v[size_t(2 * r + p) * cw], cw);
            }
        }
    }
    return out;
}

// The input of one field call: its three planes (the pitches are the state's).
struct FieldInput {
    const uint8_t *y, *u, *v;
};

// views: the fields are every other row of the whole frames (pitch 2 * width), else packed planes of their own.
void BenchKernel(benchmark::State &st, Size s, DeintKernel kernel, bool views) {
    const std::vector<Picture> frames = MakeFrames(s);
    const std::vector<Fields> fields = SplitFields(s, frames);
    const int32_t fh = s.height / 2, cw = s.width / 2;
    const int32_t yPitch = views ? 2 * s.width : s.width, uvPitch = views ? 2 * cw : cw;
    std::vector<std::array<FieldInput, 2>> inputs;
    for (size_t f = 0; f < frames.size(); ++f) {
        std::array<FieldInput, 2> in{};
        for (int p = 0; p < 2; ++p) {
            if (views)
                in[p] = {frames[f].y.data() + p * s.width, frames[f].u.data() + p * cw, frames[f].v.data() + p * cw};
            else in[p] = {fields[f].y[p].data(), fields[f].u[p].data(), fields[f].v[p].data()};
        }
        inputs.push_back(in);
    }
    DeintState *raw = nullptr;
    if (DeintCreate(&raw, s.width, fh, yPitch, uvPitch, s.width, cw) != DEINT_OK ||
        DeintForceKernel(raw, kernel) != DEINT_OK) {
        st.SkipWithError("cannot create the deinterlacer");
        DeintDestroy(raw);
        return;
    }
    std::unique_ptr<DeintState, int32_t (*)(DeintState *)> state(raw, DeintDestroy);
    Picture out{std::vector<uint8_t>(size_t(s.width) * s.height), std::vector<uint8_t>(size_t(cw) * fh),
                std::vector<uint8_t>(size_t(cw) * fh)};
    size_t f = 0;
    for (auto _ : st) {
        for (int p = 0; p < 2; ++p) {
            const FieldInput &in = inputs[f][p];
            DeintProcess(raw, out.y.data(), out.u.data(), out.v.data(), in.y, in.u, in.v, p + 1);
        }
        benchmark::ClobberMemory();
        f = (f + 1) % inputs.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

// The memory traffic of one frame, moved by memcpy alone.
void BenchMemcpyFloor(benchmark::State &st, Size s) {
    const std::vector<Fields> fields = SplitFields(s, MakeFrames(s));
    const int32_t w = s.width, fh = s.height / 2;
    const size_t fieldBytes = size_t(w) * fh;
    std::vector<uint8_t> history(4 * fieldBytes),
        still[2] = {std::vector<uint8_t>(fieldBytes), std::vector<uint8_t>(fieldBytes)};
    std::vector<uint8_t> out(2 * fieldBytes), scratch(static_cast<size_t>(w));
    size_t f = 0;
    int slot = 0;
    for (auto _ : st) {
        for (int p = 0; p < 2; ++p, slot = (slot + 1) % 4)
            std::memcpy(&history[slot * fieldBytes], fields[f].y[p].data(), fieldBytes);
        const uint8_t *field[4];
        for (int n = 0; n < 4; ++n) field[n] = &history[size_t((slot + 3 - n) % 4) * fieldBytes];
        const uint8_t *q = still[f & 1].data();
        uint8_t *q2 = still[(f + 1) & 1].data();
        for (int32_t i = 0; i < fh; ++i) {
            const size_t row = size_t(i) * w;
            std::memcpy(&out[2 * row], field[1] + row, w);
            std::memcpy(&out[2 * row + w], field[0] + row, w);
            std::memcpy(q2 + row, q + row, w);
            std::memcpy(scratch.data(), field[2] + row, w);  // read only: the scratch row stays in cache
            std::memcpy(scratch.data(), field[3] + row, w);
            benchmark::DoNotOptimize(scratch.data());
        }
        benchmark::ClobberMemory();
        f = (f + 1) % fields.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

struct GraphDeleter {
    void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};

// An FFmpeg deinterlacer ("yadif" or "bwdif") in mode 0 on one thread.
void BenchFfmpeg(benchmark::State &st, Size s, const char *filter) {
    const std::vector<Picture> frames = MakeFrames(s);
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph(avfilter_graph_alloc());
    graph->nb_threads = 1;
    AVFilterContext *src = nullptr, *deint = nullptr, *sink = nullptr;
    const std::string srcArgs =
        "video_size=" + std::to_string(s.width) + "x" + std::to_string(s.height) + ":pix_fmt=yuv420p:time_base=1/25";
    const std::string deintArgs = "mode=0:parity=tff:deint=all";
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", srcArgs.c_str(), nullptr,
                                     graph.get()) < 0 ||
        avfilter_graph_create_filter(&deint, avfilter_get_by_name(filter), "deint", deintArgs.c_str(), nullptr,
                                     graph.get()) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph.get()) <
            0 ||
        avfilter_link(src, 0, deint, 0) < 0 || avfilter_link(deint, 0, sink, 0) < 0 ||
        avfilter_graph_config(graph.get(), nullptr) < 0) {
        st.SkipWithError("cannot build the libavfilter graph");
        return;
    }
    std::vector<kestrova::av::FramePtr> inputs;
    for (const Picture &p : frames) {
        kestrova::av::FramePtr frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = s.width;
        frame->height = s.height;
#ifdef AV_FRAME_FLAG_INTERLACED
        frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
        frame->interlaced_frame = 1;
        frame->top_field_first = 1;
#endif
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            st.SkipWithError("out of memory");
            return;
        }
        const std::vector<uint8_t> *planes[3] = {&p.y, &p.u, &p.v};
        for (int k = 0; k < 3; ++k) {
            const int32_t w = k == 0 ? s.width : s.width / 2, h = k == 0 ? s.height : s.height / 2;
            for (int32_t r = 0; r < h; ++r)
                std::memcpy(frame->data[k] + size_t(r) * frame->linesize[k], planes[k]->data() + size_t(r) * w, w);
        }
        inputs.push_back(std::move(frame));
    }
    kestrova::av::FramePtr out(av_frame_alloc());
    int64_t pts = 0;
    size_t f = 0;
    for (auto _ : st) {
        inputs[f]->pts = pts++;
        if (av_buffersrc_add_frame_flags(src, inputs[f].get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
            st.SkipWithError("libavfilter refused a frame");
            break;
        }
        while (av_buffersink_get_frame(sink, out.get()) >= 0) av_frame_unref(out.get());
        f = (f + 1) % inputs.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

// Prints the usual table, keeps each run's time per frame, and adds the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the run.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medianMs_[name] = run.GetAdjustedRealTime();  // registered in ms
            else if (run.run_type == Run::RT_Iteration) msPerFrame_[name] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nRatios per frame (real time, the median when repeated; yadif/x above 1: the kernel is faster):\n");
        std::printf("%-32s %12s %10s %10s %14s\n", "kernel", "ms/frame", "yadif/x", "bwdif/x", "x/memcpy floor");
        for (const Size &s : kSizes) {
            const double yadif = Get("yadif/" + s.Name()), bwdif = Get("bwdif/" + s.Name());
            const double floor = Get("memcpy_floor/" + s.Name());
            for (int32_t k = 0; k < kDeintKernelCount; ++k) {
                for (const char *layout : {"", "_views"}) {
                    const std::string name =
                        std::string("kestrova_") + DeintKernelName(DeintKernel(k)) + layout + "/" + s.Name();
                    const double t = Get(name);
                    if (t <= 0) continue;
                    std::printf("%-32s %12.3f %10.2f %10.2f %14.2f\n", name.c_str(), t, yadif / t, bwdif / t,
                                t / floor);
                }
            }
            std::printf("%-32s %12.3f\n%-32s %12.3f\n%-32s %12.3f\n", ("yadif/" + s.Name()).c_str(), yadif,
                        ("bwdif/" + s.Name()).c_str(), bwdif, ("memcpy_floor/" + s.Name()).c_str(), floor);
        }
    }

private:
    double Get(const std::string &name) const {
        if (const auto m = medianMs_.find(name); m != medianMs_.end()) return m->second;
        const auto it = msPerFrame_.find(name);
        return it == msPerFrame_.end() ? 0 : it->second;
    }
    std::map<std::string, double> msPerFrame_;
    std::map<std::string, double> medianMs_;
};

// One slot of a kernel's table on its own over one row: 512 pixels from column 8 (8 for an edge slot, at
// the row's end), on a random row pair whose still counters climb from call to call.
void BenchSlot(benchmark::State &st, DeintKernel kernel, int32_t slotIndex) {
    const DeintSlot &slot = kDeintSlots[slotIndex];
    DeintDsp dsp{};
    DeintDspInit(&dsp, kernel);
    const DeintSpanFn fn = dsp.*slot.fn;
    constexpr int32_t kX = 8;
    const int32_t n = slot.edge ? slot.step : 512;
    const int32_t width = slot.edge ? kX + n : kX + n + 8;
    const ptrdiff_t stride = width + 16;
    std::mt19937 rng(11);
    std::vector<uint8_t> fields[4];
    for (auto &f : fields) {
        f.resize(size_t(16 + 2 * stride));
        for (auto &b : f) b = uint8_t(rng() % 48 + 100);
    }
    std::vector<uint8_t> still(static_cast<size_t>(width)), even(still), odd(still);
    DeintRows rows{};
    for (int f = 0; f < 4; ++f) rows.field[f] = fields[f].data() + 16;
    rows.stride = stride;
    rows.still = still.data();
    rows.even = even.data();
    rows.odd = odd.data();
    for (auto _ : st) {
        fn(&rows, kX, n);
        benchmark::DoNotOptimize(odd.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * n);
}

void RegisterSlots(const DeintCpu &cpu) {
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        if (!DeintKernelRuns(DeintKernel(k), cpu)) continue;
        for (int32_t slot = 0; slot < int32_t(std::size(kDeintSlots)); ++slot) {
            const std::string name =
                std::string("slot/") + DeintKernelName(DeintKernel(k)) + "_" + kDeintSlots[slot].name;
            benchmark::RegisterBenchmark(name.c_str(), BenchSlot, DeintKernel(k), slot)->Unit(benchmark::kNanosecond);
        }
    }
}

void RegisterAll() {
    const DeintCpu cpu = DeintDetectCpu();
    RegisterSlots(cpu);
    for (const Size &s : kSizes) {
        for (int32_t k = 0; k < kDeintKernelCount; ++k) {
            if (!DeintKernelRuns(DeintKernel(k), cpu)) continue;
            for (const bool views : {false, true}) {
                const std::string name =
                    std::string("kestrova_") + DeintKernelName(DeintKernel(k)) + (views ? "_views/" : "/") + s.Name();
                benchmark::RegisterBenchmark(name.c_str(), BenchKernel, s, DeintKernel(k), views)
                    ->Unit(benchmark::kMillisecond);
            }
        }
        benchmark::RegisterBenchmark(("yadif/" + s.Name()).c_str(), BenchFfmpeg, s, "yadif")
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("bwdif/" + s.Name()).c_str(), BenchFfmpeg, s, "bwdif")
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy_floor/" + s.Name()).c_str(), BenchMemcpyFloor, s)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    bench_context::Print("deint_bench");
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
