// Pictures of the module (packed planar YUV 4:2:0) as RGB, and RGB as PNG
// files: libswscale converts, libavcodec's PNG encoder writes.
#ifndef KESTROVA_TOOLS_PNG_H
#define KESTROVA_TOOLS_PNG_H

#include "image.h"
#include "status.h"

#include <cstdint>
#include <string>

namespace kestrova::tools {

// A width x height picture in the module's layout (Y, then U and V of
// floor(width/2) x floor(height/2)), scaled to outWidth x outHeight RGB.
// false when libswscale refuses.
bool YuvToRgb(const uint8_t *yuv, int width, int height, int outWidth, int outHeight, RgbImage &out);

Status WritePng(const std::string &path, const RgbImage &image);

}  // namespace kestrova::tools

#endif
