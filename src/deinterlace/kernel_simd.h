// kernel_simd.h -- the line kernel's body, written once over a vector type.
//
// Included by each instruction-set file with its own traits type V (in an
// anonymous namespace, so every file keeps its own instantiations):
//   V::T, V::kBytes, Load, Store, LoadShiftedLast (bytes p[1..kBytes-1] then
//   p[kBytes-1] again; only needed where edge spans are instantiated),
//   And, AndNot (~a & b), Or, SubsU8, SubsU16, Add16, Shr16By8, Max16,
//   CmpGt16, CmpEq8, MinU8, AvgU8, Splat16.
// Pixel pairs are the 16-bit lanes: even bytes through a 0x00FF mask, odd
// bytes by shifting each lane right by 8. No branch depends on a pixel.
// A traits type may offer shorter forms with the same results: PairSum (the
// two bytes of each lane added), AbsDiff8, AbsDiff16 and Select. With AddsU8 and MaxU8
// the detail is worked out in bytes (see DetailBytes).
//
// Every load and store of a step goes through an access type (FullAccess:
// V::Load, V::Store, V::LoadShiftedLast), so that a file can run the same
// step on fewer bytes than kBytes, as the AVX-512 kernel does with masks.
//
// The still counters are one byte per pixel pair, kBytes / 2 of them per
// step, held in the step as one 16-bit lane each. A traits type may load
// and store them itself (LoadPairCounters: the bytes zero-extended into the
// lanes; StorePairCounters: the lanes' low bytes, values 0..3); without
// these they go through a small array and V::Load / V::Store.
#ifndef KESTROVA_DEINTERLACE_KERNEL_SIMD_H
#define KESTROVA_DEINTERLACE_KERNEL_SIMD_H

#include "deinterlace/kernel.h"

namespace {

template <class V>
struct KernelConstants {
    typename V::T lowBytes = V::Splat16(0x00FF);
    typename V::T flatDetailMax = V::Splat16(44);  // detail 45 and up is detailed
    typename V::T flatThreshold = V::Splat16(40);
    typename V::T detailedExtra = V::Splat16(130 - 40);
    typename V::T belowCeiling = V::Splat16(2);  // a counter above it is at the ceiling 3
    typename V::T one = V::Splat16(1);
};

template <class V>
inline typename V::T AbsDiffU8(typename V::T s, typename V::T t) {
    if constexpr (requires { V::AbsDiff8(s, t); }) return V::AbsDiff8(s, t);
    else return V::Or(V::SubsU8(s, t), V::SubsU8(t, s));
}

template <class V>
inline typename V::T AbsDiffU16(typename V::T s, typename V::T t) {
    if constexpr (requires { V::AbsDiff16(s, t); }) return V::AbsDiff16(s, t);
    else return V::Or(V::SubsU16(s, t), V::SubsU16(t, s));
}

// Bytes of `a` where `mask` is set, else of `b`.
template <class V>
inline typename V::T Select(typename V::T mask, typename V::T a, typename V::T b) {
    if constexpr (requires { V::Select(mask, a, b); }) return V::Select(mask, a, b);
    else return V::Or(V::And(mask, a), V::AndNot(mask, b));
}

// a[p] + a[p + 1] of every pair, from its even and odd bytes.
template <class V>
inline typename V::T PairSum(typename V::T a, typename V::T aEven, typename V::T aOdd) {
    if constexpr (requires { V::PairSum(a); }) return V::PairSum(a);
    else return V::Add16(aEven, aOdd);
}

// Unsigned saturating byte addition and byte maximum: the detail can stay in bytes.
template <class V>
concept DetailBytes = requires(typename V::T a) {
    V::AddsU8(a, a);
    V::MaxU8(a, a);
};

// The kBytes / 2 counters from p, one per 16-bit lane.
template <class V>
inline typename V::T LoadPairCounters(const uint8_t *p) {
    if constexpr (requires { V::LoadPairCounters(p); }) {
        return V::LoadPairCounters(p);
    } else {
        alignas(64) uint8_t lanes[V::kBytes] = {};
        for (int32_t j = 0; j < V::kBytes / 2; ++j) lanes[2 * j] = p[j];
        return V::Load(lanes);
    }
}

// The low byte of each 16-bit lane (0..3) to the kBytes / 2 counters from p.
template <class V>
inline void StorePairCounters(uint8_t *p, typename V::T v) {
    if constexpr (requires { V::StorePairCounters(p, v); }) {
        V::StorePairCounters(p, v);
    } else {
        alignas(64) uint8_t lanes[V::kBytes];
        V::Store(lanes, v);
        for (int32_t j = 0; j < V::kBytes / 2; ++j) p[j] = lanes[2 * j];
    }
}

// Loads and stores of whole vectors. ShiftedLast(p): bytes p[1 .. kBytes - 1], then p[kBytes - 1] again.
template <class V>
struct FullAccess {
    typename V::T Load(const uint8_t *p) const { return V::Load(p); }
    typename V::T ShiftedLast(const uint8_t *p) const { return V::LoadShiftedLast(p); }
    void Store(uint8_t *p, typename V::T v) const { V::Store(p, v); }
    typename V::T LoadPairs(const uint8_t *p) const { return LoadPairCounters<V>(p); }
    void StorePairs(uint8_t *p, typename V::T v) const { StorePairCounters<V>(p, v); }
};

// Pixels x .. x + kBytes - 1 of one line (as many as the access type takes).
// One function of some 80 lines on purpose: it is the whole per-pixel rule
// (temporal average, edge search, still counters, stores) that every ISA
// shares, and every value stays in a register from the loads to the stores;
// pieces of it would pass a dozen vectors between them for no reader's gain.
template <class V, bool kEdge, class A = FullAccess<V>>
inline void KernelStep(const DeintRows *rows, int32_t x, const KernelConstants<V> &k, const A &mem = A{}) {
    using T = typename V::T;
    const ptrdiff_t stride = rows->stride;
    const uint8_t *uRow = rows->field[1] + x;
    const uint8_t *dRow = uRow + stride;
    // Right neighbours of line i of the parity-1 field: the spatial value's and, at the even bytes, the detail's.
    T uRight;
    T dRight;
    if constexpr (kEdge) {
        uRight = mem.ShiftedLast(uRow);
        dRight = mem.ShiftedLast(dRow);
    } else {
        uRight = mem.Load(uRow + 1);
        dRight = mem.Load(dRow + 1);
    }
    T lineA[4];
    T lineB[4];
    T vertical[4];
    T sum[4];
    T detail{};
#pragma GCC unroll 4
    for (int f = 0; f < 4; ++f) {
        const T a = mem.Load(rows->field[f] + x);
        T b;
        if (f == 0 && rows->fresh != nullptr) {
            b = mem.Load(rows->fresh + x);
            mem.Store(rows->keep + x, b);
        } else {
            b = mem.Load(rows->field[f] + stride + x);
        }
        const T aEven = V::And(a, k.lowBytes);
        const T aOdd = V::Shr16By8(a);
        const T bEven = V::And(b, k.lowBytes);
        const T bOdd = V::Shr16By8(b);
        sum[f] = V::Add16(PairSum<V>(a, aEven, aOdd), PairSum<V>(b, bEven, bOdd));
        vertical[f] = AbsDiffU8<V>(a, b);
        T d;
        if constexpr (DetailBytes<V>) {
            // |a[p] - b[p]| + |a[p] - a[p + 1]| at the even bytes p, saturated at 255: only
            // "above 44" is asked of it. The odd bytes hold other values and are dropped below.
            T horizontal;
            if constexpr (requires { V::PairSum(a); }) {
                // The sums need no aEven: a[p + 1] at the even bytes is aOdd, or uRight already loaded.
                horizontal = AbsDiffU8<V>(a, f == 1 ? uRight : aOdd);
            } else {
                horizontal = AbsDiffU16<V>(aEven, aOdd);  // high bytes 0
            }
            d = V::AddsU8(vertical[f], horizontal);
            detail = f == 0 ? d : V::MaxU8(detail, d);
        } else {
            d = V::Add16(V::And(vertical[f], k.lowBytes), AbsDiffU16<V>(aEven, aOdd));
            detail = f == 0 ? d : V::Max16(detail, d);
        }
        lineA[f] = a;
        lineB[f] = b;
    }
    if constexpr (DetailBytes<V>) detail = V::And(detail, k.lowBytes);
    const T motion = V::Max16(AbsDiffU16<V>(sum[0], sum[2]), AbsDiffU16<V>(sum[1], sum[3]));
    const T detailed = V::CmpGt16(detail, k.flatDetailMax);
    const T threshold = V::Add16(k.flatThreshold, V::And(detailed, k.detailedExtra));
    const T still = V::CmpGt16(threshold, motion);

    const T u = lineA[1];
    const T d = lineB[1];
    const T uLeft = mem.Load(uRow - 1);
    const T dLeft = mem.Load(dRow - 1);
    const T diffVertical = vertical[1];
    const T diffUpRight = AbsDiffU8<V>(uRight, dLeft);
    const T diffUpLeft = AbsDiffU8<V>(uLeft, dRight);
    const T least = V::MinU8(diffVertical, V::MinU8(diffUpRight, diffUpLeft));
    // Vertical first, then the diagonal toward the upper right, then the other one.
    const T diagonal = Select<V>(V::CmpEq8(diffUpRight, least), V::AvgU8(uRight, dLeft), V::AvgU8(uLeft, dRight));
    const T spatial = Select<V>(V::CmpEq8(diffVertical, least), V::AvgU8(u, d), diagonal);
    const T temporal = V::AvgU8(lineA[0], lineA[2]);

    // A still pair's counter counts up to the ceiling; the pair at the ceiling takes the temporal value.
    // The lanes' masks cover both bytes of a pair, so they select pixels as they are.
    uint8_t *counters = rows->still + x / 2;
    const T q = V::And(mem.LoadPairs(counters), still);
    const T atCeiling = V::CmpGt16(q, k.belowCeiling);
    mem.StorePairs(counters, V::Add16(q, V::And(V::AndNot(atCeiling, still), k.one)));
    mem.Store(rows->even + x, u);
    mem.Store(rows->odd + x, Select<V>(atCeiling, temporal, spatial));
}

// The rows are copied in so that the stores of a step cannot be taken to change the pointers.
template <class V, bool kEdge>
inline void KernelRun(const DeintRows *rows, int32_t x, int32_t n) {
    const DeintRows local = *rows;
    const KernelConstants<V> k;
    for (const int32_t end = x + n; x < end; x += V::kBytes) KernelStep<V, kEdge>(&local, x, k);
    V::Leave();
}

template <class V>
void KernelSpan(const DeintRows *rows, int32_t x, int32_t n) {
    KernelRun<V, false>(rows, x, n);
}

template <class V>
void KernelEdge(const DeintRows *rows, int32_t x, int32_t n) {
    KernelRun<V, true>(rows, x, n);
}

}  // namespace

#endif
