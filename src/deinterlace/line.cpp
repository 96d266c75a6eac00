// line.cpp -- one field line through the state's kernel table: the widest
// slot first, the row's last group apart, then the border columns.
#include <cstdint>

#include "deinterlace/deint_internal.h"

uint8_t DeintStillCounter(const DeintState *state, int32_t row, int32_t column) {
    return state->stillCount[static_cast<ptrdiff_t>(row) * state->stillStride + column / 2];
}

void DeintInterpolateLine(DeintState *state, uint8_t *rowEven, int32_t i, int32_t width, int32_t outYStride,
                          const uint8_t *fresh) {
    const ptrdiff_t stride = state->historyStride;
    const ptrdiff_t offset = static_cast<ptrdiff_t>(i) * stride;
    DeintRows rows{};
    for (int32_t n = 0; n < 4; ++n) rows.field[n] = state->history[n] + offset;
    rows.stride = stride;
    rows.still = state->stillCount + static_cast<ptrdiff_t>(i) * state->stillStride;
    rows.even = rowEven;
    rows.odd = rowEven + outYStride;
    if (fresh != nullptr) {
        rows.fresh = fresh;
        rows.keep = state->history[0] + offset + stride;
    }
    const uint8_t *above = rows.field[1];

    const int32_t groups = width & ~7;
    // With a width that is a multiple of 8 the last group's right neighbours lie outside the row.
    const bool rowEndsOnGroup = (width & 7) == 0;
    const int32_t open = rowEndsOnGroup ? groups - 8 : groups;
    const DeintDsp &dsp = state->dsp;
    int32_t x = 0;
    int32_t n = open & ~31;
    if (n > 0) dsp.span32(&rows, x, n);
    x += n;
    n = (open - x) & ~15;
    if (n > 0) dsp.span16(&rows, x, n);
    x += n;
    n = open - x;
    if (n > 0) dsp.span8(&rows, x, n);
    if (rowEndsOnGroup) dsp.edge8(&rows, groups - 8, 8);
    else DeintSpanTail(&rows, groups, width - groups);

    // The spans and the tail wrote the whole even row.
    uint8_t *odd = rows.odd;
    odd[0] = above[0];
    odd[1] = above[1];
    odd[width - 2] = above[width - 2];
    odd[width - 1] = above[width - 1];
}
