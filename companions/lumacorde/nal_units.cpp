// Reading NAL units ahead of libavcodec: the codec verdict of a packet and
// the H.264 sequence parameter set's reordering fields.
#include "nal_units.h"

namespace kestrova::lumacorde {
namespace {

// H.264 nal_unit_type values.
constexpr int kH264Idr = 5;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
// H.265 nal_unit_type values.
constexpr int kH265FirstIrap = 16;  // BLA_W_LP
constexpr int kH265LastIrap = 21;   // CRA_NUT
constexpr int kH265Vps = 32;
constexpr int kH265Sps = 33;
constexpr int kH265Pps = 34;

// Calls f(unit, size) for each NAL unit after a 00 00 01 start code; a unit
// ends at the next start code (trailing zero bytes of a four-byte start
// code are left with it: the readers below look only at its first bytes).
template <typename F>
void ForEachUnit(const uint8_t *data, size_t size, F f) {
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) f(data + start, i - start);
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != SIZE_MAX && start < size) f(data + start, size - start);
}

bool KnownH264Profile(int profileIdc) {
    switch (profileIdc) {
    case 44:
    case 66:
    case 77:
    case 83:
    case 86:
    case 88:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 144:
    case 244: return true;
    default: return false;
    }
}

// The H.264 reading of a unit: SPS of a known profile, PPS written with
// nal_ref_idc 3, or IDR slice, each with a non-zero nal_ref_idc as H.264
// requires of them.
Codec H264Reading(const uint8_t *u, size_t n, bool &randomAccess, bool &sps) {
    if (n < 2 || (u[0] & 0x80) != 0 || (u[0] & 0x60) == 0) return Codec::None;
    const int type = u[0] & 0x1F;
    if (type == kH264Sps && n >= 4 && KnownH264Profile(u[1])) {
        sps = true;
        return Codec::H264;
    }
    if (type == kH264Pps && (u[0] & 0x60) == 0x60) return Codec::H264;
    if (type == kH264Idr) {
        randomAccess = true;
        return Codec::H264;
    }
    return Codec::None;
}

// The H.265 reading of a unit: VPS (with its 16 reserved bits all ones),
// SPS, PPS or IRAP slice of the base layer (nuh_layer_id 0) with
// TemporalId 0, as H.265 requires of the VPS, the SPS and IRAP pictures.
Codec H265Reading(const uint8_t *u, size_t n, bool &randomAccess) {
    if (n < 3 || (u[0] & 0x80) != 0) return Codec::None;
    const int type = (u[0] >> 1) & 0x3F;
    const int layer = ((u[0] & 1) << 5) | (u[1] >> 3);
    const int temporalIdPlus1 = u[1] & 7;
    if (layer != 0 || temporalIdPlus1 != 1) return Codec::None;
    if (type == kH265Vps) return n >= 6 && u[4] == 0xFF && u[5] == 0xFF ? Codec::H265 : Codec::None;
    if (type == kH265Sps || type == kH265Pps) return Codec::H265;
    if (type >= kH265FirstIrap && type <= kH265LastIrap) {
        randomAccess = true;
        return Codec::H265;
    }
    return Codec::None;
}

// Reads bits of an RBSP, most significant first; reading past the end
// sets failed and gives zeros.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t> &b) : bytes_(b) {}
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    uint32_t Bit() {
        if (pos_ >= bytes_.size() * 8) {
            failed = true;
            return 0;
        }
        const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (failed || ++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return zeros == 0 ? 0 : ((1u << zeros) - 1) + Bits(zeros);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    size_t Position() const { return pos_; }
    bool failed = false;

private:
    const std::vector<uint8_t> &bytes_;
    size_t pos_ = 0;
};

void SkipScalingList(BitReader &r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.failed; ++j) {
        if (next != 0) next = (last + r.Se() + 256) % 256;
        if (next != 0) last = next;
    }
}

void SkipHrd(BitReader &r) {
    const uint32_t count = r.Ue() + 1;
    if (count > 32) {
        r.failed = true;
        return;
    }
    r.Bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !r.failed; ++i) {
        r.Ue();
        r.Ue();
        r.Bit();
    }
    r.Bits(20);  // four 5-bit lengths and delays
}

// The profiles whose SPS has the chroma format, bit depths and scaling
// matrices.
bool HighProfileFields(int profileIdc) {
    return KnownH264Profile(profileIdc) && profileIdc != 66 && profileIdc != 77 && profileIdc != 88;
}

}  // namespace

PacketVerdict ReadPacket(const uint8_t *data, size_t size) {
    PacketVerdict h264, h265;
    if (!data) return h264;
    ForEachUnit(data, size, [&](const uint8_t *u, size_t n) {
        bool randomAccess = false, sps = false;
        if (H264Reading(u, n, randomAccess, sps) == Codec::H264) {
            h264.codec = Codec::H264;
            h264.randomAccess = h264.randomAccess || randomAccess;
            if (sps && !h264.h264Sps) {
                h264.h264Sps = h264.parameterSets = true;
                h264.firstH264Sps = static_cast<size_t>(u - data);
                h264.firstH264SpsSize = n;
            }
        } else if (H265Reading(u, n, randomAccess) == Codec::H265) {
            h265.codec = Codec::H265;
            h265.randomAccess = h265.randomAccess || randomAccess;
            h265.parameterSets = h265.parameterSets || ((u[0] >> 1) & 0x3F) == kH265Vps;
        }
    });
    return h264.codec != Codec::None ? h264 : h265;
}

H264SpsSummary ParseH264Sps(const std::vector<uint8_t> &rbsp) {
    H264SpsSummary s;
    BitReader r(rbsp);
    r.Bits(8);  // the NAL header
    s.profileIdc = int(r.Bits(8));
    const uint32_t constraints = r.Bits(8);
    s.constraintSet3 = (constraints & 0x10) != 0;
    r.Bits(8);  // level_idc
    r.Ue();     // seq_parameter_set_id
    if (HighProfileFields(s.profileIdc)) {
        const uint32_t chroma = r.Ue();
        if (chroma == 3) r.Bit();
        r.Ue();
        r.Ue();
        r.Bit();
        if (r.Bit()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed; ++i)
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bit();
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        if (cycle > 255) return s;
        for (uint32_t i = 0; i < cycle && !r.failed; ++i) r.Se();
    }
    s.maxNumRefFrames = int(r.Ue());
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    r.Ue();
    r.Ue();
    if (!r.Bit()) r.Bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.Bit();                // direct_8x8_inference_flag
    if (r.Bit()) {
        for (int i = 0; i < 4; ++i) r.Ue();
    }
    s.vuiFlagBit = r.Position();
    if (r.Bit()) {
        if (r.Bit() && r.Bits(8) == 255) r.Bits(32);  // aspect ratio, extended SAR
        if (r.Bit()) r.Bit();                         // overscan
        if (r.Bit()) {                                // video signal type
            r.Bits(4);
            if (r.Bit()) r.Bits(24);
        }
        if (r.Bit()) {  // chroma location
            r.Ue();
            r.Ue();
        }
        if (r.Bit()) r.Bits(65);  // timing
        const bool nalHrd = r.Bit() != 0;
        if (nalHrd) SkipHrd(r);
        const bool vclHrd = r.Bit() != 0;
        if (vclHrd) SkipHrd(r);
        if (nalHrd || vclHrd) r.Bit();  // low_delay_hrd_flag
        r.Bit();                        // pic_struct_present_flag
        if (r.Bit()) {
            s.bitstreamRestriction = true;
            r.Bit();
            for (int i = 0; i < 4; ++i) r.Ue();
            s.maxNumReorderFrames = int(r.Ue());
            r.Ue();
        }
    }
    s.valid = !r.failed;
    return s;
}

bool H264ProfileHasBSlices(const H264SpsSummary &sps) {
    if (sps.profileIdc == 66) return false;  // Baseline, Constrained Baseline
    if (sps.profileIdc == 44) return false;  // CAVLC 4:4:4 Intra
    // High 10, High 4:2:2 and High 4:4:4 with constraint_set3 are their Intra profiles.
    if ((sps.profileIdc == 110 || sps.profileIdc == 122 || sps.profileIdc == 244) && sps.constraintSet3) return false;
    return true;
}

}  // namespace kestrova::lumacorde
