// kernel_neon.cpp -- the line kernel in 128-bit Advanced SIMD registers (aarch64), 16 pixels per step.
#include <arm_neon.h>

#include <cstring>

#include "deinterlace/kernel_simd.h"

namespace {

// Bytes in q registers; the 16-bit lane operations reinterpret them in place.
struct Neon {
    using T = uint8x16_t;
    static constexpr int32_t kBytes = 16;

    static uint16x8_t U16(T a) { return vreinterpretq_u16_u8(a); }
    static int16x8_t S16(T a) { return vreinterpretq_s16_u8(a); }
    static T Bytes(uint16x8_t a) { return vreinterpretq_u8_u16(a); }

    static T Load(const uint8_t *p) { return vld1q_u8(p); }
    static void Store(uint8_t *p, T v) { vst1q_u8(p, v); }
    static T LoadShiftedLast(const uint8_t *p) {
        const T v = Load(p);
        return vextq_u8(v, vdupq_laneq_u8(v, 15), 1);
    }
    static T And(T a, T b) { return vandq_u8(a, b); }
    static T AndNot(T a, T b) { return vbicq_u8(b, a); }
    static T Or(T a, T b) { return vorrq_u8(a, b); }
    static T SubsU8(T a, T b) { return vqsubq_u8(a, b); }
    static T SubsU16(T a, T b) { return Bytes(vqsubq_u16(U16(a), U16(b))); }
    static T Add16(T a, T b) { return Bytes(vaddq_u16(U16(a), U16(b))); }
    static T Shr16By8(T a) { return Bytes(vshrq_n_u16(U16(a), 8)); }
    static T Max16(T a, T b) { return vreinterpretq_u8_s16(vmaxq_s16(S16(a), S16(b))); }
    static T CmpGt16(T a, T b) { return Bytes(vcgtq_s16(S16(a), S16(b))); }
    static T CmpEq8(T a, T b) { return vceqq_u8(a, b); }
    static T MinU8(T a, T b) { return vminq_u8(a, b); }
    static T MaxU8(T a, T b) { return vmaxq_u8(a, b); }
    static T AddsU8(T a, T b) { return vqaddq_u8(a, b); }
    static T AvgU8(T a, T b) { return vrhaddq_u8(a, b); }
    static T Splat16(int32_t v) { return Bytes(vdupq_n_u16(static_cast<uint16_t>(v))); }
    static void Leave() {}
    // Shorter forms: the pairwise widening add, the absolute difference and the bit select.
    static T PairSum(T a) { return Bytes(vpaddlq_u8(a)); }
    // One uabd for the two saturating subtractions and their OR, wherever the body asks for AbsDiff8.
    static T AbsDiff8(T a, T b) { return vabdq_u8(a, b); }
    static T AbsDiff16(T a, T b) { return Bytes(vabdq_u16(U16(a), U16(b))); }
    static T Select(T mask, T a, T b) { return vbslq_u8(mask, a, b); }
    // The still counters, one byte per pixel pair in memory, one per 16-bit lane in registers.
    static T LoadPairCounters(const uint8_t *p) { return Bytes(vmovl_u8(vld1_u8(p))); }
    static void StorePairCounters(uint8_t *p, T v) { vst1_u8(p, vmovn_u16(U16(v))); }
};

// The same operations on the low 8 bytes (d-register loads and stores, the high half zero): the row tails.
struct NeonHalf : Neon {
    static constexpr int32_t kBytes = 8;

    static T Load(const uint8_t *p) { return vcombine_u8(vld1_u8(p), vdup_n_u8(0)); }
    static void Store(uint8_t *p, T v) { vst1_u8(p, vget_low_u8(v)); }
    static T LoadShiftedLast(const uint8_t *p) {
        const uint8x8_t v = vld1_u8(p);
        return vcombine_u8(vext_u8(v, vdup_lane_u8(v, 7), 1), vdup_n_u8(0));
    }
    // Four counters: one 32-bit lane in, the four low bytes of the lanes out.
    static T LoadPairCounters(const uint8_t *p) {
        uint32_t four;
        std::memcpy(&four, p, 4);
        return Bytes(vmovl_u8(vreinterpret_u8_u32(vset_lane_u32(four, vdup_n_u32(0), 0))));
    }
    static void StorePairCounters(uint8_t *p, T v) {
        const uint32_t four = vget_lane_u32(vreinterpret_u32_u8(vmovn_u16(U16(v))), 0);
        std::memcpy(p, &four, 4);
    }
};

}  // namespace

// Every slot: Advanced SIMD is part of every aarch64 processor, so nothing below it is left to fill.
void DeintDspInitNeon(DeintDsp *dsp) {
    dsp->span32 = KernelSpan<Neon>;
    dsp->span16 = KernelSpan<Neon>;
    dsp->span8 = KernelSpan<NeonHalf>;
    dsp->edge8 = KernelEdge<NeonHalf>;
}
