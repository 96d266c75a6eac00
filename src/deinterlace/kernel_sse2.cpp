// kernel_sse2.cpp -- the line kernel in 128-bit SSE2 registers, 16 pixels per step.
#include <cstring>

#include <emmintrin.h>

#include "deinterlace/kernel_simd.h"

namespace {

struct Sse2 {
    using T = __m128i;
    static constexpr int32_t kBytes = 16;

    static T Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const T *>(p)); }
    static void Store(uint8_t *p, T v) { _mm_storeu_si128(reinterpret_cast<T *>(p), v); }
    static T And(T a, T b) { return _mm_and_si128(a, b); }
    static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }
    static T Or(T a, T b) { return _mm_or_si128(a, b); }
    static T SubsU8(T a, T b) { return _mm_subs_epu8(a, b); }
    static T SubsU16(T a, T b) { return _mm_subs_epu16(a, b); }
    static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T Shr16By8(T a) { return _mm_srli_epi16(a, 8); }
    static T Max16(T a, T b) { return _mm_max_epi16(a, b); }
    static T CmpGt16(T a, T b) { return _mm_cmpgt_epi16(a, b); }
    static T CmpEq8(T a, T b) { return _mm_cmpeq_epi8(a, b); }
    static T MinU8(T a, T b) { return _mm_min_epu8(a, b); }
    static T MaxU8(T a, T b) { return _mm_max_epu8(a, b); }
    static T AddsU8(T a, T b) { return _mm_adds_epu8(a, b); }
    static T AvgU8(T a, T b) { return _mm_avg_epu8(a, b); }
    static T Splat16(int32_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
    static void Leave() {}
    static T LoadPairCounters(const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const T *>(p)), _mm_setzero_si128());
    }
    static void StorePairCounters(uint8_t *p, T v) {
        _mm_storel_epi64(reinterpret_cast<T *>(p), _mm_packus_epi16(v, v));
    }
};

#ifdef __x86_64__
// The same operations on the low 8 bytes of a register (movq loads and stores):
// the row tails without MMX, so that no EMMS is owed after them.
struct Sse2Half : Sse2 {
    static constexpr int32_t kBytes = 8;

    static T Load(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const T *>(p)); }
    static void Store(uint8_t *p, T v) { _mm_storel_epi64(reinterpret_cast<T *>(p), v); }
    static T LoadShiftedLast(const uint8_t *p) {
        const T v = Load(p);
        return _mm_or_si128(_mm_srli_epi64(v, 8), _mm_slli_epi64(_mm_srli_epi64(v, 56), 56));
    }
    static T LoadPairCounters(const uint8_t *p) {
        int32_t four;
        std::memcpy(&four, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), _mm_setzero_si128());
    }
    static void StorePairCounters(uint8_t *p, T v) {
        const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
        std::memcpy(p, &four, 4);
    }
};
#endif

}  // namespace

// On x86-64 the 8-pixel slots work in the low halves of SSE2 registers; the
// 32-bit builds keep the MMX kernel's, which the table holds already.
void DeintDspInitSse2(DeintDsp *dsp) {
    dsp->span32 = KernelSpan<Sse2>;
    dsp->span16 = KernelSpan<Sse2>;
#ifdef __x86_64__
    dsp->span8 = KernelSpan<Sse2Half>;
    dsp->edge8 = KernelEdge<Sse2Half>;
#endif
}
