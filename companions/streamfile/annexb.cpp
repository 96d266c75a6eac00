// H.264 and H.265 Annex B: access units, the picture size of the SPS,
// user-data SEI, the reordering bound of an H.264 SPS, H.265 picture order.

#include "annexb.h"

#include "media/rbsp.h"

#include <algorithm>

namespace kestrova::streamfile {

const uint8_t kUserDataUuid[16] = {0x4b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x76, 0x61,
                                   0x55, 0x73, 0x65, 0x72, 0x44, 0x61, 0x74, 0x61};  // "KestrovaUserData"

namespace {

struct Nal {
    size_t begin;    // first byte of the start code
    size_t payload;  // first byte after the start code (the NAL header)
    size_t end;
};

// The NAL units of an Annex B stream; bytes before the first start code are
// dropped.
std::vector<Nal> FindNals(const uint8_t *d, size_t n) {
    std::vector<Nal> nals;
    size_t i = 0;
    auto nextStart = [&](size_t from, size_t &codeBegin, size_t &after) {
        for (size_t k = from; k + 3 <= n; ++k) {
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
                codeBegin = (k > from && d[k - 1] == 0) ? k - 1 : k;
                after = k + 3;
                return true;
            }
        }
        return false;
    };
    size_t codeBegin = 0, after = 0;
    if (!nextStart(0, codeBegin, after)) return nals;
    for (;;) {
        Nal nal{codeBegin, after, n};
        i = after;
        size_t nb = 0, na = 0;
        const bool more = nextStart(i, nb, na);
        if (more) nal.end = nb;
        if (nal.end > nal.payload) nals.push_back(nal);
        if (!more) break;
        codeBegin = nb;
        after = na;
    }
    return nals;
}

// H.265 NAL unit types.
constexpr int kHevcIdrWRadl = 19, kHevcIdrNLp = 20, kHevcCra = 21, kHevcVps = 32, kHevcSps = 33, kHevcPps = 34,
              kHevcAud = 35, kHevcEos = 36, kHevcPrefixSei = 39;

int NalType(const uint8_t *header, VideoCodec codec) {
    return codec == VideoCodec::H264 ? header[0] & 0x1F : (header[0] >> 1) & 0x3F;
}

// The bytes of the NAL header.
size_t HeaderBytes(VideoCodec codec) { return codec == VideoCodec::H264 ? 1 : 2; }

bool IsSlice(int type, VideoCodec codec) { return codec == VideoCodec::H264 ? type >= 1 && type <= 5 : type < 32; }

// A NAL unit that, after a slice, begins the next access unit.
bool StartsAccessUnit(int type, VideoCodec codec) {
    if (codec == VideoCodec::H264)
        return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    return (type >= kHevcVps && type <= kHevcAud) || type == kHevcPrefixSei || (type >= 41 && type <= 44) ||
           (type >= 48 && type <= 55);
}

// A slice that starts a picture: first_mb_in_slice 0, or
// first_slice_segment_in_pic_flag.
bool FirstSliceOfPicture(const uint8_t *d, const Nal &nal, VideoCodec codec) {
    const size_t at = nal.payload + HeaderBytes(codec);
    return at < nal.end && (d[at] & 0x80);
}

}  // namespace

const char *CodecName(VideoCodec codec) { return codec == VideoCodec::H264 ? "H.264" : "H.265"; }

VideoCodec DetectCodec(const uint8_t *data, size_t n) {
    for (const Nal &nal : FindNals(data, n)) {
        if (nal.end - nal.payload < 2) continue;
        const uint8_t *h = data + nal.payload;
        const int hevcType = NalType(h, VideoCodec::H265), avcType = NalType(h, VideoCodec::H264);
        // forbidden_zero_bit 0, nuh_layer_id 0, nuh_temporal_id_plus1 1: a
        // VPS, SPS, PPS or AUD, or an IRAP slice. No H.264 header byte of an
        // SPS or IDR slice is even, so none reads as one of these.
        if ((h[0] & 0x81) == 0 && h[1] == 1 &&
            ((hevcType >= kHevcVps && hevcType <= kHevcAud) || (hevcType >= 16 && hevcType <= 21)))
            return VideoCodec::H265;
        // An H.264 SPS, PPS or IDR slice (nal_ref_idc non-zero).
        if ((h[0] & 0x80) == 0 && (h[0] & 0x60) != 0 && (avcType == 5 || avcType == 7 || avcType == 8))
            return VideoCodec::H264;
        // Anything else (an SEI of either codec, which ffmpeg's remuxing
        // puts before the parameter sets) decides nothing.
    }
    return VideoCodec::H264;
}

void ParameterSetsFirst(Bytes &au) {
    const std::vector<Nal> nals = FindNals(au.data(), au.size());
    size_t firstSet = nals.size();
    bool otherBefore = false;
    for (size_t i = 0; i < nals.size() && firstSet == nals.size(); ++i) {
        if (nals[i].end - nals[i].payload < 2) continue;
        const int type = NalType(au.data() + nals[i].payload, VideoCodec::H265);
        if (type >= kHevcVps && type <= kHevcPps) firstSet = i;
        else if (type != kHevcAud) otherBefore = true;
    }
    if (!otherBefore || firstSet == nals.size()) return;
    // The delimiter, then the parameter sets, then every other unit, each
    // group in the order it came. A unit moves with every byte up to the next
    // one, so the empty start codes that FindNals skips move with the unit
    // before them and nothing is lost.
    Bytes sorted;
    sorted.reserve(au.size());
    sorted.insert(sorted.end(), au.begin(), au.begin() + ptrdiff_t(nals.front().begin));
    for (int group = 0; group < 3; ++group)
        for (size_t i = 0; i < nals.size(); ++i) {
            const Nal &nal = nals[i];
            const int type = nal.end - nal.payload < 2 ? -1 : NalType(au.data() + nal.payload, VideoCodec::H265);
            const int in = type == kHevcAud ? 0 : type >= kHevcVps && type <= kHevcPps ? 1 : 2;
            const size_t until = i + 1 < nals.size() ? nals[i + 1].begin : au.size();
            if (in == group)
                sorted.insert(sorted.end(), au.begin() + ptrdiff_t(nal.begin), au.begin() + ptrdiff_t(until));
        }
    au = std::move(sorted);
}

bool HoldsSlice(const uint8_t *data, size_t n, VideoCodec codec) {
    for (const Nal &nal : FindNals(data, n))
        if (nal.end - nal.payload >= HeaderBytes(codec) && IsSlice(NalType(data + nal.payload, codec), codec))
            return true;
    return false;
}

std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n, VideoCodec codec) {
    std::vector<Bytes> units;
    Bytes current;
    bool sliceSeen = false;
    for (const Nal &nal : FindNals(data, n)) {
        if (nal.end - nal.payload < HeaderBytes(codec)) {
            current.insert(current.end(), data + nal.begin, data + nal.end);
            continue;
        }
        const int type = NalType(data + nal.payload, codec);
        bool starts = false;
        if (sliceSeen) {
            if (StartsAccessUnit(type, codec)) starts = true;
            else if (IsSlice(type, codec) && FirstSliceOfPicture(data, nal, codec)) starts = true;
        }
        if (starts) {
            units.push_back(std::move(current));
            current.clear();
            sliceSeen = false;
        }
        current.insert(current.end(), data + nal.begin, data + nal.end);
        if (IsSlice(type, codec)) sliceSeen = true;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

namespace {

// Reads the bits of an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(Bytes rbsp) : d_(std::move(rbsp)) {}
    bool Ok() const { return ok_; }
    size_t Pos() const { return pos_; }
    const Bytes &Data() const { return d_; }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= d_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    void Skip(size_t n) {
        for (; n > 0 && ok_; n -= std::min<size_t>(n, 16)) Bits(int(std::min<size_t>(n, 16)));
    }
    uint32_t Ue() {
        int zeros = 0;
        while (Bits(1) == 0 && ok_)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        if (!ok_) return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    Bytes d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writes the bits of an RBSP.
class BitWriter {
public:
    void Bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bits_ % 8 == 0) d_.push_back(0);
            if ((v >> i) & 1u) d_.back() |= uint8_t(0x80u >> (bits_ % 8));
            ++bits_;
        }
    }
    void Ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(uint32_t(x), len + 1);
    }
    // Copies bits [from, to) of an RBSP.
    void Copy(const Bytes &rbsp, size_t from, size_t to) {
        for (size_t p = from; p < to; ++p) Bits((rbsp[p / 8] >> (7 - p % 8)) & 1u, 1);
    }
    // rbsp_trailing_bits, and the bytes.
    Bytes Finish() {
        Bits(1, 1);
        return d_;
    }

private:
    Bytes d_;
    size_t bits_ = 0;
};

using media::AppendEscaped;
using media::Unescape;

// What the H.264 tools read of an SPS, and where its VUI lies.
struct H264Sps {
    uint32_t profile = 0, level = 0;
    bool constraintSet3 = false;
    uint32_t refFrames = 0;
    uint32_t mbsWide = 0, mapUnitsHigh = 0;
    bool frameMbsOnly = true;
    uint32_t width = 0, height = 0;
    size_t vuiFlagAt = 0;          // bit position of vui_parameters_present_flag
    bool vui = false;              // the flag's value
    size_t restrictionFlagAt = 0;  // bit position of bitstream_restriction_flag (with a VUI)
    bool restriction = false;      // its value
    size_t restrictionEnd = 0;     // the bit after the bitstream_restriction fields
};

void SkipHrd(BitReader &b) {
    const uint32_t count = b.Ue() + 1;
    b.Bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && i < 32 && b.Ok(); ++i) {
        b.Ue();
        b.Ue();
        b.Bits(1);
    }
    b.Bits(20);  // four delay lengths
}

// The fields that the high profiles add after seq_parameter_set_id; the
// chroma format they give (1, 4:2:0, for the others).
uint32_t ChromaFormat(BitReader &b, uint32_t profile) {
    uint32_t chroma = 1;
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        chroma = b.Ue();
        if (chroma == 3) b.Bits(1);
        b.Ue();
        b.Ue();
        b.Bits(1);
        if (b.Bits(1)) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (!b.Bits(1)) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && b.Ok(); ++j) {
                    if (next != 0)
                        // 64 bits: a damaged delta may be far outside -128..127.
                        next = static_cast<int>(((last + static_cast<int64_t>(b.Se())) % 256 + 256) % 256);
                    last = next == 0 ? last : next;
                }
            }
        }
        break;
    default: break;
    }
    return chroma;
}

// The VUI, from its flag on: where the bitstream restriction lies.
bool ParseH264Vui(BitReader &b, H264Sps &s) {
    s.vuiFlagAt = b.Pos();
    s.vui = b.Bits(1) != 0;
    if (!s.vui) return b.Ok();
    if (b.Bits(1) && b.Bits(8) == 255) b.Bits(32);  // aspect ratio, a SAR of its own
    if (b.Bits(1)) b.Bits(1);                       // overscan
    if (b.Bits(1)) {                                // video signal type
        b.Bits(4);
        if (b.Bits(1)) b.Bits(24);
    }
    if (b.Bits(1)) {  // chroma location
        b.Ue();
        b.Ue();
    }
    if (b.Bits(1)) b.Skip(65);  // timing
    const bool nalHrd = b.Bits(1) != 0;
    if (nalHrd) SkipHrd(b);
    const bool vclHrd = b.Bits(1) != 0;
    if (vclHrd) SkipHrd(b);
    if (nalHrd || vclHrd) b.Bits(1);  // low_delay_hrd_flag
    b.Bits(1);                        // pic_struct_present_flag
    s.restrictionFlagAt = b.Pos();
    s.restriction = b.Bits(1) != 0;
    if (s.restriction) {
        b.Bits(1);
        for (int i = 0; i < 6; ++i) b.Ue();
    }
    s.restrictionEnd = b.Pos();
    return b.Ok();
}

// Parses an SPS RBSP (after the NAL header byte).
bool ParseH264Sps(BitReader &b, H264Sps &s) {
    s.profile = b.Bits(8);
    s.constraintSet3 = (b.Bits(8) & 0x10) != 0;
    s.level = b.Bits(8);
    b.Ue();  // seq_parameter_set_id
    const uint32_t chroma = ChromaFormat(b, s.profile);
    b.Ue();  // log2_max_frame_num
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.Bits(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        for (uint32_t i = 0; i < cycle && b.Ok(); ++i) b.Se();
    }
    s.refFrames = b.Ue();
    b.Bits(1);  // gaps_in_frame_num_allowed
    s.mbsWide = b.Ue() + 1;
    s.mapUnitsHigh = b.Ue() + 1;
    s.frameMbsOnly = b.Bits(1) != 0;
    if (!s.frameMbsOnly) b.Bits(1);
    b.Bits(1);  // direct_8x8_inference
    uint32_t crop[4] = {0, 0, 0, 0};
    if (b.Bits(1))
        for (uint32_t &c : crop) c = b.Ue();
    if (!b.Ok() || s.mbsWide > 1024 || s.mapUnitsHigh > 1024) return false;
    const uint32_t unitX = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t unitY = (chroma == 1 ? 2 : 1) * (s.frameMbsOnly ? 1 : 2);
    const uint64_t w = uint64_t{s.mbsWide} * 16, h = uint64_t{s.mapUnitsHigh} * 16 * (s.frameMbsOnly ? 1 : 2);
    const uint64_t cw = uint64_t{unitX} * (uint64_t{crop[0]} + crop[1]);
    const uint64_t ch = uint64_t{unitY} * (uint64_t{crop[2]} + crop[3]);
    if (cw >= w || ch >= h) return false;
    s.width = static_cast<uint32_t>(w - cw);
    s.height = static_cast<uint32_t>(h - ch);

    return ParseH264Vui(b, s);
}

// The frames of the level's whole decoded picture buffer (table A-1).
uint32_t MaxDpbFrames(const H264Sps &s) {
    static const struct {
        uint32_t level, mbs;
    } kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},  {21, 4752},
                   {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768}, {42, 34816},
                   {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
    uint32_t mbs = 696320;
    for (const auto &l : kLevels)
        if (l.level == s.level) mbs = l.mbs;
    if (s.level == 11 && s.constraintSet3 && (s.profile == 66 || s.profile == 77 || s.profile == 88))
        mbs = 396;  // level 1b
    const uint64_t frame = uint64_t{s.mbsWide} * s.mapUnitsHigh * (s.frameMbsOnly ? 1 : 2);
    return uint32_t(std::min<uint64_t>(16, mbs / std::max<uint64_t>(frame, 1)));
}

// Rewrites the SPS NAL unit [payload, end) of `nal` (its header first) into
// `out`; `depth` < 0 removes the restriction. false when nothing is to be
// done or the SPS cannot be read.
bool RewriteSps(const uint8_t *nal, size_t n, int64_t depth, Bytes &out) {
    BitReader b(Unescape(nal + 1, n - 1));
    H264Sps s;
    if (!ParseH264Sps(b, s)) return false;
    BitWriter w;
    if (depth < 0) {
        if (!s.vui || !s.restriction) return false;
        w.Copy(b.Data(), 0, s.restrictionFlagAt);
        w.Bits(0, 1);
    } else {
        if (s.vui && s.restriction) return false;
        if (s.vui) {
            w.Copy(b.Data(), 0, s.restrictionFlagAt);
        } else {
            w.Copy(b.Data(), 0, s.vuiFlagAt);
            w.Bits(1, 1);  // vui_parameters_present_flag
            // No aspect ratio, overscan, signal type, chroma location,
            // timing, HRD or picture structure.
            w.Bits(0, 8);
        }
        const uint32_t reorder = uint32_t(std::min<int64_t>(depth, 16));
        w.Bits(1, 1);                                             // bitstream_restriction_flag
        w.Bits(1, 1);                                             // motion_vectors_over_pic_boundaries_flag
        w.Ue(0);                                                  // max_bytes_per_pic_denom: no limit
        w.Ue(0);                                                  // max_bits_per_mb_denom: no limit
        w.Ue(16);                                                 // log2_max_mv_length_horizontal
        w.Ue(16);                                                 // log2_max_mv_length_vertical
        w.Ue(reorder);                                            // max_num_reorder_frames
        w.Ue(std::max({MaxDpbFrames(s), s.refFrames, reorder}));  // max_dec_frame_buffering
    }
    out.assign(nal, nal + 1);
    AppendEscaped(out, w.Finish());
    return true;
}

int RewriteEverySps(Bytes &annexB, int64_t depth) {
    int rewritten = 0;
    const std::vector<Nal> nals = FindNals(annexB.data(), annexB.size());
    Bytes result;
    size_t copied = 0;
    for (const Nal &nal : nals) {
        if ((annexB[nal.payload] & 0x1F) != 7) continue;
        Bytes sps;
        if (!RewriteSps(annexB.data() + nal.payload, nal.end - nal.payload, depth, sps)) continue;
        result.insert(result.end(), annexB.begin() + ptrdiff_t(copied), annexB.begin() + ptrdiff_t(nal.payload));
        result.insert(result.end(), sps.begin(), sps.end());
        copied = nal.end;
        ++rewritten;
    }
    if (rewritten == 0) return 0;
    result.insert(result.end(), annexB.begin() + ptrdiff_t(copied), annexB.end());
    annexB = std::move(result);
    return rewritten;
}

// profile_tier_level() of an H.265 VPS or SPS.
void SkipProfileTierLevel(BitReader &b, uint32_t maxSubLayersMinus1) {
    b.Skip(96);  // the general profile, tier, flags and level
    bool profile[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profile[i] = b.Bits(1) != 0;
        level[i] = b.Bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) b.Bits(2);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profile[i]) b.Skip(88);
        if (level[i]) b.Bits(8);
    }
}

struct HevcSps {
    uint32_t id = 0;
    uint32_t width = 0, height = 0;
    bool separateColourPlanes = false;
    uint32_t log2MaxPocLsb = 4;
    uint32_t subLayers = 0;  // sps_max_sub_layers_minus1
};

// Parses an H.265 SPS RBSP (after the two-byte NAL header) as far as the
// picture order count's length.
bool ParseHevcSps(BitReader &b, HevcSps &s) {
    b.Bits(4);  // sps_video_parameter_set_id
    const uint32_t subLayers = b.Bits(3);
    s.subLayers = subLayers;
    b.Bits(1);
    SkipProfileTierLevel(b, subLayers);
    s.id = b.Ue();
    const uint32_t chroma = b.Ue();
    if (chroma == 3) s.separateColourPlanes = b.Bits(1) != 0;
    const uint32_t w = b.Ue(), h = b.Ue();
    uint32_t window[4] = {0, 0, 0, 0};
    if (b.Bits(1))
        for (uint32_t &c : window) c = b.Ue();
    b.Ue();  // bit depths
    b.Ue();
    s.log2MaxPocLsb = b.Ue() + 4;
    if (!b.Ok() || chroma > 3 || w == 0 || h == 0 || w > 16888 || h > 16888 || s.log2MaxPocLsb > 16) return false;
    const bool sub = !s.separateColourPlanes;
    const uint64_t unitX = sub && (chroma == 1 || chroma == 2) ? 2 : 1, unitY = sub && chroma == 1 ? 2 : 1;
    const uint64_t cw = unitX * (uint64_t{window[0]} + window[1]), ch = unitY * (uint64_t{window[2]} + window[3]);
    if (cw >= w || ch >= h) return false;
    s.width = uint32_t(w - cw);
    s.height = uint32_t(h - ch);
    return true;
}

// scaling_list_data() of an H.265 SPS.
void SkipScalingLists(BitReader &b) {
    for (int size = 0; size < 4 && b.Ok(); ++size)
        for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            if (!b.Bits(1)) {
                b.Ue();  // scaling_list_pred_matrix_id_delta
                continue;
            }
            const int coefficients = std::min(64, 1 << (4 + (size << 1)));
            if (size > 1) b.Se();  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefficients && b.Ok(); ++i) b.Se();
        }
}

// Reads on from where ParseHevcSps stopped to the VUI's field_seq_flag
// (false when the SPS has no VUI or cannot be read that far).
bool HevcFieldSequence(BitReader &b, const HevcSps &s) {
    const bool orderingForEach = b.Bits(1) != 0;
    for (uint32_t i = orderingForEach ? 0 : s.subLayers; i <= s.subLayers; ++i) {
        b.Ue();  // sps_max_dec_pic_buffering_minus1, sps_max_num_reorder_pics, sps_max_latency_increase_plus1
        b.Ue();
        b.Ue();
    }
    for (int i = 0; i < 6; ++i) b.Ue();  // coding and transform block sizes, transform hierarchy depths
    if (b.Bits(1) && b.Bits(1)) SkipScalingLists(b);
    b.Bits(2);        // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (b.Bits(1)) {  // pcm_enabled_flag
        b.Bits(8);
        b.Ue();
        b.Ue();
        b.Bits(1);
    }
    // st_ref_pic_set(i) for each set; a predicted set has a flag or two
    // for each picture of the set before it.
    const uint32_t sets = b.Ue();
    if (sets > 64) return false;
    uint32_t previous = 0;  // NumDeltaPocs of the set before
    for (uint32_t i = 0; i < sets && b.Ok(); ++i) {
        uint32_t pictures = 0;
        if (i != 0 && b.Bits(1)) {
            b.Bits(1);  // delta_rps_sign
            b.Ue();     // abs_delta_rps_minus1
            for (uint32_t j = 0; j <= previous && b.Ok(); ++j)
                if (b.Bits(1) || b.Bits(1)) ++pictures;  // used_by_curr_pic_flag, else use_delta_flag
        } else {
            const uint32_t negative = b.Ue(), positive = b.Ue();
            if (negative > 16 || positive > 16) return false;
            for (uint32_t j = 0; j < negative + positive && b.Ok(); ++j) {
                b.Ue();
                b.Bits(1);
            }
            pictures = negative + positive;
        }
        if (pictures > 32) return false;
        previous = pictures;
    }
    if (b.Bits(1)) {  // long_term_ref_pics_present_flag
        const uint32_t longTerm = b.Ue();
        if (longTerm > 32) return false;
        for (uint32_t i = 0; i < longTerm && b.Ok(); ++i) b.Bits(int(s.log2MaxPocLsb) + 1);
    }
    b.Bits(2);                     // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (!b.Bits(1)) return false;  // vui_parameters_present_flag
    if (b.Bits(1) && b.Bits(8) == 255) b.Bits(32);  // aspect_ratio_idc, the sample aspect ratio
    if (b.Bits(1)) b.Bits(1);                       // overscan
    if (b.Bits(1)) {                                // video signal type
        b.Bits(4);
        if (b.Bits(1)) b.Bits(24);
    }
    if (b.Bits(1)) {  // chroma sample locations
        b.Ue();
        b.Ue();
    }
    b.Bits(1);  // neutral_chroma_indication_flag
    const bool fields = b.Bits(1) != 0;
    return b.Ok() && fields;
}

}  // namespace

bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height, VideoCodec codec) {
    for (const Nal &nal : FindNals(data, n)) {
        if (nal.end - nal.payload <= HeaderBytes(codec)) continue;
        if (codec == VideoCodec::H264) {
            if ((data[nal.payload] & 0x1F) != 7) continue;
            BitReader b(Unescape(data + nal.payload + 1, nal.end - nal.payload - 1));
            H264Sps s;
            // A VUI that cannot be read does not change the size.
            const bool ok = ParseH264Sps(b, s);
            if (!ok && s.width == 0) return false;
            width = s.width;
            height = s.height;
            return true;
        }
        if (NalType(data + nal.payload, codec) != kHevcSps) continue;
        BitReader b(Unescape(data + nal.payload + 2, nal.end - nal.payload - 2));
        HevcSps s;
        if (!ParseHevcSps(b, s)) return false;
        width = s.width;
        // A field-coded stream shows frames of two of its pictures.
        height = HevcFieldSequence(b, s) ? 2 * s.height : s.height;
        return true;
    }
    return false;
}

bool CodesFieldsAsPictures(const uint8_t *data, size_t n) {
    for (const Nal &nal : FindNals(data, n)) {
        if (nal.end - nal.payload <= 2 || NalType(data + nal.payload, VideoCodec::H265) != kHevcSps) continue;
        BitReader b(Unescape(data + nal.payload + 2, nal.end - nal.payload - 2));
        HevcSps s;
        return ParseHevcSps(b, s) && HevcFieldSequence(b, s);
    }
    return false;
}

Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload, VideoCodec codec) {
    Bytes rbsp;
    rbsp.push_back(5);  // user data unregistered
    size_t size = 16 + payload.size();
    while (size >= 255) {
        rbsp.push_back(0xFF);
        size -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(size));
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);  // rbsp trailing bits

    Bytes nal = {0, 0, 0, 1};
    if (codec == VideoCodec::H264) nal.push_back(0x06);
    else nal.insert(nal.end(), {uint8_t(kHevcPrefixSei << 1), 0x01});
    AppendEscaped(nal, rbsp);
    return nal;
}

void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal, VideoCodec codec) {
    for (const Nal &n : FindNals(au.data(), au.size())) {
        if (n.end - n.payload >= HeaderBytes(codec) && IsSlice(NalType(au.data() + n.payload, codec), codec)) {
            au.insert(au.begin() + static_cast<ptrdiff_t>(n.begin), nal.begin(), nal.end());
            return;
        }
    }
    au.insert(au.end(), nal.begin(), nal.end());
}

Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text) {
    Bytes b;
    b.reserve(6 + text.size());
    for (uint16_t v : {value1, value2, static_cast<uint16_t>(text.size())}) {
        b.push_back(static_cast<uint8_t>(v & 0xFF));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

int BoundReordering(Bytes &annexB, uint32_t depth) { return RewriteEverySps(annexB, depth); }

int RemoveReorderBound(Bytes &annexB) { return RewriteEverySps(annexB, -1); }

bool HevcPictureOrder::Next(const uint8_t *au, size_t n, Picture &picture) {
    for (const Nal &nal : FindNals(au, n)) {
        if (nal.end - nal.payload < 3) continue;
        const uint8_t *h = au + nal.payload;
        const int type = NalType(h, VideoCodec::H265);
        if ((h[0] & 1) || (h[1] >> 3)) continue;  // a layer other than the base layer
        const int temporalId = (h[1] & 7) - 1;
        if (type == kHevcEos) {
            afterEndOfSequence_ = true;
            continue;
        }
        if (type == kHevcSps) {
            BitReader b(Unescape(h + 2, nal.end - nal.payload - 2));
            HevcSps s;
            if (ParseHevcSps(b, s)) sps_[s.id] = {s.log2MaxPocLsb, s.separateColourPlanes};
            continue;
        }
        if (type == kHevcPps) {
            BitReader b(Unescape(h + 2, nal.end - nal.payload - 2));
            Pps p;
            const uint32_t id = b.Ue();
            p.sps = b.Ue();
            b.Bits(1);  // dependent_slice_segments_enabled_flag
            p.outputFlagPresent = b.Bits(1) != 0;
            p.extraSliceHeaderBits = b.Bits(3);
            if (b.Ok()) pps_[id] = p;
            continue;
        }
        if (type >= 32 || !(h[2] & 0x80)) continue;                  // not the first slice segment of a picture
        if ((type >= 10 && type <= 15) || type >= 22) return false;  // reserved
        BitReader b(Unescape(h + 2, nal.end - nal.payload - 2));
        b.Bits(1);  // first_slice_segment_in_pic_flag
        const bool irap = type >= 16 && type <= 23;
        if (irap) b.Bits(1);  // no_output_of_prior_pics_flag
        const auto pps = pps_.find(b.Ue());
        if (pps == pps_.end()) return false;
        const auto sps = sps_.find(pps->second.sps);
        if (sps == sps_.end()) return false;
        b.Bits(int(pps->second.extraSliceHeaderBits));
        b.Ue();  // slice_type
        if (pps->second.outputFlagPresent) b.Bits(1);
        if (sps->second.separateColourPlanes) b.Bits(2);
        const bool idr = type == kHevcIdrWRadl || type == kHevcIdrNLp;
        const int32_t lsb = idr ? 0 : int32_t(b.Bits(int(sps->second.log2MaxPocLsb)));
        if (!b.Ok()) return false;
        const int32_t maxLsb = int32_t(1) << sps->second.log2MaxPocLsb;
        // An IRAP picture with NoRaslOutputFlag: IDR, BLA, or a CRA first or
        // after an end of sequence.
        const bool restart = irap && (type != kHevcCra || first_ || afterEndOfSequence_);
        int32_t msb = 0;
        if (!restart) {
            const int32_t prevLsb = prevTid0Poc_ & (maxLsb - 1), prevMsb = prevTid0Poc_ - prevLsb;
            if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) msb = prevMsb + maxLsb;
            else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) msb = prevMsb - maxLsb;
            else msb = prevMsb;
        }
        picture.poc = msb + lsb;
        picture.newSequence = restart;
        // The previous picture of temporal id 0 that is not a RASL, RADL or
        // sub-layer non-reference picture.
        const bool leading = type >= 6 && type <= 9, subLayerNonReference = type <= 14 && type % 2 == 0;
        if (temporalId == 0 && !leading && !subLayerNonReference) prevTid0Poc_ = picture.poc;
        first_ = false;
        afterEndOfSequence_ = false;
        return true;
    }
    return false;
}

}  // namespace kestrova::streamfile
