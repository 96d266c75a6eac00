// Which video codec an Annex B byte stream holds, told by its parameter
// sets, for the tools' summaries.
#ifndef KESTROVA_TOOLS_VIDEOCODEC_H
#define KESTROVA_TOOLS_VIDEOCODEC_H

#include <cstddef>
#include <cstdint>

namespace kestrova::tools {

enum class VideoCodec { Unknown, H264, H265 };

// The codec of the first parameter set in the n bytes: an H.265 VPS, SPS or
// PPS (NAL types 32..34 of the two-byte header, layer 0, temporal id 0), or
// an H.264 SPS or PPS (types 7 and 8 of the one-byte header). The H.265
// header bytes of those units (0x40, 0x42, 0x44 then 0x01) read as H.264
// NAL types 0, 2 and 4, none of which is a parameter set, and the H.264
// SPS and PPS bytes (0x07, 0x08 with any nal_ref_idc) read as reserved
// H.265 types, so neither is taken for the other. Unknown when there is none.
VideoCodec FindVideoCodec(const uint8_t *data, size_t n);

// "H.264", "H.265" or "unknown".
const char *VideoCodecName(VideoCodec codec);

}  // namespace kestrova::tools

#endif
