// bench_stats.h -- what the benchmarks measure with: the thread's CPU time and quantiles of a sample.
#ifndef KESTROVA_BENCH_STATS_H
#define KESTROVA_BENCH_STATS_H

#include <ctime>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_stats {

// CPU time of the calling thread, in ms: blind to the time it waits for a core.
inline double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The q-quantile of the values, linear between neighbours (q 0.5: the median).
inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const size_t lo = size_t(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

}  // namespace bench_stats

#endif
