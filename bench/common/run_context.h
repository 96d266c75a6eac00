// run_context.h -- what a benchmark run ran on, printed at its top: the
// processor's model, the deinterlacer kernel chosen, and the memcpy
// bandwidth of this run (the floor the deinterlacer's traffic is measured
// against), so that figures from different runs can be told apart.
#ifndef KESTROVA_BENCH_RUN_CONTEXT_H
#define KESTROVA_BENCH_RUN_CONTEXT_H

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "deinterlace/deint_cpu.h"

namespace bench_context {

inline std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

// GB/s of memcpy between two 64 MB blocks (past every cache), the best of five copies.
inline double MemcpyGBps() {
    constexpr size_t kBytes = size_t(64) << 20;
    std::vector<unsigned char> from(kBytes, 1), to(kBytes, 0);
    double best = 0;
    for (int k = 0; k < 5; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), kBytes);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s > 0 && double(kBytes) / s / 1e9 > best) best = double(kBytes) / s / 1e9;
        from[size_t(k)] = to[kBytes - 1 - size_t(k)];  // the copies depend on each other: none is dropped
    }
    return best;
}

inline void Print(const char *program) {
    const DeintKernel kernel = DeintKernelFor(DeintCpuFlags());
    std::printf("%s: processor %s; deinterlacer kernel %s; memcpy %.1f GB/s (64 MB blocks, best of 5)\n", program,
                CpuModel().c_str(), DeintKernelName(kernel), MemcpyGBps());
    std::fflush(stdout);
}

}  // namespace bench_context

#endif
