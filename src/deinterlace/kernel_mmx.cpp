// kernel_mmx.cpp -- the line kernel in 64-bit MMX registers with the SSE
// integer additions (pavgb, pminub, pmaxsw, pshufw), 8 pixels per step.
// Built for 32-bit x86 only, for processors below SSE2 (every x86-64 one has
// SSE2 and takes the SSE2 kernel). Every entry ends with EMMS.
#include <cstring>

#include <mmintrin.h>
#include <xmmintrin.h>

#include "deinterlace/kernel_simd.h"

namespace {

struct Mmx {
    using T = __m64;
    static constexpr int32_t kBytes = 8;

    static T Load(const uint8_t *p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void Store(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }
    static T LoadShiftedLast(const uint8_t *p) {
        const T v = Load(p);
        const T lastByte = _mm_slli_si64(_mm_srli_si64(v, 56), 56);
        return _mm_or_si64(_mm_srli_si64(v, 8), lastByte);
    }
    static T And(T a, T b) { return _mm_and_si64(a, b); }
    static T AndNot(T a, T b) { return _mm_andnot_si64(a, b); }
    static T Or(T a, T b) { return _mm_or_si64(a, b); }
    static T SubsU8(T a, T b) { return _mm_subs_pu8(a, b); }
    static T SubsU16(T a, T b) { return _mm_subs_pu16(a, b); }
    static T Add16(T a, T b) { return _mm_add_pi16(a, b); }
    static T Shr16By8(T a) { return _mm_srli_pi16(a, 8); }
    static T Max16(T a, T b) { return _mm_max_pi16(a, b); }
    static T CmpGt16(T a, T b) { return _mm_cmpgt_pi16(a, b); }
    static T CmpEq8(T a, T b) { return _mm_cmpeq_pi8(a, b); }
    static T MinU8(T a, T b) { return _mm_min_pu8(a, b); }
    static T AvgU8(T a, T b) { return _mm_avg_pu8(a, b); }
    // A 32-bit constant broadcast into the four 16-bit lanes by the lane shuffle.
    static T Splat16(int32_t v) { return _mm_shuffle_pi16(_mm_cvtsi32_si64(v), 0); }
    static void Leave() { _mm_empty(); }
    static T LoadPairCounters(const uint8_t *p) {
        int32_t four;
        std::memcpy(&four, p, 4);
        return _mm_unpacklo_pi8(_mm_cvtsi32_si64(four), _mm_setzero_si64());
    }
    static void StorePairCounters(uint8_t *p, T v) {
        const int32_t four = _mm_cvtsi64_si32(_mm_packs_pu16(v, v));
        std::memcpy(p, &four, 4);
    }
};

}  // namespace

void DeintDspInitMmx(DeintDsp *dsp) {
    dsp->span32 = KernelSpan<Mmx>;
    dsp->span16 = KernelSpan<Mmx>;
    dsp->span8 = KernelSpan<Mmx>;
    dsp->edge8 = KernelEdge<Mmx>;
}
