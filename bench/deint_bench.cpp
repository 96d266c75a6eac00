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

#include "deint_ffmpeg.h"
#include "deint_floor.h"
#include "deint_frames.h"
#include "deint_paired.h"
#include "deinterlace/deint_cpu.h"
#include "deinterlace/dispatch.h"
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
        const FieldInput &top = inputs[f][0], &bottom = inputs[f][1];
        DeintProcessFirst(raw, out.u.data(), out.v.data(), top.y, top.u, top.v);
        DeintProcess(raw, out.y.data(), out.u.data(), out.v.data(), bottom.y, bottom.u, bottom.v, 2);
        benchmark::ClobberMemory();
        f = (f + 1) % inputs.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

// The bytes the deinterlacer must move for one frame, without computing (deint_floor.h, the stored design as
// the module runs it): both fields read where the decoder left them and stored once, the three older fields
// read back, the still counters read and written at one byte a pixel pair, the whole frame written with its
// chroma (the parity-1 chroma straight out at the first field).
void BenchMemcpyFloor(benchmark::State &st, Size s) {
    const std::vector<Picture> frames = MakeFrames(s);
    bench_floor::Floor floor(bench_floor::Design::kStoredChromaAtFirst, s.width, s.height);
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

// An FFmpeg deinterlacer ("yadif" or "bwdif") in mode 0 on one thread.
void BenchFfmpeg(benchmark::State &st, Size s, const char *filter) {
    FfmpegDeint deint(s, MakeFrames(s), filter);
    if (!deint.Ok()) {
        st.SkipWithError("cannot build the libavfilter graph");
        return;
    }
    size_t f = 0;
    for (auto _ : st) {
        if (!deint.Frame(f++)) {
            st.SkipWithError("libavfilter refused a frame");
            break;
        }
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
            "byte a pixel pair, the whole frame written with its chroma (the parity-1 chroma straight out at the "
            "first field).\n");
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
                        bench_floor::Floor(bench_floor::Design::kStoredChromaAtFirst, s.width, s.height).Megabytes());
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
