// decode_bench: what the module costs beyond the H.264 decoder. The three
// streams of streams.cpp go through each way of ways.h, one thread each,
// in interleaved passes; then many instances on many threads, the resident
// memory per instance, and the heap allocations per packet in steady state.
// Not run by ctest; see docs/performance.md.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "bench_stats.h"
#include "deint_floor.h"
#include "deinterlace/deint_cpu.h"
#include "kestrova/kestrova.h"
#include "run_context.h"
#include "streams.h"
#include "ways.h"

namespace decode_bench {
namespace {

struct Options {
    std::string work = "/tmp/kestrova-bench";
    std::string data;  // folder for the plot data; none when empty
    int frames = 100;
    int reps = 50;
    int pass = 20;        // coded frames a pass of the ways section; the whole stream when 0
    double window = 1.5;  // seconds per many-streams run
    int manyReps = 3;     // interleaved runs of each many-streams setting; the best one counts
    std::string manyStream = "576i";
    std::vector<std::string> sections = {"ways", "threads", "memory", "allocs"};
    std::vector<std::string> streams;  // all when empty
    std::vector<std::string> ways;     // all when empty (the ways section; libavcodec is always run there)
};

std::vector<std::string> SplitList(const std::string &list) {
    std::vector<std::string> items;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

bool Listed(const std::vector<std::string> &list, const std::string &name) {
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

double WallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using bench_stats::Quantile;
using bench_stats::ThreadCpuMs;

double Median(const std::vector<double> &v) { return Quantile(v, 0.5); }

// Feeds `count` coded frames from *cursor on, the stream of `size` frames looping, and moves the cursor
// on; the pictures that came out.
int PassFrom(Way &way, size_t size, size_t count, size_t *cursor) {
    int pictures = 0;
    for (size_t k = 0; k < count; ++k) pictures += way.Feed((*cursor + k) % size);
    *cursor = (*cursor + count) % size;
    return pictures;
}

// Feeds every coded frame of the stream once, from the first; the pictures that came out.
int Pass(Way &way, size_t count) {
    size_t cursor = 0;
    return PassFrom(way, count, count, &cursor);
}

// The ways of the first table: the module first, libavcodec alone second (the base of the ratios). By
// default for an interlaced stream also yadif and bwdif, our deinterlacer on libavcodec's fields with each
// SIMD kernel from AVX2 up that the processor runs, and the floors; --ways names others.
std::vector<WaySpec> WaysFor(const Options &o, const Stream &s) {
    std::vector<WaySpec> chosen = {{WayKind::kKestrova, ""}, {WayKind::kAvcodec, ""}};
    std::vector<WaySpec> wanted;
    if (!o.ways.empty()) {
        for (const std::string &name : o.ways) {
            WaySpec way{};
            if (!ParseWay(name, way)) std::fprintf(stderr, "decode_bench: no way is called %s\n", name.c_str());
            else if (way.kind != WayKind::kKestrova && way.kind != WayKind::kAvcodec) wanted.push_back(way);
        }
    } else if (s.recipe.interlaced) {
        wanted = {{WayKind::kYadif, ""}, {WayKind::kBwdif, ""}};
        for (DeintKernel k : {DeintKernel::Avx2, DeintKernel::Avx512, DeintKernel::Neon})
            if (DeintKernelRuns(k)) wanted.push_back({WayKind::kDeint, DeintKernelName(k)});
        wanted.push_back({WayKind::kFloorChroma1, ""});
        wanted.push_back({WayKind::kFloorInPlace, ""});
    }
    for (const WaySpec &w : wanted) {
        const bool fieldsOnly = w.kind == WayKind::kYadif || w.kind == WayKind::kBwdif || w.kind == WayKind::kDeint ||
                                w.kind == WayKind::kFloorStored || w.kind == WayKind::kFloorChroma1 ||
                                w.kind == WayKind::kFloorInPlace;
        if (!fieldsOnly || s.recipe.interlaced) chosen.push_back(w);
    }
    return chosen;
}

bool IsFloor(WayKind k) {
    return k == WayKind::kFloorStored || k == WayKind::kFloorChroma1 || k == WayKind::kFloorInPlace;
}

// The first way whose own step is timed (a deint or floor way), or kinds.size().
size_t FirstStepWay(const std::vector<WaySpec> &kinds) {
    for (size_t w = 0; w < kinds.size(); ++w)
        if (kinds[w].kind == WayKind::kDeint || IsFloor(kinds[w].kind)) return w;
    return kinds.size();
}

std::FILE *OpenData(const Options &o, const char *name) {
    if (o.data.empty()) return nullptr;
    return std::fopen((o.data + "/" + name).c_str(), "w");
}

// ---- one thread, the ways side by side ----

void RunWays(const Options &o, const std::vector<Stream> &streams) {
    std::printf(
        "\n== ms per frame, one thread each (CPU time of the thread and wall time, medians of %d passes over "
        "%d frames in ABBA order: the ways forward, then backward, after one pass of warm-up)\n",
        2 * o.reps, o.pass > 0 ? o.pass : o.frames);
    std::printf("%-7s %-18s %10s %10s %12s\n", "stream", "way", "cpu ms", "wall ms", "cpu/avcodec");
    std::FILE *data = OpenData(o, "ways.dat");
    if (data != nullptr) std::fprintf(data, "# stream way cpu_ms wall_ms\n");
    std::vector<std::string> costs;
    for (const Stream &s : streams) {
        std::vector<WaySpec> kinds = WaysFor(o, s);
        std::vector<std::unique_ptr<Way>> ways;
        for (const WaySpec &k : kinds) {
            std::string error;
            ways.push_back(MakeWay(k, s, error));
            if (!ways.back()) {
                std::fprintf(stderr, "decode_bench: %s\n", error.c_str());
                return;
            }
            Pass(*ways.back(), s.accessUnits.size());
            if (IsFloor(k.kind)) {
                const bench_floor::Design d = k.kind == WayKind::kFloorStored ? bench_floor::Design::kStored
                                              : k.kind == WayKind::kFloorChroma1
                                                  ? bench_floor::Design::kStoredChromaAtFirst
                                                  : bench_floor::Design::kInPlace;
                std::printf("%s %s: libavcodec, then moving %.2f MB a frame without computing, as the %s design must\n",
                            s.recipe.name, k.Name().c_str(),
                            bench_floor::Floor(d, s.recipe.width, s.recipe.height).Megabytes(),
                            bench_floor::DesignName(d));
            }
        }
        // Each rep is the ways forward and then backward (A B C D D C B A), so that a drift of the machine
        // falls on every way alike; a way's cost is the ratio of its passes to libavcodec's within one
        // rep, and the figure is the median of those paired ratios with their quartiles. The module's
        // distance to a floor is the difference of the two ratios within each rep, in points.
        std::vector<std::vector<double>> cpu(kinds.size()), wall(kinds.size()), paired(kinds.size());
        // The deint and floor ways' own step (the deinterlacer, the floor's moves) timed on its own: ms a
        // frame per pass, and per rep its ratio to the first such way's, free of the decoder's noise.
        std::vector<std::vector<double>> ownStep(kinds.size()), stepPaired(kinds.size());
        // Per rep, what each step way's own step costs beyond the first such way's, in points of
        // libavcodec's time in that rep: the step's saving with the decoder's noise left out.
        std::vector<std::vector<double>> stepPoints(kinds.size());
        // With --pass every way goes on from where its last pass ended, so the ways of a rep decode the
        // same frames.
        const size_t size = s.accessUnits.size();
        const size_t passFrames = o.pass > 0 ? size_t(o.pass) : size;
        std::vector<size_t> cursor(kinds.size(), 0);
        for (int rep = 0; rep < o.reps; ++rep) {
            std::vector<double> repCpu(kinds.size(), 0), repStep(kinds.size(), 0);
            for (int half = 0; half < 2; ++half) {
                for (size_t step = 0; step < kinds.size(); ++step) {
                    const size_t w = half == 0 ? step : kinds.size() - 1 - step;
                    const double c0 = ThreadCpuMs(), w0 = WallMs();
                    ways[w]->TakeStepMs();
                    const int pictures = PassFrom(*ways[w], size, passFrames, &cursor[w]);
                    const double c1 = ThreadCpuMs(), w1 = WallMs();
                    const double stepMs = ways[w]->TakeStepMs();
                    if (pictures == 0) continue;
                    if (stepMs > 0) ownStep[w].push_back(stepMs / pictures);
                    repStep[w] += stepMs / pictures;
                    cpu[w].push_back((c1 - c0) / pictures);
                    wall[w].push_back((w1 - w0) / pictures);
                    repCpu[w] += (c1 - c0) / pictures;
                }
            }
            if (repCpu[1] > 0)
                for (size_t w = 0; w < kinds.size(); ++w) paired[w].push_back(repCpu[w] / repCpu[1]);
            const size_t first = FirstStepWay(kinds);
            if (first < kinds.size() && repStep[first] > 0)
                for (size_t w = first; w < kinds.size(); ++w) {
                    if (repStep[w] <= 0) continue;
                    stepPaired[w].push_back(repStep[w] / repStep[first]);
                    if (repCpu[1] > 0) stepPoints[w].push_back(100 * (repStep[w] - repStep[first]) / repCpu[1]);
                }
        }
        const double base = Median(cpu[1]);
        for (size_t w = 0; w < kinds.size(); ++w) {
            const double c = Median(cpu[w]), t = Median(wall[w]);
            const std::string name = kinds[w].Name();
            std::printf("%-7s %-18s %10.3f %10.3f %12.3f\n", s.recipe.name, name.c_str(), c, t, c / base);
            if (data != nullptr) std::fprintf(data, "%s %s %.4f %.4f\n", s.recipe.name, name.c_str(), c, t);
        }
        char line[320];
        for (size_t w = 0; w < kinds.size(); ++w) {
            if (w == 1) continue;
            const std::vector<double> &r = paired[w];
            std::snprintf(line, sizeof line,
                          "%s: %s / libavcodec %.3f (CPU time, paired median; quartiles %.3f .. %.3f over %zu reps)",
                          s.recipe.name, kinds[w].Name().c_str(), Quantile(r, 0.5), Quantile(r, 0.25),
                          Quantile(r, 0.75), r.size());
            costs.push_back(line);
            if (data != nullptr)
                std::fprintf(data, "# paired %s %s %.4f %.4f %.4f\n", s.recipe.name, kinds[w].Name().c_str(),
                             Quantile(r, 0.25), Quantile(r, 0.5), Quantile(r, 0.75));
        }
        const size_t first = FirstStepWay(kinds);
        for (size_t w = first; w < kinds.size(); ++w) {
            const std::vector<double> &r = stepPaired[w];
            std::snprintf(line, sizeof line,
                          "%s: %s's own step %.3f ms a frame (median), %.3f x %s's (paired median; quartiles %.3f .. "
                          "%.3f)",
                          s.recipe.name, kinds[w].Name().c_str(), Quantile(ownStep[w], 0.5), Quantile(r, 0.5),
                          kinds[first].Name().c_str(), Quantile(r, 0.25), Quantile(r, 0.75));
            costs.push_back(line);
        }
        // Two deinterlacer ways against each other: the whole passes (a step's effect on the decoder's
        // caches included) and the own steps alone, both in points of libavcodec's time, paired per rep.
        for (size_t w = first + 1; w < kinds.size(); ++w) {
            if (kinds[w].kind != WayKind::kDeint || kinds[first].kind != WayKind::kDeint) continue;
            std::vector<double> whole;
            for (size_t rep = 0; rep < paired[w].size(); ++rep)
                whole.push_back(100 * (paired[w][rep] - paired[first][rep]));
            const std::vector<double> &own = stepPoints[w];
            std::snprintf(line, sizeof line,
                          "%s: %s against %s: %+.1f points of libavcodec's time in the whole passes (paired median; "
                          "quartiles %+.1f .. %+.1f), %+.2f in the own steps (%+.2f .. %+.2f)",
                          s.recipe.name, kinds[w].Name().c_str(), kinds[first].Name().c_str(), Quantile(whole, 0.5),
                          Quantile(whole, 0.25), Quantile(whole, 0.75), Quantile(own, 0.5), Quantile(own, 0.25),
                          Quantile(own, 0.75));
            costs.push_back(line);
        }
        for (size_t w = 2; w < kinds.size(); ++w) {
            if (!IsFloor(kinds[w].kind)) continue;
            std::vector<double> points;
            for (size_t rep = 0; rep < paired[0].size(); ++rep)
                points.push_back(100 * (paired[0][rep] - paired[w][rep]));
            std::snprintf(line, sizeof line,
                          "%s: the module is %+.1f points from %s (paired median; quartiles %+.1f .. %+.1f)",
                          s.recipe.name, Quantile(points, 0.5), kinds[w].Name().c_str(), Quantile(points, 0.25),
                          Quantile(points, 0.75));
            costs.push_back(line);
        }
    }
    for (const std::string &c : costs) std::printf("%s\n", c.c_str());
    if (data != nullptr) std::fclose(data);
}

// The CPU time until a new instance hands out its first picture.
void RunFirstPicture(const std::vector<Stream> &streams) {
    std::printf("\n== CPU ms from a new decoder to its first picture\n");
    for (const Stream &s : streams) {
        for (WayKind k : {WayKind::kKestrova, WayKind::kAvcodec}) {
            const double c0 = ThreadCpuMs();
            std::string error;
            std::unique_ptr<Way> way = MakeWay(k, s, error);
            if (!way) continue;
            for (size_t f = 0; f < s.accessUnits.size() && way->Feed(f) == 0;) ++f;
            std::printf("%-7s %-18s %8.2f\n", s.recipe.name, WayName(k), ThreadCpuMs() - c0);
        }
    }
}

// ---- many instances on many threads ----

struct ManyResult {
    double fps = 0;
    double cpuMsPerFrame = 0;   // CPU time of all threads over the frames
    double faultsPerFrame = 0;  // page faults of all threads over the frames
};

// Page faults (minor and major) of the calling thread so far.
int64_t ThreadFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return int64_t(u.ru_minflt) + int64_t(u.ru_majflt);
}

// Memory bandwidth per thread with `threads` threads copying at once, each between two 32 MB blocks of
// its own (past the caches) for the window: GB/s of bytes copied, the mean over the threads.
double MemcpyGBpsPerThread(int threads, double window) {
    constexpr size_t kBytes = size_t(32) << 20;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<double> rates(size_t(threads), 0);
    auto worker = [&](int t) {
        std::vector<unsigned char> from(kBytes, uint8_t(t)), to(kBytes, 0);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        const double w0 = WallMs();
        size_t copied = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            std::memcpy(to.data(), from.data(), kBytes);
            from[copied % kBytes] = to[kBytes - 1];  // each copy depends on the one before: none is dropped
            copied += kBytes;
        }
        rates[size_t(t)] = double(copied) / ((WallMs() - w0) / 1e3) / 1e9;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    stop.store(true);
    for (std::thread &t : pool) t.join();
    double sum = 0;
    for (double r : rates) sum += r;
    return sum / threads;
}

// `instances` decoders of one way spread over `threads` threads, each
// thread feeding its instances in turn for the window; frames per second.
ManyResult RunMany(const Stream &s, WayKind kind, int instances, int threads, double window) {
    std::vector<std::unique_ptr<Way>> ways(instances);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> cpuUs{0};
    std::atomic<int64_t> faults{0};
    const size_t count = s.accessUnits.size();
    auto worker = [&](int t) {
        std::vector<Way *> mine;
        std::vector<size_t> next;
        for (int i = t; i < instances; i += threads) {
            std::string error;
            ways[i] = MakeWay(kind, s, error);
            if (!ways[i]) continue;
            mine.push_back(ways[i].get());
        }
        // Each instance past its first pictures before the clock starts; the stream then loops.
        constexpr size_t kWarmUp = 30;
        for (Way *way : mine)
            for (size_t k = 0; k < kWarmUp; ++k) way->Feed(k % count);
        next.assign(mine.size(), kWarmUp % count);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        int64_t pictures = 0;
        const double c0 = ThreadCpuMs();
        const int64_t f0 = ThreadFaults();
        while (!stop.load(std::memory_order_relaxed)) {
            for (size_t m = 0; m < mine.size(); ++m) {
                pictures += mine[m]->Feed(next[m]);
                next[m] = (next[m] + 1) % count;
            }
        }
        cpuUs.fetch_add(int64_t((ThreadCpuMs() - c0) * 1e3));
        faults.fetch_add(ThreadFaults() - f0);
        total.fetch_add(pictures);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double w0 = WallMs();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    stop.store(true);
    for (std::thread &t : pool) t.join();
    const double seconds = (WallMs() - w0) / 1e3;
    const double frames = double(total.load());
    return {frames / seconds, frames > 0 ? cpuUs.load() / 1e3 / frames : 0,
            frames > 0 ? double(faults.load()) / frames : 0};
}

void RunThreads(const Options &o, const std::vector<Stream> &streams) {
    const Stream *s = nullptr;
    for (const Stream &c : streams)
        if (o.manyStream == c.recipe.name) s = &c;
    if (s == nullptr) return;
    const int cores = int(std::thread::hardware_concurrency());
    std::vector<int> threadCounts = {1, 2, 4, 8};
    if (cores > 8) threadCounts.push_back(cores);
    // libavcodec first, so that each module row can stand beside it.
    const WayKind kinds[] = {WayKind::kAvcodec, WayKind::kKestrova, WayKind::kKestrovaAudio};
    std::printf(
        "\n== many streams: %s, frames per second of all instances together (best of %d interleaved runs of"
        " %.1f s, wall time), efficiency = fps / (threads x fps at 1 thread); CPU ms per frame over all threads, and its"
        " efficiency = CPU ms per frame at 1 thread / at this count (blind to time the threads wait for"
        " a core)\n",
        s->recipe.name, o.manyReps, o.window);
    std::printf("%9s %7s %-16s %10s %10s %14s %10s %10s %14s %12s\n", "instances", "threads", "way", "fps",
                "efficiency", "eff/libavcodec", "cpu ms", "cpu eff", "cpu eff/lavc", "faults/frame");
    std::FILE *data = OpenData(o, "threads.dat");
    if (data != nullptr) std::fprintf(data, "# instances threads way fps efficiency cpu_ms cpu_efficiency\n");
    // The memory bandwidth each thread gets when this many copy at once: what the ways share.
    double singleGBps = 0;
    for (int threads : threadCounts) {
        const double gbps = MemcpyGBpsPerThread(threads, o.window / 2);
        if (threads == 1) singleGBps = gbps;
        std::printf("memcpy with %2d threads at once: %.2f GB/s a thread (%.3f of one thread alone)\n", threads, gbps,
                    singleGBps > 0 ? gbps / singleGBps : 0);
        if (data != nullptr) std::fprintf(data, "# membw %d %.3f\n", threads, gbps);
    }
    for (int instances : {16, 128}) {
        std::map<WayKind, ManyResult> single;
        for (int threads : threadCounts) {
            std::map<WayKind, ManyResult> best;
            for (int rep = 0; rep < o.manyReps; ++rep) {
                for (WayKind k : kinds) {
                    const ManyResult r = RunMany(*s, k, instances, threads, o.window);
                    ManyResult &b = best[k];
                    if (rep == 0 || r.fps > b.fps) b.fps = r.fps;
                    if (rep == 0 || r.cpuMsPerFrame < b.cpuMsPerFrame) b.cpuMsPerFrame = r.cpuMsPerFrame;
                    if (rep == 0 || r.faultsPerFrame < b.faultsPerFrame) b.faultsPerFrame = r.faultsPerFrame;
                }
            }
            std::map<WayKind, double> eff, cpuEff;
            for (WayKind k : kinds) {
                const ManyResult r = best[k];
                if (threads == 1) single[k] = r;
                eff[k] = single[k].fps > 0 ? r.fps / (threads * single[k].fps) : 0;
                cpuEff[k] = r.cpuMsPerFrame > 0 ? single[k].cpuMsPerFrame / r.cpuMsPerFrame : 0;
                std::printf("%9d %7d %-16s %10.1f %10.3f", instances, threads, WayName(k), r.fps, eff[k]);
                if (k != WayKind::kAvcodec && eff[WayKind::kAvcodec] > 0)
                    std::printf(" %14.3f", eff[k] / eff[WayKind::kAvcodec]);
                else std::printf(" %14s", "");
                std::printf(" %10.3f %10.3f", r.cpuMsPerFrame, cpuEff[k]);
                if (k != WayKind::kAvcodec && cpuEff[WayKind::kAvcodec] > 0)
                    std::printf(" %14.3f", cpuEff[k] / cpuEff[WayKind::kAvcodec]);
                else std::printf(" %14s", "");
                std::printf(" %12.3f\n", r.faultsPerFrame);
                if (data != nullptr)
                    std::fprintf(data, "%d %d %s %.2f %.4f %.4f %.4f\n", instances, threads, WayName(k), r.fps, eff[k],
                                 r.cpuMsPerFrame, cpuEff[k]);
            }
        }
    }
    if (data != nullptr) std::fclose(data);
}

// ---- memory ----

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The memory child: a fresh process (the bench runs itself again with --memory-child) that loads one
// stream, makes `instances` decoders of one way and feeds each 50 packets; it prints the growth of its
// resident memory per instance.
int MemoryChild(const Options &o, const std::string &streamName, const std::string &wayName, int instances) {
    for (const StreamRecipe &recipe : Recipes()) {
        if (streamName != recipe.name) continue;
        Stream s;
        std::string error;
        if (!LoadStream(recipe, o.work, o.frames, s, error) || Initial() != 0) return 1;
        for (int k = 0; k <= int(WayKind::kBwdif); ++k) {
            if (wayName != WayName(WayKind(k))) continue;
            const double before = ResidentMb();
            std::vector<std::unique_ptr<Way>> ways;
            for (int i = 0; i < instances; ++i) {
                ways.push_back(MakeWay(WayKind(k), s, error));
                if (!ways.back()) return 1;
                for (size_t f = 0; f < 50 && f < s.accessUnits.size(); ++f) ways.back()->Feed(f);
            }
            std::printf("%.4f\n", (ResidentMb() - before) / instances);
            ways.clear();
            Cleanup();
            return 0;
        }
    }
    return 1;
}

double MemoryPerInstance(const Options &o, const Stream &s, WayKind kind, int instances) {
    const std::string cmd = "'/proc/" + std::to_string(getpid()) + "/exe' --work '" + o.work + "' --frames " +
                            std::to_string(o.frames) + " --memory-child " + s.recipe.name + " " + WayName(kind) + " " +
                            std::to_string(instances) + " 2>/dev/null";
    std::fflush(stdout);
    std::FILE *child = popen(cmd.c_str(), "r");
    if (child == nullptr) return -1;
    double mb = -1;
    if (std::fscanf(child, "%lf", &mb) != 1) mb = -1;
    return pclose(child) == 0 ? mb : -1;
}

void RunMemory(const Options &o, const std::vector<Stream> &streams) {
    constexpr int kInstances = 8;
    std::printf("\n== resident memory per instance (MB, %d instances after 50 packets each, in a fresh process)\n",
                kInstances);
    std::printf("%-7s %-18s %10s %18s\n", "stream", "way", "MB", "one frame's MB");
    std::FILE *data = OpenData(o, "memory.dat");
    for (const Stream &s : streams) {
        std::vector<WayKind> kinds = {WayKind::kKestrova, WayKind::kAvcodec};
        if (s.recipe.interlaced) kinds.push_back(WayKind::kYadif);
        const double frame = 1.5 * s.recipe.width * s.recipe.height / (1024.0 * 1024.0);
        for (WayKind k : kinds) {
            const double mb = MemoryPerInstance(o, s, k, kInstances);
            std::printf("%-7s %-18s %10.2f %18.2f\n", s.recipe.name, WayName(k), mb, frame);
            if (data != nullptr) std::fprintf(data, "%s %s %.3f\n", s.recipe.name, WayName(k), mb);
        }
    }
    if (data != nullptr) std::fclose(data);
}

// ---- allocations ----

void RunAllocations(const std::vector<Stream> &streams) {
    std::printf("\n== heap allocations per packet in steady state (one pass after one of warm-up), by who asked\n");
    std::printf("%-7s %-18s %10s %12s %12s %12s %10s\n", "stream", "way", "module", "H.264 lib", "audio lib", "FFmpeg",
                "other");
    for (const Stream &s : streams) {
        for (WayKind k : {WayKind::kKestrova, WayKind::kKestrovaAudio, WayKind::kAvcodec}) {
            std::string error;
            std::unique_ptr<Way> way = MakeWay(k, s, error);
            if (!way) continue;
            const size_t n = s.accessUnits.size();
            Pass(*way, n);
            StartCounting();
            Pass(*way, n);
            const AllocCounts c = StopCounting();
            const double p = double(n);
            std::printf("%-7s %-18s %10.3f %12.3f %12.3f %12.3f %10.3f\n", s.recipe.name, WayName(k),
                        c.Of(AllocOwner::kModule) / p, c.Of(AllocOwner::kH264Library) / p,
                        c.Of(AllocOwner::kAudioLibrary) / p, c.Of(AllocOwner::kFfmpeg) / p,
                        c.Of(AllocOwner::kOther) / p);
        }
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: decode_bench [--work DIR] [--data DIR] [--frames N] [--reps N] [--pass N] [--window SECONDS]\n"
                 "                    [--many-reps N]\n"
                 "                    [--many-stream 1080p|576i|1080i] [--only ways,threads,memory,allocs]\n"
                 "                    [--streams 1080p,576i,1080i] [--ways kestrova,libavcodec+yadif,...]\n");
    return 2;
}

bool ParseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--work") o.work = v;
        else if (a == "--data") o.data = v;
        else if (a == "--frames") o.frames = std::max(30, std::atoi(v));
        else if (a == "--reps") o.reps = std::max(1, std::atoi(v));
        else if (a == "--pass") o.pass = std::max(0, std::atoi(v));
        else if (a == "--window") o.window = std::max(0.2, std::atof(v));
        else if (a == "--many-reps") o.manyReps = std::max(1, std::atoi(v));
        else if (a == "--many-stream") o.manyStream = v;
        else if (a == "--only") o.sections = SplitList(v);
        else if (a == "--streams") o.streams = SplitList(v);
        else if (a == "--ways") o.ways = SplitList(v);
        else {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace decode_bench

int main(int argc, char **argv) {
    using namespace decode_bench;
    Options o;
    // --memory-child STREAM WAY INSTANCES comes last, from MemoryPerInstance.
    if (argc >= 5 && std::strcmp(argv[argc - 4], "--memory-child") == 0) {
        if (!ParseOptions(argc - 4, argv, o)) return Usage();
        return MemoryChild(o, argv[argc - 3], argv[argc - 2], std::atoi(argv[argc - 1]));
    }
    if (!ParseOptions(argc, argv, o)) return Usage();
    bench_context::Print("decode_bench");
    if (std::system(("mkdir -p '" + o.work + "'").c_str()) != 0) return 1;
    if (!o.data.empty() && std::system(("mkdir -p '" + o.data + "'").c_str()) != 0) return 1;

    std::vector<Stream> streams;
    for (const StreamRecipe &recipe : Recipes()) {
        if (!Listed(o.streams, recipe.name)) continue;
        Stream s;
        std::string error;
        if (!LoadStream(recipe, o.work, o.frames, s, error)) {
            std::fprintf(stderr, "decode_bench: %s\n", error.c_str());
            return 1;
        }
        streams.push_back(std::move(s));
    }

    const double c0 = ThreadCpuMs(), w0 = WallMs();
    if (Initial() != 0) {
        std::fprintf(stderr, "decode_bench: Initial failed (are the companion libraries beside libKestrova?)\n");
        return 1;
    }
    std::printf("Initial: %.1f ms CPU, %.1f ms wall\n", ThreadCpuMs() - c0, WallMs() - w0);

    if (Listed(o.sections, "ways")) {
        RunWays(o, streams);
        RunFirstPicture(streams);
    }
    std::fflush(stdout);
    if (Listed(o.sections, "threads")) RunThreads(o, streams);
    if (Listed(o.sections, "memory")) RunMemory(o, streams);
    if (Listed(o.sections, "allocs")) RunAllocations(streams);
    Cleanup();
    return 0;
}
