// deint_cpu.h -- which line kernel a new deinterlacer state takes, and how
// tests, benchmarks and tools pick another one.
//
// The processor is read once into a set of flags. DeintCreate fills a
// state's kernel table from the scalar reference up: each instruction set
// whose flag is in DeintCpuFlags() overrides the slots it has, so the state
// ends with the fastest kernel that the processor runs and this build holds.
// A mask narrows the flags for the whole process (DeintSetCpuFlagsMask): a
// benchmark or a tool that wants one kernel sets the mask to
// DeintKernelFlags(kernel) before DeintCreate.
#ifndef KESTROVA_DEINTERLACE_DEINT_CPU_H
#define KESTROVA_DEINTERLACE_DEINT_CPU_H

#include <cstdint>

#include "deinterlace/deint.h"

enum DeintCpuFlag : uint32_t {
    // x86: MMX with the SSE integer additions, and the OS saves the SSE state (GetCpuSimdLevel 3).
    kDeintCpuMmx = 1u << 0,
    kDeintCpuSse2 = 1u << 1,
    kDeintCpuAvx2 = 1u << 2,        // and the OS saves the YMM state
    kDeintCpuAvx512 = 1u << 3,      // F, BW and VL, and the OS saves the opmask and ZMM state
    kDeintCpuSlowAvx512 = 1u << 4,  // the AVX2 kernel measured faster than the AVX-512 one here
    // aarch64: Advanced SIMD.
    kDeintCpuNeon = 1u << 5,
};

// The kernels by name. An identity, not a rank: which one runs follows from the flags.
enum class DeintKernel : int32_t { Scalar = 0, Mmx = 1, Sse2 = 2, Avx2 = 3, Avx512 = 4, Neon = 5 };
inline constexpr int32_t kDeintKernelCount = 6;

// The processor's flags, read on the first call, with the mask applied.
uint32_t DeintCpuFlags();
// Every later DeintCreate sees only the flags in `mask` (~0u, the start: all). For tests and benchmarks.
void DeintSetCpuFlagsMask(uint32_t mask);

// The flags whose kernels a state takes up to this one: as the mask, DeintCreate takes this kernel
// where the processor runs it.
uint32_t DeintKernelFlags(DeintKernel kernel);
// Whether this build holds the kernel (the MMX one is built for 32-bit x86 only, NEON for aarch64).
bool DeintKernelBuilt(DeintKernel kernel);
// The kernel a state takes under these flags.
DeintKernel DeintKernelFor(uint32_t flags);
// Whether this build holds the kernel and this processor runs it, whatever the mask.
bool DeintKernelRuns(DeintKernel kernel);
// The kernel of a state (not null) that DeintCreate made.
DeintKernel DeintStateKernel(const DeintState *state);

const char *DeintKernelName(DeintKernel kernel);
// Returns false for an unknown name.
bool DeintKernelFromName(const char *name, DeintKernel *kernel);

// Sets the mask for its lifetime and puts back the one before.
class DeintScopedCpuMask {
public:
    explicit DeintScopedCpuMask(uint32_t mask);
    ~DeintScopedCpuMask();
    DeintScopedCpuMask(const DeintScopedCpuMask &) = delete;
    DeintScopedCpuMask &operator=(const DeintScopedCpuMask &) = delete;

private:
    uint32_t before_;
};

#endif
