#include "Memory.h"

#include <cstdlib>

#if defined(KESTROVA_ALLOCATION_SEAM)
#  include <atomic>

#  include "kestrova/kestrova.h"
#endif

namespace kestrova {

#if defined(KESTROVA_ALLOCATION_SEAM)
// Test build only: counts allocations, remembers their sizes and fails the
// chosen ones. A normal build compiles none of this.
namespace {
constexpr int64_t kRememberedSizes = 4096;
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_failNth{0};
std::atomic<uint64_t> g_failAbove{0};
uint64_t g_sizes[kRememberedSizes];

// Counts the attempt; true when it is to fail.
bool SeamFails(std::size_t size) noexcept {
    const int64_t n = ++g_count;
    if (n <= kRememberedSizes) g_sizes[n - 1] = size;
    const uint64_t above = g_failAbove.load();
    return n == g_failNth.load() || (above != 0 && size > above);
}
}  // namespace
#endif

void *AllocateBytes(std::size_t size) noexcept {
#if defined(KESTROVA_ALLOCATION_SEAM)
    if (SeamFails(size)) return nullptr;
#endif
    return std::malloc(size != 0 ? size : 1);
}

void *AllocateZeroedBytes(std::size_t size) noexcept {
#if defined(KESTROVA_ALLOCATION_SEAM)
    if (SeamFails(size)) return nullptr;
#endif
    return std::calloc(size != 0 ? size : 1, 1);
}

void FreeBytes(void *pointer) noexcept { std::free(pointer); }

}  // namespace kestrova

#if defined(KESTROVA_ALLOCATION_SEAM)
extern "C" {
// Counting restarts at 0 and no allocation fails.
KESTROVA_API void KestrovaSeamReset(void) {
    kestrova::g_count = 0;
    kestrova::g_failNth = 0;
    kestrova::g_failAbove = 0;
}
// The n-th allocation after the last reset fails (1-based; 0: none).
KESTROVA_API void KestrovaSeamFailNth(int64_t n) { kestrova::g_failNth = n; }
// Every allocation of more than bytes fails (0: none).
KESTROVA_API void KestrovaSeamFailAbove(uint64_t bytes) { kestrova::g_failAbove = bytes; }
// Allocations attempted since the last reset.
KESTROVA_API int64_t KestrovaSeamCount(void) { return kestrova::g_count.load(); }
// Size of the k-th attempt since the last reset (1-based), 0 when unknown.
KESTROVA_API uint64_t KestrovaSeamSize(int64_t k) {
    return (k >= 1 && k <= kestrova::kRememberedSizes && k <= kestrova::g_count.load()) ? kestrova::g_sizes[k - 1] : 0;
}
}
#endif
