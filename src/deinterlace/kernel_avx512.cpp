// kernel_avx512.cpp -- the line kernel in 512-bit registers (AVX-512 F, BW
// and VL), 64 pixels per step. The part of a span shorter than 64 pixels is
// one more step whose loads and stores are masked to its bytes, so this
// kernel serves every slot, the group that ends a row included.
#include <immintrin.h>

#include "deinterlace/kernel_simd.h"

namespace {

// Every operation works within 16-bit lanes or bytes. Comparisons give byte masks in vectors, as the
// other kernels' do; a selection is one vpternlogd.
struct Avx512 {
    using T = __m512i;
    static constexpr int32_t kBytes = 64;

    static T Load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void Store(uint8_t *p, T v) { _mm512_storeu_si512(p, v); }
    static T And(T a, T b) { return _mm512_and_si512(a, b); }
    // ~a & b as vpternlogd 0x0C: GCC 12's _mm512_andnot_si512 trips its own uninitialised-value warning.
    static T AndNot(T a, T b) { return _mm512_ternarylogic_epi32(a, b, b, 0x0C); }
    static T Or(T a, T b) { return _mm512_or_si512(a, b); }
    static T SubsU8(T a, T b) { return _mm512_subs_epu8(a, b); }
    static T SubsU16(T a, T b) { return _mm512_subs_epu16(a, b); }
    static T Add16(T a, T b) { return _mm512_add_epi16(a, b); }
    static T Shr16By8(T a) { return _mm512_srli_epi16(a, 8); }
    static T Max16(T a, T b) { return _mm512_max_epi16(a, b); }
    static T CmpGt16(T a, T b) { return _mm512_movm_epi16(_mm512_cmpgt_epi16_mask(a, b)); }
    static T CmpEq8(T a, T b) { return _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(a, b)); }
    static T MinU8(T a, T b) { return _mm512_min_epu8(a, b); }
    static T MaxU8(T a, T b) { return _mm512_max_epu8(a, b); }
    static T AddsU8(T a, T b) { return _mm512_adds_epu8(a, b); }
    static T AvgU8(T a, T b) { return _mm512_avg_epu8(a, b); }
    static T Splat16(int32_t v) { return _mm512_set1_epi16(static_cast<int16_t>(v)); }
    static void Leave() {}
    // Shorter forms: sums of at most 1020 and their differences fit signed 16-bit lanes.
    static T PairSum(T a) { return _mm512_maddubs_epi16(a, _mm512_set1_epi8(1)); }
    static T AbsDiff16(T a, T b) { return _mm512_abs_epi16(_mm512_sub_epi16(a, b)); }
    // 0xCA: the bit of a where the mask's bit is set, else the bit of b.
    static T Select(T mask, T a, T b) { return _mm512_ternarylogic_epi32(mask, a, b, 0xCA); }
    static T LoadPairCounters(const uint8_t *p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    static void StorePairCounters(uint8_t *p, T v) {
        // The zero-masked form: GCC 12's plain _mm512_cvtepi16_epi8 trips its uninitialised-value warning.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_maskz_cvtepi16_epi8(~static_cast<__mmask32>(0), v));
    }
};

// The first `count` bytes (1..64) of every load and store, and of the counters the first (count + 1) / 2;
// the other bytes load as 0 and are not stored.
class MaskedAccess {
public:
    explicit MaskedAccess(int32_t count)
        : bytes_(count >= 64 ? ~static_cast<__mmask64>(0) : (static_cast<__mmask64>(1) << count) - 1),
          last_(static_cast<__mmask64>(1) << (count - 1)),
          pairs_(count >= 64 ? ~static_cast<__mmask32>(0)
                             : static_cast<__mmask32>((static_cast<__mmask64>(1) << ((count + 1) / 2)) - 1)) {}

    __m512i Load(const uint8_t *p) const { return _mm512_maskz_loadu_epi8(bytes_, p); }
    void Store(uint8_t *p, __m512i v) const { _mm512_mask_storeu_epi8(p, bytes_, v); }
    // p[1 .. count - 1], then p[count - 1] again: the byte past the last is never read.
    __m512i ShiftedLast(const uint8_t *p) const {
        const __m512i shifted = _mm512_maskz_loadu_epi8(bytes_ & ~last_, p + 1);
        return _mm512_mask_loadu_epi8(shifted, last_, p);
    }
    // The counters of the (count + 1) / 2 pairs.
    __m512i LoadPairs(const uint8_t *p) const { return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(pairs_, p)); }
    void StorePairs(uint8_t *p, __m512i v) const { _mm512_mask_cvtepi16_storeu_epi8(p, pairs_, v); }

private:
    __mmask64 bytes_;
    __mmask64 last_;
    __mmask32 pairs_;
};

// Whole steps, then one masked step for the rest; with kEdge the last step, whole or not, ends the row.
template <bool kEdge>
void Span(const DeintRows *rows, int32_t x, int32_t n) {
    const DeintRows local = *rows;
    const KernelConstants<Avx512> k;
    const int32_t whole = (kEdge ? n - 1 : n) & ~(Avx512::kBytes - 1);
    for (const int32_t end = x + whole; x < end; x += Avx512::kBytes) KernelStep<Avx512, false>(&local, x, k);
    if (n > whole) KernelStep<Avx512, kEdge>(&local, x, k, MaskedAccess(n - whole));
}

}  // namespace

void DeintDspInitAvx512(DeintDsp *dsp) {
    dsp->span32 = Span<false>;
    dsp->span16 = Span<false>;
    dsp->span8 = Span<false>;
    dsp->edge8 = Span<true>;
}
