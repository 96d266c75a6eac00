// deint_internal.h -- the state record and the helpers behind deint.h, for
// the module itself, its tests and its tools. Not part of the C interface.
#ifndef KESTROVA_DEINTERLACE_DEINT_INTERNAL_H
#define KESTROVA_DEINTERLACE_DEINT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "deinterlace/deint.h"
#include "deinterlace/kernel.h"

struct DeintState {
    uint8_t *history[4];    // luma field slots, newest first, carved out of historyBlock
    uint8_t *historyBlock;  // 16-byte lead-in, then the four slots
    uint8_t *firstFieldU;
    uint8_t *firstFieldV;
    uint8_t *stillCount;   // one counter per pixel pair: DeintStillCounter
    uint8_t *scratchRows;  // two luma rows that DeintTakeField's frame goes to
    int32_t width;
    int32_t frameHeight;
    int32_t fieldHeight;
    int32_t inYStride;
    int32_t inUVStride;
    int32_t outYStride;
    int32_t outUVStride;
    // Pitch of the history slots and the still counters: inYStride, or the
    // width rounded up to 16 when the input rows lie at least two widths
    // apart (fields handed out as every other row of a frame).
    int32_t historyStride;
    // Pitch of firstFieldU and firstFieldV, by the same rule on inUVStride.
    int32_t chromaStride;
    // Pitch of the still counters: DeintStillStride(historyStride).
    int32_t stillStride;
    DeintRegion regions[4];
    int32_t regionCount;
    DeintKernel kernel;
    DeintDsp dsp;
    // Whether a parity-2 call stores its field in the kernel's pass (DeintRows::fresh) rather than a row
    // ahead of it. Set with the kernel (DeintTuneForKernel); benchmarks may turn it to compare.
    bool storeInPass;
};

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
// The fastest kernel for the processor (on neither x86 nor aarch64 the scalar one).
DeintKernel DeintBestKernel(const DeintCpu &cpu);
// The kernel DeintCreate takes: the fastest, or in a benchmark build with KESTROVA_DEINT_KERNEL (CMake)
// that one where the processor runs it.
DeintKernel DeintChosenKernel(const DeintCpu &cpu);
bool DeintKernelRuns(DeintKernel kernel, const DeintCpu &cpu);
// Whether this build holds the kernel at all (tests name the ones that the processor cannot run).
bool DeintKernelBuilt(DeintKernel kernel);
void DeintDspInit(DeintDsp *dsp, DeintKernel kernel);
// The field step's choices that measured faster for the state's kernel (docs/performance.md).
void DeintTuneForKernel(DeintState *state);
const char *DeintKernelName(DeintKernel kernel);
// Returns false for an unknown name.
bool DeintKernelFromName(const char *name, DeintKernel *kernel);

// DeintCreate for a given processor description: lets tests play a lesser processor.
int32_t DeintCreateForCpu(const DeintCpu &cpu, DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride,
                          int32_t inUVStride, int32_t outYStride, int32_t outUVStride);
// Switches a state to another kernel, for tests and tools. 0, or -1 when this processor cannot run it.
int32_t DeintForceKernel(DeintState *state, DeintKernel kernel);

// The counter rows hold one byte per pixel pair, at half the history's pitch rounded up.
constexpr int32_t DeintStillStride(int32_t historyStride) { return historyStride / 2 + historyStride % 2; }
// The still counter of a pixel (the two of a pair share one): the view tests and tools have of them.
uint8_t DeintStillCounter(const DeintState *state, int32_t row, int32_t column);

// Writes rows 2i and 2i + 1 of the output luma (rowEven points at row 2i), 1 <= i <= fieldHeight - 2.
// With `fresh` (row i + 1 of the current field as handed in) the line also stores that row into the
// current field's slot; without it the slot holds the row already.
void DeintInterpolateLine(DeintState *state, uint8_t *rowEven, int32_t i, int32_t width, int32_t outYStride,
                          const uint8_t *fresh = nullptr);

// Zero-filled, 16-byte aligned; the byte before the block holds its distance (1..16) from the allocation.
uint8_t *DeintAlignedAlloc(size_t size);
void DeintAlignedFree(uint8_t *block);
// Copy and fill in whole groups of 8 bytes; the last length % 8 bytes are left as they were.
void DeintCopy8(uint8_t *dst, size_t length, const uint8_t *src);
void DeintFill8(uint8_t *dst, uint32_t pattern, size_t length);
// EMMS where MMX registers may be in use: on 32-bit x86 only (the MMX kernel and the SSE2 row tails),
// when the processor has MMX (known from the state's kernel when there is one).
void DeintLeaveMmx(const DeintState *state);

#endif
