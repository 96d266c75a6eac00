// cpu.h -- what the processor offers, read with CPUID on x86.
#ifndef KESTROVA_DEINTERLACE_CPU_H
#define KESTROVA_DEINTERLACE_CPU_H

#include <cstdint>

enum class DeintVendor : int32_t { kOther = 0, kAmd = 1, kIntel = 2 };

// What the processor offers, as the kernel choice needs it.
struct DeintCpu {
    int32_t simdLevel;                         // GetCpuSimdLevel
    bool avx2;                                 // AVX2 instructions, and the OS saves the YMM state
    bool avx512;                               // AVX-512 F, BW and VL, and the OS saves the opmask and ZMM state
    bool neon = false;                         // Advanced SIMD: part of every aarch64 processor
    DeintVendor vendor = DeintVendor::kOther;  // from CPUID leaf 0 (x86 only)
    int32_t family = 0;                        // CPUID leaf 1's family, the extended family added (x86 only)
};

DeintCpu DeintDetectCpu();

// EMMS on 32-bit x86 when the processor has MMX (`usedSimd`: a SIMD kernel ran, so it has): after the
// MMX kernel and the SSE2 kernel's 8-byte slots, which work in MMX registers there.
void DeintLeaveMmx(bool usedSimd);

#endif
