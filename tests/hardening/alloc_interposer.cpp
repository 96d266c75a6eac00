// The program's own malloc family and operator new (see alloc_interposer.h).
// The real functions are found with dlsym(RTLD_NEXT); the allocations dlsym
// itself makes before that come from a small static arena that free ignores.
#include "alloc_interposer.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace kestrova::test::interposer {
namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using MemalignFn = int (*)(void **, size_t, size_t);
using AlignedAllocFn = void *(*)(size_t, size_t);

MallocFn realMalloc = nullptr;
CallocFn realCalloc = nullptr;
ReallocFn realRealloc = nullptr;
FreeFn realFree = nullptr;
MemalignFn realPosixMemalign = nullptr;
AlignedAllocFn realAlignedAlloc = nullptr;
AlignedAllocFn realMemalign = nullptr;

alignas(64) unsigned char arena[64 * 1024];
std::atomic<size_t> arenaUsed{0};
thread_local bool resolving = false;

bool InArena(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= arena && b < arena + sizeof arena;
}

void *ArenaAlloc(size_t n) {
    const size_t rounded = (n + 63) & ~size_t{63};
    const size_t at = arenaUsed.fetch_add(rounded);
    if (at + rounded > sizeof arena) return nullptr;
    return arena + at;
}

void Resolve() {
    if (realFree != nullptr || resolving) return;
    resolving = true;
    realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    realPosixMemalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
    realAlignedAlloc = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    realMemalign = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "memalign"));
    realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

struct Range {
    uintptr_t from = 0, to = 0;
};
Range ranges[kLibraries][8];
int rangeCount[kLibraries];

std::atomic<bool> armed{false};
std::atomic<uint64_t> count{0};
uint64_t failAt = 0;
bool failOnward = false;  // every allocation from failAt on fails
// What the armed stretch noted, in memory shared with the processes forked
// after MapLibraries, so that a child's counting run tells the parent.
struct Notes {
    uint64_t total;
    uint8_t library[kMaxNoted];
    uint32_t size[kMaxNoted];
};
Notes *notes = nullptr;

Library Classify(uintptr_t address) {
    for (int lib = 0; lib < kOther; ++lib)
        for (int i = 0; i < rangeCount[lib]; ++i)
            if (address >= ranges[lib][i].from && address < ranges[lib][i].to) return static_cast<Library>(lib);
    return kOther;
}

// The caller of the outermost av_malloc-family function on this thread,
// the library that asked libavutil for the memory.
thread_local const void *outerCaller = nullptr;

// A place for a debugger to stop at the failing allocation.
[[gnu::noinline]] void FailingHere() { asm volatile(""); }

// true: this allocation is to fail.
bool Count(const void *caller, size_t size) {
    if (!armed.load(std::memory_order_relaxed)) return false;
    if (outerCaller != nullptr) caller = outerCaller;
    const uint64_t n = count.fetch_add(1) + 1;
    // Only a counting stretch notes: a failing one would overwrite the
    // shared notes with its own course after the failure.
    if (notes != nullptr && failAt == 0 && n <= kMaxNoted) {
        notes->library[n - 1] = Classify(reinterpret_cast<uintptr_t>(caller));
        notes->size[n - 1] = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
    }
    if (n != failAt && !(failOnward && failAt != 0 && n > failAt)) return false;
    FailingHere();
    return true;
}

int NoteLibrary(dl_phdr_info *info, size_t, void *) {
    static const struct {
        const char *name;
        Library library;
    } names[] = {{"libKestrova", kModule}, {"libLumacorde", kLumacorde}, {"libTonivale", kTonivale},
                 {"libbrantel", kBrantel}, {"libavcodec", kAvcodec},     {"libavutil", kAvutil},
                 {"libswscale", kSwscale}};
    if (info->dlpi_name == nullptr) return 0;
    for (const auto &n : names) {
        if (std::strstr(info->dlpi_name, n.name) == nullptr) continue;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || rangeCount[n.library] >= 8) continue;
            Range &r = ranges[n.library][rangeCount[n.library]++];
            r.from = info->dlpi_addr + ph.p_vaddr;
            r.to = r.from + ph.p_memsz;
        }
    }
    return 0;
}

// The caller of operator new, not libstdc++, is the one to note.
void *NewFrom(const void *caller, size_t size, bool nothrow) {
    Resolve();
    void *p = Count(caller, size) ? nullptr : realMalloc(size != 0 ? size : 1);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace

const char *LibraryName(Library library) {
    static const char *const names[] = {"module",  "Lumacorde", "Tonivale", "brantel",
                                        "avcodec", "avutil",    "swscale",  "other"};
    return library < kLibraries ? names[library] : "?";
}

void MapLibraries() {
    for (int &n : rangeCount) n = 0;
    dl_iterate_phdr(NoteLibrary, nullptr);
    if (notes == nullptr) {
        void *p = mmap(nullptr, sizeof(Notes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) notes = static_cast<Notes *>(p);
    }
}

void Arm(uint64_t n, bool onward) {
    Resolve();
    failAt = n;
    failOnward = onward;
    count = 0;
    armed = true;
}

uint64_t Disarm() {
    armed = false;
    if (notes != nullptr) notes->total = count.load();
    return count.load();
}

uint64_t NotedTotal() { return notes != nullptr ? notes->total : 0; }
Library LibraryOf(uint64_t n) {
    return notes != nullptr && n >= 1 && n <= kMaxNoted ? static_cast<Library>(notes->library[n - 1]) : kOther;
}
size_t SizeOf(uint64_t n) { return notes != nullptr && n >= 1 && n <= kMaxNoted ? notes->size[n - 1] : 0; }

}  // namespace kestrova::test::interposer

using namespace kestrova::test::interposer;  // NOLINT: the definitions below are global by nature

#define KESTROVA_FAIL_HERE(size) Count(__builtin_return_address(0), size)
// Some of these are declared hidden by the C library's headers; the
// definitions here must be seen by every library of the process.
#define KESTROVA_EXPORT          __attribute__((visibility("default")))

extern "C" {

KESTROVA_EXPORT void *malloc(size_t size) {
    Resolve();
    if (realMalloc == nullptr) return ArenaAlloc(size);
    if (KESTROVA_FAIL_HERE(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realMalloc(size);
}

KESTROVA_EXPORT void *calloc(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    Resolve();
    if (realCalloc == nullptr) return ArenaAlloc(n * size);  // the arena is zero
    if (KESTROVA_FAIL_HERE(n * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realCalloc(n, size);
}

KESTROVA_EXPORT void *realloc(void *p, size_t size) {
    Resolve();
    if (p != nullptr && InArena(p)) {
        void *q = malloc(size);
        const size_t held = static_cast<size_t>(arena + sizeof arena - static_cast<unsigned char *>(p));
        if (q != nullptr) std::memcpy(q, p, size < held ? size : held);
        return q;
    }
    if (KESTROVA_FAIL_HERE(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realRealloc(p, size);
}

KESTROVA_EXPORT void free(void *p) {
    if (p == nullptr || InArena(p)) return;
    Resolve();
    realFree(p);
}

KESTROVA_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
    Resolve();
    if (KESTROVA_FAIL_HERE(size)) return ENOMEM;
    return realPosixMemalign(out, alignment, size);
}

KESTROVA_EXPORT void *aligned_alloc(size_t alignment, size_t size) {
    Resolve();
    if (KESTROVA_FAIL_HERE(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realAlignedAlloc(alignment, size);
}

KESTROVA_EXPORT void *memalign(size_t alignment, size_t size) {
    Resolve();
    if (KESTROVA_FAIL_HERE(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realMemalign(alignment, size);
}

}  // extern "C"

// libavutil is loaded by the module's companions, outside the global
// scope that RTLD_NEXT searches: its functions are taken from it by name.
static void *AvutilSymbol(const char *name) {
    static void *const library = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_NOLOAD);
    return library != nullptr ? dlsym(library, name) : nullptr;
}

// libavutil's allocation functions, called from another library, note
// their caller and go on to libavutil's own. (libavutil's calls among its
// own functions do not come here.)
#define KESTROVA_WRAP(ret, name, params, args)                               \
  extern "C" KESTROVA_EXPORT ret name params {                               \
    static auto real = reinterpret_cast<ret(*) params>(AvutilSymbol(#name)); \
    const bool outer = outerCaller == nullptr;                               \
    if (outer) outerCaller = __builtin_return_address(0);                    \
    ret r = real args;                                                       \
    if (outer) outerCaller = nullptr;                                        \
    return r;                                                                \
  }
KESTROVA_WRAP(void *, av_malloc, (size_t n), (n))
KESTROVA_WRAP(void *, av_mallocz, (size_t n), (n))
KESTROVA_WRAP(void *, av_calloc, (size_t k, size_t n), (k, n))
KESTROVA_WRAP(void *, av_malloc_array, (size_t k, size_t n), (k, n))
KESTROVA_WRAP(void *, av_realloc, (void *p, size_t n), (p, n))
KESTROVA_WRAP(void *, av_realloc_f, (void *p, size_t k, size_t n), (p, k, n))
KESTROVA_WRAP(void *, av_realloc_array, (void *p, size_t k, size_t n), (p, k, n))
KESTROVA_WRAP(int, av_reallocp, (void *p, size_t n), (p, n))
KESTROVA_WRAP(int, av_reallocp_array, (void *p, size_t k, size_t n), (p, k, n))
KESTROVA_WRAP(void *, av_fast_realloc, (void *p, unsigned *size, size_t n), (p, size, n))
KESTROVA_WRAP(void *, av_memdup, (const void *p, size_t n), (p, n))
KESTROVA_WRAP(char *, av_strdup, (const char *p), (p))
#undef KESTROVA_WRAP

// av_fast_malloc and av_fast_mallocz return nothing.
extern "C" KESTROVA_EXPORT void av_fast_malloc(void *p, unsigned *size, size_t n) {
    static auto real = reinterpret_cast<void (*)(void *, unsigned *, size_t)>(AvutilSymbol("av_fast_malloc"));
    const bool outer = outerCaller == nullptr;
    if (outer) outerCaller = __builtin_return_address(0);
    real(p, size, n);
    if (outer) outerCaller = nullptr;
}
extern "C" KESTROVA_EXPORT void av_fast_mallocz(void *p, unsigned *size, size_t n) {
    static auto real = reinterpret_cast<void (*)(void *, unsigned *, size_t)>(AvutilSymbol("av_fast_mallocz"));
    const bool outer = outerCaller == nullptr;
    if (outer) outerCaller = __builtin_return_address(0);
    real(p, size, n);
    if (outer) outerCaller = nullptr;
}

void *operator new(size_t size) { return NewFrom(__builtin_return_address(0), size, false); }
void *operator new[](size_t size) { return NewFrom(__builtin_return_address(0), size, false); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return NewFrom(__builtin_return_address(0), size, true);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return NewFrom(__builtin_return_address(0), size, true);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
