// cpu.cpp -- the SIMD level probe and the AVX2 and AVX-512 checks on x86; Advanced SIMD on aarch64.
#include "deinterlace/cpu.h"

#include "deinterlace/deint.h"

#if defined(__i386__) || defined(__x86_64__)
#  include <cpuid.h>
#  define KESTROVA_DEINT_X86 1
#endif

namespace {

#ifdef KESTROVA_DEINT_X86

constexpr uintptr_t kIdFlag = 1u << 21;
// Any fixed non-zero pattern serves: the probe only checks that exactly these bits come back inverted.
constexpr uint32_t kXmmProbeBits = 0x5A5AA5A5u;
constexpr int kXmm6HighWord = 268;

bool CanToggleIdFlag() {
    uintptr_t before = 0;
    uintptr_t after = 0;
    // pushf/popf at the native width; on x86-64 step over the red zone the compiler may be using.
    __asm__ volatile(
#  ifdef __x86_64__
        "lea -128(%%rsp), %%rsp\n\t"
#  endif
        "pushf\n\t"
        "pop %0\n\t"
        "mov %0, %1\n\t"
        "xor %2, %1\n\t"
        "push %1\n\t"
        "popf\n\t"
        "pushf\n\t"
        "pop %1\n\t"
        "push %0\n\t"
        "popf\n\t"
#  ifdef __x86_64__
        "lea 128(%%rsp), %%rsp\n\t"
#  endif
        : "=&r"(before), "=&r"(after)
        : "ir"(kIdFlag)
        : "cc", "memory");
    return ((before ^ after) & kIdFlag) != 0;
}

// Inverts bits of XMM6 through FXRSTOR and reads them back with FXSAVE; XMM6 ends as it began.
bool OsPreservesXmm() {
    alignas(16) unsigned char area[512] = {};
    uint32_t noted = 0;
    uint32_t seen = 0;
    __asm__ volatile(
        "fxsave (%2)\n\t"
        "movl %c4(%2), %0\n\t"
        "movl %0, %1\n\t"
        "xorl %3, %1\n\t"
        "movl %1, %c4(%2)\n\t"
        "fxrstor (%2)\n\t"
        "movl %0, %c4(%2)\n\t"
        "fxsave (%2)\n\t"
        "movl %c4(%2), %1\n\t"
        "movl %0, %c4(%2)\n\t"
        "fxrstor (%2)\n\t"
        : "=&r"(noted), "=&r"(seen)
        : "r"(area), "i"(kXmmProbeBits), "i"(kXmm6HighWord)
        : "memory");
    return seen == (noted ^ kXmmProbeBits);
}

#  ifndef __x86_64__
bool HasMmx() {
    if (!CanToggleIdFlag()) return false;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    if (a == 0) return false;
    __cpuid(1, a, b, c, d);
    return (d & bit_MMX) != 0;
}
#  endif

constexpr uint32_t kXcr0Ymm = 0x06;                                      // XMM and YMM state
constexpr uint32_t kXcr0Zmm = 0xE0;                                      // opmask, upper halves of ZMM0-15, ZMM16-31
constexpr unsigned kLeaf7Avx512 = (1u << 16) | (1u << 30) | (1u << 31);  // F, BW, VL

// CPUID leaf 7's EBX and the low word of XCR0, or false when AVX is not there or not enabled by the OS.
bool AvxLeaves(unsigned *leaf7b, uint32_t *xcr0) {
    unsigned maxLeaf, b, c, d;
    __cpuid(0, maxLeaf, b, c, d);
    if (maxLeaf < 7) return false;
    unsigned a;
    __cpuid(1, a, b, c, d);
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    uint32_t xcr0Low, xcr0High;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    (void)xcr0High;
    __cpuid_count(7, 0, a, b, c, d);
    *leaf7b = b;
    *xcr0 = xcr0Low;
    return true;
}

bool Avx2Usable(unsigned leaf7b, uint32_t xcr0) { return (xcr0 & kXcr0Ymm) == kXcr0Ymm && (leaf7b & bit_AVX2) != 0; }

bool Avx512Usable(unsigned leaf7b, uint32_t xcr0) {
    const uint32_t state = kXcr0Ymm | kXcr0Zmm;
    return (xcr0 & state) == state && (leaf7b & kLeaf7Avx512) == kLeaf7Avx512;
}

// The vendor from CPUID leaf 0's name and the family from leaf 1 (base family, plus the extended family
// when the base is 0xF), as the kernel choice tells processors apart.
void VendorAndFamily(DeintCpu *cpu) {
    unsigned maxLeaf, b, c, d;
    __cpuid(0, maxLeaf, b, c, d);
    // The name is EBX, EDX, ECX: "AuthenticAMD", "GenuineIntel".
    constexpr unsigned kAuth = 0x68747541u, kEnti = 0x69746E65u, kCamd = 0x444D4163u;
    constexpr unsigned kGenu = 0x756E6547u, kInel = 0x49656E69u, kNtel = 0x6C65746Eu;
    if (b == kAuth && d == kEnti && c == kCamd) cpu->vendor = DeintVendor::kAmd;
    else if (b == kGenu && d == kInel && c == kNtel) cpu->vendor = DeintVendor::kIntel;
    if (maxLeaf < 1) return;
    unsigned a;
    __cpuid(1, a, b, c, d);
    const int32_t base = static_cast<int32_t>((a >> 8) & 0xF);
    cpu->family = base == 0xF ? base + static_cast<int32_t>((a >> 20) & 0xFF) : base;
}

#endif

}  // namespace

extern "C" int32_t GetCpuSimdLevel(void) {
#ifdef KESTROVA_DEINT_X86
    if (!CanToggleIdFlag()) return 0;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    if (a == 0) return 0;
    __cpuid(1, a, b, c, d);
    if ((d & bit_MMX) == 0) return 0;
    if ((d & bit_CMOV) == 0) return 1;
    if ((d & bit_FXSAVE) == 0 || (d & bit_SSE) == 0) return 2;
    int32_t level = 3;
    if ((d & bit_SSE2) != 0) level = (c & bit_SSE3) != 0 ? 5 : 4;
    if (!OsPreservesXmm()) return 2;
    return level;
#else
    return 0;
#endif
}

DeintCpu DeintDetectCpu() {
    DeintCpu cpu{GetCpuSimdLevel(), false, false};
#ifdef KESTROVA_DEINT_X86
    unsigned leaf7b = 0;
    uint32_t xcr0 = 0;
    if (cpu.simdLevel > 0) VendorAndFamily(&cpu);
    if (cpu.simdLevel >= 4 && AvxLeaves(&leaf7b, &xcr0)) {
        cpu.avx2 = Avx2Usable(leaf7b, xcr0);
        cpu.avx512 = cpu.avx2 && Avx512Usable(leaf7b, xcr0);
    }
#elif defined(__aarch64__)
    cpu.neon = true;  // no probe: the architecture requires Advanced SIMD
#endif
    return cpu;
}

void DeintLeaveMmx(bool usedSimd) {
#if defined(__i386__)
    if (usedSimd || HasMmx()) __asm__ volatile("emms" ::: "memory");
#else
    (void)usedSimd;
#endif
}
