// Counting the process's heap allocations by the library that asked for
// them: the benchmark replaces malloc and its kin and operator new, and
// while counting is on it files each call under the shared object that
// made it (found from the return address).
#ifndef KESTROVA_BENCH_DECODE_ALLOC_COUNT_H
#define KESTROVA_BENCH_DECODE_ALLOC_COUNT_H

#include <cstdint>

namespace decode_bench {

enum class AllocOwner { kModule, kH264Library, kAudioLibrary, kFfmpeg, kOther, kCount };

struct AllocCounts {
    int64_t calls[static_cast<int>(AllocOwner::kCount)] = {};
    int64_t Of(AllocOwner o) const { return calls[static_cast<int>(o)]; }
};

// Starts counting from zero (all threads).
void StartCounting();
// Stops counting and returns what was counted.
AllocCounts StopCounting();

}  // namespace decode_bench

#endif
