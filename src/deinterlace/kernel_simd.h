/*
 * kernel_simd.h -- the line kernel's body, written once over a vector type.
 *
 * Included by each instruction-set file with its own traits type V (in an
 * anonymous namespace, so every file keeps its own instantiations):
 *   V::T, V::kBytes, Load, Store, LoadShiftedLast (bytes p[1..kBytes-1] then
 *   p[kBytes-1] again; only needed where edge spans are instantiated),
 *   And, AndNot (~a & b), Or, SubsU8, SubsU16, Add16, Shr16By8, Max16,
 *   CmpGt16, CmpGt8, CmpEq8, MinU8, AvgU8, Sub8, Splat16, Splat8.
 * Pixel pairs are the 16-bit lanes: even bytes through a 0x00FF mask, odd
 * bytes by shifting each lane right by 8. No branch depends on a pixel.
 */
#ifndef KESTROVA_DEINTERLACE_KERNEL_SIMD_H
#define KESTROVA_DEINTERLACE_KERNEL_SIMD_H

#include "deinterlace/kernel.h"

namespace {

template <class V>
struct KernelConstants {
    typename V::T lowBytes = V::Splat16(0x00FF);
    typename V::T flatDetailMax = V::Splat16(44);   /* detail 45 and up is detailed */
    typename V::T flatThreshold = V::Splat16(40);
    typename V::T detailedExtra = V::Splat16(130 - 40);
    typename V::T ceiling = V::Splat8(3);
};

template <class V>
inline typename V::T AbsDiffU8(typename V::T s, typename V::T t)
{
    return V::Or(V::SubsU8(s, t), V::SubsU8(t, s));
}

template <class V>
inline typename V::T AbsDiffU16(typename V::T s, typename V::T t)
{
    return V::Or(V::SubsU16(s, t), V::SubsU16(t, s));
}

/* Pixels x .. x + kBytes - 1 of one line. */
template <class V, bool kEdge>
inline void KernelStep(const DeintRows *rows, int32_t x, const KernelConstants<V> &k)
{
    using T = typename V::T;
    const ptrdiff_t stride = rows->stride;
    T lineA[4];
    T sum[4];
    T detail = V::Splat16(0);
    for (int f = 0; f < 4; ++f) {
        const T a = V::Load(rows->field[f] + x);
        const T b = V::Load(rows->field[f] + stride + x);
        const T aEven = V::And(a, k.lowBytes);
        const T aOdd = V::Shr16By8(a);
        const T bEven = V::And(b, k.lowBytes);
        const T bOdd = V::Shr16By8(b);
        sum[f] = V::Add16(V::Add16(aEven, aOdd), V::Add16(bEven, bOdd));
        const T vertical = V::And(AbsDiffU8<V>(a, b), k.lowBytes);
        detail = V::Max16(detail, V::Add16(vertical, AbsDiffU16<V>(aEven, aOdd)));
        lineA[f] = a;
    }
    const T motion = V::Max16(AbsDiffU16<V>(sum[0], sum[2]), AbsDiffU16<V>(sum[1], sum[3]));
    const T detailed = V::CmpGt16(detail, k.flatDetailMax);
    const T threshold = V::Add16(k.flatThreshold, V::And(detailed, k.detailedExtra));
    const T still = V::CmpGt16(threshold, motion);

    const T q = V::And(V::Load(rows->still + x), still);
    const T belowCeiling = V::CmpGt8(k.ceiling, q);
    V::Store(rows->still + x, V::Sub8(q, V::And(still, belowCeiling)));

    const T temporal = V::AvgU8(lineA[0], lineA[2]);

    const uint8_t *uRow = rows->field[1] + x;
    const uint8_t *dRow = uRow + stride;
    const T u = lineA[1];
    const T d = V::Load(dRow);
    const T uLeft = V::Load(uRow - 1);
    const T dLeft = V::Load(dRow - 1);
    T uRight;
    T dRight;
    if constexpr (kEdge) {
        uRight = V::LoadShiftedLast(uRow);
        dRight = V::LoadShiftedLast(dRow);
    } else {
        uRight = V::Load(uRow + 1);
        dRight = V::Load(dRow + 1);
    }
    const T diffVertical = AbsDiffU8<V>(u, d);
    const T diffUpRight = AbsDiffU8<V>(uRight, dLeft);
    const T diffUpLeft = AbsDiffU8<V>(uLeft, dRight);
    const T least = V::MinU8(diffVertical, V::MinU8(diffUpRight, diffUpLeft));
    const T pickVertical = V::CmpEq8(diffVertical, least);
    const T pickUpRight = V::AndNot(pickVertical, V::CmpEq8(diffUpRight, least));
    const T spatial = V::Or(V::Or(V::And(pickVertical, V::AvgU8(u, d)), V::And(pickUpRight, V::AvgU8(uRight, dLeft))),
                            V::AndNot(V::Or(pickVertical, pickUpRight), V::AvgU8(uLeft, dRight)));

    V::Store(rows->out + x, V::Or(V::And(belowCeiling, spatial), V::AndNot(belowCeiling, temporal)));
}

template <class V>
void KernelSpan(const DeintRows *rows, int32_t x, int32_t n)
{
    const KernelConstants<V> k;
    for (const int32_t end = x + n; x < end; x += V::kBytes) KernelStep<V, false>(rows, x, k);
    V::Leave();
}

template <class V>
void KernelEdge(const DeintRows *rows, int32_t x, int32_t n)
{
    const KernelConstants<V> k;
    for (const int32_t end = x + n; x < end; x += V::kBytes) KernelStep<V, true>(rows, x, k);
    V::Leave();
}

} // namespace

#endif
