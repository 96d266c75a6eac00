// The replaced allocation functions. They forward to glibc's own
// (__libc_malloc and kin), so they work before main and inside dlsym.
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <new>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace decode_bench {

namespace {

// Note reads this on every replaced call, so while counting is off a call costs one relaxed load
// more.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_calls[static_cast<int>(AllocOwner::kCount)];
// Set while this thread is inside OwnerOf. Without it, an allocation made by dladdr would come
// back through malloc into Note and recurse.
thread_local bool t_inside = false;

// Files an address by the file name of the loaded object that holds it, directory cut off:
// "/usr/lib/libavutil.so" becomes "libavutil.so", matches "libav" and counts as kFfmpeg. An
// address in no known object, or in one with another prefix such as the program itself, is kOther.
AllocOwner OwnerOf(const void *caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return AllocOwner::kOther;
    const char *name = std::strrchr(info.dli_fname, '/');
    name = name != nullptr ? name + 1 : info.dli_fname;
    if (std::strncmp(name, "libKestrova", 11) == 0) return AllocOwner::kModule;
    if (std::strncmp(name, "libLumacorde", 12) == 0) return AllocOwner::kH264Library;
    if (std::strncmp(name, "libTonivale", 11) == 0) return AllocOwner::kAudioLibrary;
    if (std::strncmp(name, "libav", 5) == 0 || std::strncmp(name, "libsw", 5) == 0) return AllocOwner::kFfmpeg;
    return AllocOwner::kOther;
}

inline void Note(const void *caller) {
    if (!g_counting.load(std::memory_order_relaxed) || t_inside) return;
    t_inside = true;  // dladdr may allocate
    g_calls[static_cast<int>(OwnerOf(caller))].fetch_add(1, std::memory_order_relaxed);
    t_inside = false;
}

}  // namespace

// The counters are cleared before the flag goes up, so no call counted in the new run is wiped.
void StartCounting() {
    for (auto &c : g_calls) c.store(0);
    g_counting.store(true);
}

AllocCounts StopCounting() {
    g_counting.store(false);
    AllocCounts counts;
    for (int k = 0; k < static_cast<int>(AllocOwner::kCount); ++k) counts.calls[k] = g_calls[k].load();
    return counts;
}

}  // namespace decode_bench

using decode_bench::Note;

extern "C" {

// The return address must be taken here, in the exported function: it then lies in the code that
// called malloc.
void *malloc(size_t n) {
    Note(__builtin_return_address(0));
    return __libc_malloc(n);
}

void *calloc(size_t count, size_t n) {
    Note(__builtin_return_address(0));
    return __libc_calloc(count, n);
}

void *realloc(void *p, size_t n) {
    Note(__builtin_return_address(0));
    return __libc_realloc(p, n);
}

// Not counted, but replaced so that blocks from __libc_malloc and its kin go back to the same
// heap.
void free(void *p) { __libc_free(p); }

void *memalign(size_t alignment, size_t n) {
    Note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
    Note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
    Note(__builtin_return_address(0));
    // A power of two shares no bit with itself less one: 64 & 63 is 0 and passes, 24 & 23 is 16
    // and fails. Zero is caught by the size test.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

// operator new is filed under its caller, not under the C++ library.
namespace {
// Calls __libc_malloc directly, since going through malloc would count the request twice. Zero
// bytes become one, because operator new must return a non-null pointer.
void *NewBytes(size_t n, const void *caller) {
    Note(caller);
    void *p = __libc_malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *NewBytesNoThrow(size_t n, const void *caller) noexcept {
    Note(caller);
    return __libc_malloc(n != 0 ? n : 1);
}
}  // namespace

void *operator new(size_t n) { return NewBytes(n, __builtin_return_address(0)); }
void *operator new[](size_t n) { return NewBytes(n, __builtin_return_address(0)); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return NewBytesNoThrow(n, __builtin_return_address(0));
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return NewBytesNoThrow(n, __builtin_return_address(0));
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
