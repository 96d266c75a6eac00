// What the tests of the H.264 library share: an owner for its handle, and
// its pictures packed.
#ifndef KESTROVA_TESTS_H264_LIBRARY_H
#define KESTROVA_TESTS_H264_LIBRARY_H

#include "kestrova/companion/h264dec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova::test {

struct DecoderCloser {
    void operator()(void *h) const { Hi264DecDestroy(h); }
};
using DecoderPtr = std::unique_ptr<void, DecoderCloser>;

// W x H luma, then the two chroma planes of W/2 x H/2, without the rows'
// padding.
inline std::vector<uint8_t> PackPlanes(const OutFrame &f) {
    std::vector<uint8_t> b;
    const uint32_t w = f.u32OutWidth, h = f.u32OutHeight;
    for (uint32_t r = 0; r < h; ++r)
        b.insert(b.end(), f.pucOutYUV[0] + size_t{r} * f.u32OutYStride,
                 f.pucOutYUV[0] + size_t{r} * f.u32OutYStride + w);
    for (int c = 1; c < 3; ++c)
        for (uint32_t r = 0; r < h / 2; ++r)
            b.insert(b.end(), f.pucOutYUV[c] + size_t{r} * f.u32OutUVStride,
                     f.pucOutYUV[c] + size_t{r} * f.u32OutUVStride + w / 2);
    return b;
}

}  // namespace kestrova::test

#endif
