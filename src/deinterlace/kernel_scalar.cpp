/* kernel_scalar.cpp -- the reference line kernel, one pixel pair at a time. */
#include <algorithm>
#include <cstdlib>

#include "deinterlace/kernel.h"

namespace {

constexpr int kDetailSwitch = 45;
constexpr int kFlatThreshold = 40;
constexpr int kDetailedThreshold = 130;
constexpr uint8_t kCounterCeiling = 3;

inline int Avg(int s, int t) { return (s + t + 1) >> 1; }

/* Edge-directed value between the line above (u) and below (d); `right` is the column holding u[x + 1], d[x + 1]. */
inline uint8_t Spatial(const uint8_t *u, const uint8_t *d, int32_t x, int32_t right) {
    const int vertical = std::abs(u[x] - d[x]);
    const int upRight = std::abs(u[right] - d[x - 1]);
    const int upLeft = std::abs(u[x - 1] - d[right]);
    if (vertical <= upRight && vertical <= upLeft) return uint8_t(Avg(u[x], d[x]));
    if (upRight <= upLeft) return uint8_t(Avg(u[right], d[x - 1]));
    return uint8_t(Avg(u[x - 1], d[right]));
}

/* `lastColumn` bounds the right neighbour: the last group of a row repeats its own last column. */
void Span(const DeintRows *rows, int32_t x0, int32_t n, int32_t lastColumn) {
    const ptrdiff_t stride = rows->stride;
    const uint8_t *u = rows->field[1];
    const uint8_t *d = rows->field[1] + stride;
    for (int32_t p = x0; p < x0 + n; p += 2) {
        int sum[4];
        int detail = 0;
        for (int f = 0; f < 4; ++f) {
            const uint8_t *a = rows->field[f];
            const uint8_t *b = a + stride;
            sum[f] = a[p] + a[p + 1] + b[p] + b[p + 1];
            detail = std::max(detail, std::abs(a[p] - b[p]) + std::abs(a[p] - a[p + 1]));
        }
        const int motion = std::max(std::abs(sum[0] - sum[2]), std::abs(sum[1] - sum[3]));
        const int threshold = detail < kDetailSwitch ? kFlatThreshold : kDetailedThreshold;
        const bool still = motion < threshold;
        for (int32_t x = p; x < p + 2; ++x) {
            const uint8_t q = still ? rows->still[x] : 0;
            const bool temporal = q == kCounterCeiling;
            rows->still[x] = still && q < kCounterCeiling ? uint8_t(q + 1) : q;
            rows->even[x] = u[x];
            rows->odd[x] = temporal ? uint8_t(Avg(rows->field[0][x], rows->field[2][x]))
                                    : Spatial(u, d, x, std::min(x + 1, lastColumn));
        }
    }
}

void SpanScalar(const DeintRows *rows, int32_t x, int32_t n) { Span(rows, x, n, x + n); }
void EdgeScalar(const DeintRows *rows, int32_t x, int32_t n) { Span(rows, x, n, x + n - 1); }

}  // namespace

void DeintDspInitScalar(DeintDsp *dsp) {
    dsp->span32 = SpanScalar;
    dsp->span16 = SpanScalar;
    dsp->span8 = SpanScalar;
    dsp->edge8 = EdgeScalar;
}
