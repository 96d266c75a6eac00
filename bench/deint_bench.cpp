// deint_bench -- time per frame (one parity-1 and one parity-2 field) of
// every deinterlacer kernel this processor runs, at 720x576i and
// 1920x1080i, beside FFmpeg's yadif and bwdif (mode 0, one thread) on the
// same frames, and beside memcpy moving the bytes one frame must move
// (deint_floor.h: both fields read and stored once, the older fields read
// back, the counters read and written at their packed size, the whole frame
// written with its chroma; the run prints the megabytes). Each kernel
// runs twice: on fields of packed planes, and on fields as the H.264
// library hands them out (every other row of the decoded frame, pitch twice
// the width: "_views"). After the runs a table gives the ratios. Before
// them each slot of every kernel's table is timed on its own over one row
// ("slot/KERNEL_SLOT": nanoseconds a call, pixels a second).
// deint_bench --paired VARIANTS... instead times variants against each other
// in ABBA rounds (deint_paired.h).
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

#include "deint_floor.h"
#include "deint_frames.h"
#include "deint_paired.h"
#include "deinterlace/deint_cpu.h"
#include "deinterlace/dispatch.h"
#include "media/av_owners.h"
#include "run_context.h"

namespace {

using namespace deint_bench;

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
    {
        const DeintScopedCpuMask mask(DeintKernelFlags(kernel));
        DeintCreate(&raw, s.width, fh, yPitch, uvPitch, s.width, cw);
    }
    if (raw == nullptr || DeintStateKernel(raw) != kernel) {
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

// The bytes the deinterlacer must move for one frame, without computing (deint_floor.h, the stored design as
// the deinterlacer runs it): both fields read where the decoder left them and stored once, the three older
// fields read back, the still counters read and written at one byte a pixel pair, the whole frame written
// with its chroma (the parity-1 chroma through its store).
void BenchMemcpyFloor(benchmark::State &st, Size s) {
    const std::vector<Picture> frames = MakeFrames(s);
    bench_floor::Floor floor(bench_floor::Design::kStored, s.width, s.height);
    std::vector<uint8_t> out(size_t(s.width) * size_t(s.height) * 3 / 2);
    uint8_t *y = out.data(), *u = y + size_t(s.width) * size_t(s.height), *v = u + out.size() / 6;
    size_t f = 0;
    for (auto _ : st) {
        const uint8_t *planes[3] = {frames[f].y.data(), frames[f].u.data(), frames[f].v.data()};
        const ptrdiff_t pitches[3] = {s.width, s.width / 2, s.width / 2};
        floor.Frame(bench_floor::FieldOf(planes, pitches, 0), bench_floor::FieldOf(planes, pitches, 1), nullptr, y, u,
                    v);
        benchmark::ClobberMemory();
        f = (f + 1) % frames.size();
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
            "\nThe memcpy floor moves, without computing, what the deinterlacer must: both fields read where the decoder left them "
            "and stored once, the three older fields read back, the still counters read and written at one "
            "byte a pixel pair, the whole frame written with its chroma (the parity-1 chroma through its "
            "store).\n");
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
            std::printf("%-32s %12.3f\n%-32s %12.3f\n%-32s %12.3f  (memcpy of %.2f MB a frame)\n",
                        ("yadif/" + s.Name()).c_str(), yadif, ("bwdif/" + s.Name()).c_str(), bwdif,
                        ("memcpy_floor/" + s.Name()).c_str(), floor,
                        bench_floor::Floor(bench_floor::Design::kStored, s.width, s.height).Megabytes());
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
    DeintDspInit(&dsp, DeintKernelFlags(kernel));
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

void RegisterSlots() {
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        if (!DeintKernelRuns(DeintKernel(k))) continue;
        for (int32_t slot = 0; slot < int32_t(std::size(kDeintSlots)); ++slot) {
            const std::string name =
                std::string("slot/") + DeintKernelName(DeintKernel(k)) + "_" + kDeintSlots[slot].name;
            benchmark::RegisterBenchmark(name.c_str(), BenchSlot, DeintKernel(k), slot)->Unit(benchmark::kNanosecond);
        }
    }
}

void RegisterAll() {
    RegisterSlots();
    for (const Size &s : kSizes) {
        for (int32_t k = 0; k < kDeintKernelCount; ++k) {
            if (!DeintKernelRuns(DeintKernel(k))) continue;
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
    if (argc >= 2 && std::strcmp(argv[1], "--paired") == 0) return deint_bench::RunPaired(argc - 2, argv + 2);
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
