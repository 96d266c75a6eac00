// kernel_avx2.cpp -- the line kernel in 256-bit AVX2 registers, 32 pixels per step.
#include <immintrin.h>

#include "deinterlace/kernel_simd.h"

namespace {

// Every operation works within 16-bit lanes or bytes, so the two 128-bit halves never need to meet.
struct Avx2 {
    using T = __m256i;
    static constexpr int32_t kBytes = 32;

    static T Load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const T *>(p)); }
    static void Store(uint8_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<T *>(p), v); }
    static T And(T a, T b) { return _mm256_and_si256(a, b); }
    static T AndNot(T a, T b) { return _mm256_andnot_si256(a, b); }
    static T Or(T a, T b) { return _mm256_or_si256(a, b); }
    static T SubsU8(T a, T b) { return _mm256_subs_epu8(a, b); }
    static T SubsU16(T a, T b) { return _mm256_subs_epu16(a, b); }
    static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static T Shr16By8(T a) { return _mm256_srli_epi16(a, 8); }
    static T Max16(T a, T b) { return _mm256_max_epi16(a, b); }
    static T CmpGt16(T a, T b) { return _mm256_cmpgt_epi16(a, b); }
    static T CmpEq8(T a, T b) { return _mm256_cmpeq_epi8(a, b); }
    static T MinU8(T a, T b) { return _mm256_min_epu8(a, b); }
    static T MaxU8(T a, T b) { return _mm256_max_epu8(a, b); }
    static T AddsU8(T a, T b) { return _mm256_adds_epu8(a, b); }
    static T AvgU8(T a, T b) { return _mm256_avg_epu8(a, b); }
    static T Splat16(int32_t v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    static void Leave() {}
    // Shorter forms: sums of at most 1020 and their differences fit signed 16-bit lanes.
    static T PairSum(T a) { return _mm256_maddubs_epi16(a, _mm256_set1_epi8(1)); }
    static T AbsDiff16(T a, T b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
    static T Select(T mask, T a, T b) { return _mm256_blendv_epi8(b, a, mask); }
    static T LoadPairCounters(const uint8_t *p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static void StorePairCounters(uint8_t *p, T v) {
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), bytes);
    }
};

}  // namespace

// Only the 32-pixel slot: 16 and 8 stay with the SSE2 and MMX kernels.
void DeintDspInitAvx2(DeintDsp *dsp) { dsp->span32 = KernelSpan<Avx2>; }
