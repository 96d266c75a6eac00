// kernel.h -- the line kernel's signature and its dispatch table.
//
// A span function builds the two output rows of one field line over n
// columns starting at x (x and n multiples of 8): the even row is line i of
// the parity-1 field, the odd row gets the temporal or spatial value of
// every pixel, and each pixel's still counter is updated. It reads columns
// x - 1 .. x + n of line i of the parity-1 field and of the line below, so
// the caller keeps x + n inside the storage. The border columns are the
// caller's work (DeintInterpolateLine).
#ifndef KESTROVA_DEINTERLACE_KERNEL_H
#define KESTROVA_DEINTERLACE_KERNEL_H

#include <cstddef>
#include <cstdint>

// Line i of the four history fields (row i + 1 is `stride` bytes on), its counters and the odd output row.
struct DeintRows {
    const uint8_t *field[4];  // F0 current parity 2, F1 parity 1, F2 and F3 one frame earlier
    ptrdiff_t stride;
    uint8_t *still;  // row i of the still counters, one per pixel pair: column x's at x / 2
    uint8_t *even;   // output row 2i
    uint8_t *odd;    // output row 2i + 1
    // Row i + 1 of the current field as the caller hands it in, and where field 0 keeps it
    // (field[0] + stride): a span reads its columns from `fresh` and stores them to `keep`.
    // Null: row i + 1 of field 0 is in place already.
    const uint8_t *fresh;
    uint8_t *keep;
};

using DeintSpanFn = void (*)(const DeintRows *rows, int32_t x, int32_t n);

// Filled from the reference up, each instruction set overriding the slots it has (DeintDspInit, dispatch.h).
struct DeintDsp {
    DeintSpanFn span32;  // n a multiple of 32
    DeintSpanFn span16;  // n a multiple of 16
    DeintSpanFn span8;   // n a multiple of 8
    // One group of 8 that ends the row exactly: column x + 8 is never read,
    // the sample right of the last column is taken as the last column itself.
    DeintSpanFn edge8;
};

// The slots by name, with the multiple their length n must be: for tests and benchmarks that call each on its own.
struct DeintSlot {
    const char *name;
    DeintSpanFn DeintDsp::*fn;
    int32_t step;  // n is a multiple of step
    bool edge;     // n is exactly step, and the group ends the row
};
inline constexpr DeintSlot kDeintSlots[] = {
    {"span32", &DeintDsp::span32, 32, false},
    {"span16", &DeintDsp::span16, 16, false},
    {"span8", &DeintDsp::span8, 8, false},
    {"edge8", &DeintDsp::edge8, 8, true},
};

// The MMX kernel serves 32-bit x86 only: every x86-64 processor has SSE2.
#if defined(__i386__)
#  define KESTROVA_DEINT_MMX 1
#endif

void DeintDspInitScalar(DeintDsp *dsp);
// Columns x .. x + n - 1 that end the row, any n of at least 1, by the reference's rules: samples right
// of the row are its last column, and a lone last column is a pair of itself. Reads columns x - 1 ..
// x + n - 1 only. The edge8 slot of the scalar table.
void DeintSpanTail(const DeintRows *rows, int32_t x, int32_t n);
#if defined(__i386__) || defined(__x86_64__)
#  ifdef KESTROVA_DEINT_MMX
void DeintDspInitMmx(DeintDsp *dsp);
#  endif
void DeintDspInitSse2(DeintDsp *dsp);
void DeintDspInitAvx2(DeintDsp *dsp);
void DeintDspInitAvx512(DeintDsp *dsp);
#endif
#if defined(__aarch64__)
void DeintDspInitNeon(DeintDsp *dsp);
#endif

#endif
