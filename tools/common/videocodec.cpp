/*
 * Looks for 00 00 01 start codes and judges each unit by the two bytes after them, up to the first
 * parameter set.
 */
#include "videocodec.h"

namespace kestrova::tools {

VideoCodec FindVideoCodec(const uint8_t *data, size_t n) {
    // Keeps both header bytes inside the data; fewer than five bytes give Unknown.
    for (size_t i = 0; i + 4 < n; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t b0 = data[i + 3], b1 = data[i + 4];
        if ((b0 & 0x80) != 0) continue;  // forbidden_zero_bit
        const int h265Type = (b0 >> 1) & 0x3F;
        // For example 0x42 0x01 gives type 33, an SPS.
        if ((b0 & 0x01) == 0 && b1 == 0x01 && h265Type >= 32 && h265Type <= 34) return VideoCodec::H265;
        const int h264Type = b0 & 0x1F;
        if (h264Type == 7 || h264Type == 8) return VideoCodec::H264;
        // With the loop's own step this resumes at b0.
        i += 2;
    }
    return VideoCodec::Unknown;
}

const char *VideoCodecName(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::H265: return "H.265";
    default: return "unknown";
    }
}

}  // namespace kestrova::tools
