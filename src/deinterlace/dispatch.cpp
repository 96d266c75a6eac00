// dispatch.cpp -- the processor's flags, the mask over them, and the kernel
// table filled from them (dav1d's manner: each instruction set's init
// overrides the slots it has).
#include "deinterlace/dispatch.h"

#include <atomic>
#include <cstring>

#include "deinterlace/deint_internal.h"

namespace {

constexpr int32_t kRequiredSimdLevel = 3;

#if defined(__i386__) || defined(__x86_64__)
constexpr bool kX86 = true;
#else
constexpr bool kX86 = false;
#endif
#ifdef KESTROVA_DEINT_MMX
constexpr bool kMmxBuilt = true;
#else
constexpr bool kMmxBuilt = false;
#endif
#if defined(__aarch64__)
constexpr bool kNeonBuilt = true;
#else
constexpr bool kNeonBuilt = false;
#endif

struct KernelInfo {
    const char *name;
    uint32_t flags;  // DeintKernelFlags
    bool built;
};

// Indexed by DeintKernel.
constexpr KernelInfo kKernels[kDeintKernelCount] = {
    {"scalar", 0, true},
    {"mmx", kDeintCpuMmx, kMmxBuilt},
    {"sse2", kDeintCpuMmx | kDeintCpuSse2, kX86},
    {"avx2", kDeintCpuMmx | kDeintCpuSse2 | kDeintCpuAvx2, kX86},
    {"avx512", kDeintCpuMmx | kDeintCpuSse2 | kDeintCpuAvx2 | kDeintCpuAvx512, kX86},
    {"neon", kDeintCpuNeon, kNeonBuilt},
};

constexpr bool SameName(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The mask a process starts with: all flags, or in a benchmark build configured with
// KESTROVA_DEINT_KERNEL (CMake) that kernel's, when this build holds it.
constexpr uint32_t StartMask() {
#ifdef KESTROVA_DEINT_KERNEL
    for (const KernelInfo &k : kKernels)
        if (k.built && SameName(k.name, KESTROVA_DEINT_KERNEL)) return k.flags;
#endif
    return ~0u;
}

// Constant-initialised: no work before main.
std::atomic<uint32_t> g_mask{StartMask()};

// The processor, read once.
const DeintCpu &Processor() {
    static const DeintCpu cpu = DeintDetectCpu();
    return cpu;
}

uint32_t DetectedFlags() {
    static const uint32_t flags = DeintCpuFlagsOf(Processor());
    return flags;
}

bool Known(DeintKernel kernel) {
    const auto k = static_cast<int32_t>(kernel);
    return k >= 0 && k < kDeintKernelCount;
}

#if defined(__i386__) || defined(__x86_64__)
// Where the AVX2 kernel beats the AVX-512 one on the module's path, measured in paired runs
// (docs/deinterlacer.md, "Kernel choice"): AMD family 1Ah (Zen 5). Elsewhere the wider kernel stays.
bool Avx2BeatsAvx512(const DeintCpu &cpu) { return cpu.vendor == DeintVendor::kAmd && cpu.family == 0x1A; }

DeintKernel InitX86(DeintDsp *dsp, uint32_t flags) {
    if ((flags & kDeintCpuMmx) == 0) return DeintKernel::Scalar;
    DeintKernel kernel = DeintKernel::Scalar;
#  ifdef KESTROVA_DEINT_MMX
    DeintDspInitMmx(dsp);
    kernel = DeintKernel::Mmx;
#  endif
    if ((flags & kDeintCpuSse2) == 0) return kernel;
    DeintDspInitSse2(dsp);
    if ((flags & kDeintCpuAvx2) == 0) return DeintKernel::Sse2;
    DeintDspInitAvx2(dsp);
    if ((flags & kDeintCpuAvx512) == 0 || (flags & kDeintCpuSlowAvx512) != 0) return DeintKernel::Avx2;
    DeintDspInitAvx512(dsp);
    return DeintKernel::Avx512;
}
#endif

}  // namespace

uint32_t DeintCpuFlagsOf(const DeintCpu &cpu) {
    uint32_t flags = 0;
#if defined(__i386__) || defined(__x86_64__)
    if (cpu.simdLevel >= kRequiredSimdLevel) flags |= kDeintCpuMmx;
    if (cpu.simdLevel >= 4) {
        flags |= kDeintCpuSse2;
        if (cpu.avx2) flags |= kDeintCpuAvx2;
        if (cpu.avx512) flags |= kDeintCpuAvx512;
    }
    if (Avx2BeatsAvx512(cpu)) flags |= kDeintCpuSlowAvx512;
#elif defined(__aarch64__)
    if (cpu.neon) flags |= kDeintCpuNeon;
#else
    (void)cpu;
#endif
    return flags;
}

int32_t DeintCpuSimdLevel() { return Processor().simdLevel; }

uint32_t DeintCpuFlags() { return DetectedFlags() & g_mask.load(std::memory_order_relaxed); }

void DeintSetCpuFlagsMask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }

DeintScopedCpuMask::DeintScopedCpuMask(uint32_t mask) : before_(g_mask.exchange(mask, std::memory_order_relaxed)) {}

DeintScopedCpuMask::~DeintScopedCpuMask() { g_mask.store(before_, std::memory_order_relaxed); }

DeintKernel DeintDspInit(DeintDsp *dsp, uint32_t flags) {
    DeintDspInitScalar(dsp);
#if defined(__i386__) || defined(__x86_64__)
    return InitX86(dsp, flags);
#elif defined(__aarch64__)
    if ((flags & kDeintCpuNeon) == 0) return DeintKernel::Scalar;
    DeintDspInitNeon(dsp);
    return DeintKernel::Neon;
#else
    (void)flags;
    return DeintKernel::Scalar;
#endif
}

DeintKernel DeintKernelFor(uint32_t flags) {
    DeintDsp dsp{};
    return DeintDspInit(&dsp, flags);
}

uint32_t DeintKernelFlags(DeintKernel kernel) {
    return Known(kernel) ? kKernels[static_cast<int32_t>(kernel)].flags : 0;
}

bool DeintKernelBuilt(DeintKernel kernel) { return Known(kernel) && kKernels[static_cast<int32_t>(kernel)].built; }

bool DeintKernelRuns(DeintKernel kernel) {
    return DeintKernelBuilt(kernel) && DeintKernelFor(DeintKernelFlags(kernel) & DetectedFlags()) == kernel;
}

DeintKernel DeintStateKernel(const DeintState *state) { return state->kernel; }

bool DeintStoresInPass(DeintKernel kernel) {
    // The SIMD kernels gain from it; the scalar and MMX ones, unmeasured, keep the copy a row ahead.
    return kernel == DeintKernel::Sse2 || kernel == DeintKernel::Avx2 || kernel == DeintKernel::Avx512;
}

const char *DeintKernelName(DeintKernel kernel) {
    return Known(kernel) ? kKernels[static_cast<int32_t>(kernel)].name : "unknown";
}

bool DeintKernelFromName(const char *name, DeintKernel *kernel) {
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        if (std::strcmp(name, kKernels[k].name) == 0) {
            *kernel = static_cast<DeintKernel>(k);
            return true;
        }
    }
    return false;
}
