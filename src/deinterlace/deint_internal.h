// deint_internal.h -- the state record and the helpers behind deint.h, for
// the module itself and the tests of its internals. Not part of the
// library's interface (include/deinterlace/).
#ifndef KESTROVA_DEINTERLACE_DEINT_INTERNAL_H
#define KESTROVA_DEINTERLACE_DEINT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "deinterlace/deint.h"
#include "deinterlace/deint_cpu.h"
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
    // ahead of it. Set with the kernel (DeintStoresInPass); benchmarks may turn it to compare.
    bool storeInPass;
    // The current pair's chroma is in the output planes (DeintProcessFirst), not in firstFieldU/V.
    bool chromaInOutput;
};

// DeintCreate for a given SIMD level (GetCpuSimdLevel) and processor flags (DeintCpuFlags): lets tests
// play a lesser processor.
int32_t DeintCreateFor(int32_t simdLevel, uint32_t cpuFlags, DeintState **out, int32_t width, int32_t fieldHeight,
                       int32_t inYStride, int32_t inUVStride, int32_t outYStride, int32_t outUVStride);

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

#endif
