// The NAL units of an Annex B byte stream as libLumacorde reads them before
// libavcodec does: which codec a packet's units belong to, whether it holds
// a random-access picture, and what an H.264 sequence parameter set says
// about reordering.
#ifndef KESTROVA_LUMACORDE_NAL_UNITS_H
#define KESTROVA_LUMACORDE_NAL_UNITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::lumacorde {

enum class Codec { None, H264, H265 };

// What the units of one packet say about its codec.
struct PacketVerdict {
    Codec codec = Codec::None;   // the codec its deciding units belong to; None without any
    bool randomAccess = false;   // it holds a random-access picture of that codec (H.264 IDR, H.265 IRAP)
    bool parameterSets = false;  // it holds that codec's first parameter set (H.264 SPS, H.265 VPS)
    bool h264Sps = false;        // it holds an H.264 sequence parameter set (see firstH264Sps)
    size_t firstH264Sps = 0;     // offset and size of the first one's NAL unit (header byte on)
    size_t firstH264SpsSize = 0;
};

// Reads the NAL units of data (Annex B: each after a 00 00 01 start code).
// A packet with deciding units of both codecs is an H.264 one: H.264's
// deciding units never read as units of an H.265 base layer, while a few
// rare H.264 units can read as H.265 ones. See docs/companions.md.
PacketVerdict ReadPacket(const uint8_t *data, size_t size);

// What the decoder takes from an H.264 sequence parameter set.
struct H264SpsSummary {
    bool valid = false;
    int profileIdc = 0;
    bool constraintSet3 = false;
    int maxNumRefFrames = 0;
    bool bitstreamRestriction = false;  // the VUI bounds reordering (max_num_reorder_frames)
    int maxNumReorderFrames = 0;
    size_t vuiFlagBit = 0;  // bit offset of vui_parameters_present_flag in the unit's RBSP (header byte on)
};

// Parses the RBSP of an H.264 SPS unit (header byte on).
H264SpsSummary ParseH264Sps(const std::vector<uint8_t> &rbsp);

// Whether the profile of the SPS can have B slices (Baseline and the intra
// profiles cannot).
bool H264ProfileHasBSlices(const H264SpsSummary &sps);

}  // namespace kestrova::lumacorde

#endif
