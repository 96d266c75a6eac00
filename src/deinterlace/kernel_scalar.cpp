// kernel_scalar.cpp -- the reference line kernel, one pixel pair at a time.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "deinterlace/kernel.h"

namespace {

constexpr int kDetailSwitch = 45;
constexpr int kFlatThreshold = 40;
constexpr int kDetailedThreshold = 130;
constexpr uint8_t kCounterCeiling = 3;

inline int Avg(int s, int t) { return (s + t + 1) >> 1; }

// Edge-directed value between the line above (u) and below (d); `right` is the column holding u[x + 1], d[x + 1].
inline uint8_t Spatial(const uint8_t *u, const uint8_t *d, int32_t x, int32_t right) {
    const int vertical = std::abs(u[x] - d[x]);
    const int upRight = std::abs(u[right] - d[x - 1]);
    const int upLeft = std::abs(u[x - 1] - d[right]);
    if (vertical <= upRight && vertical <= upLeft) return static_cast<uint8_t>(Avg(u[x], d[x]));
    if (upRight <= upLeft) return static_cast<uint8_t>(Avg(u[right], d[x - 1]));
    return static_cast<uint8_t>(Avg(u[x - 1], d[right]));
}

// `lastColumn` bounds the right neighbours: the last group of a row, or the columns past the last whole
// group, repeat the row's last column. A lone last column (an odd width) is a pair of itself.
void Span(const DeintRows *rows, int32_t x0, int32_t n, int32_t lastColumn) {
    const ptrdiff_t stride = rows->stride;
    const uint8_t *u = rows->field[1];
    const uint8_t *d = rows->field[1] + stride;
    const int32_t end = x0 + n;
    // Columns x0 .. end - 1 are all this span reads of row i + 1 of the current field.
    if (rows->fresh != nullptr) std::memcpy(rows->keep + x0, rows->fresh + x0, static_cast<size_t>(n));
    for (int32_t p = x0; p < end; p += 2) {
        const int32_t right = std::min(p + 1, lastColumn);
        int sum[4];
        int detail = 0;
        for (int f = 0; f < 4; ++f) {
            const uint8_t *a = rows->field[f];
            const uint8_t *b = a + stride;
            sum[f] = a[p] + a[right] + b[p] + b[right];
            detail = std::max(detail, std::abs(a[p] - b[p]) + std::abs(a[p] - a[right]));
        }
        const int motion = std::max(std::abs(sum[0] - sum[2]), std::abs(sum[1] - sum[3]));
        const int threshold = detail < kDetailSwitch ? kFlatThreshold : kDetailedThreshold;
        const bool still = motion < threshold;
        const uint8_t q = still ? rows->still[p / 2] : 0;
        const bool temporal = q == kCounterCeiling;
        rows->still[p / 2] = still && q < kCounterCeiling ? static_cast<uint8_t>(q + 1) : q;
        for (int32_t x = p; x < std::min(p + 2, end); ++x) {
            rows->even[x] = u[x];
            rows->odd[x] = temporal ? static_cast<uint8_t>(Avg(rows->field[0][x], rows->field[2][x]))
                                    : Spatial(u, d, x, std::min(x + 1, lastColumn));
        }
    }
}

void SpanScalar(const DeintRows *rows, int32_t x, int32_t n) { Span(rows, x, n, x + n); }

}  // namespace

void DeintSpanTail(const DeintRows *rows, int32_t x, int32_t n) { Span(rows, x, n, x + n - 1); }

void DeintDspInitScalar(DeintDsp *dsp) {
    dsp->span32 = SpanScalar;
    dsp->span16 = SpanScalar;
    dsp->span8 = SpanScalar;
    dsp->edge8 = DeintSpanTail;
}
