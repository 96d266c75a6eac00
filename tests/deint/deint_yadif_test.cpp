// The deinterlacer beside ffmpeg's yadif on the same interlaced frames: at
// widths that are no multiple of 8 (and odd chroma widths) each plane comes
// as close to yadif as at 720, the width of whole groups. Unwritten right
// columns (a stripe of zeros) cost such a frame some 20 dB.
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"
#include "media.h"

namespace {

using namespace deint_test;
using kestrova::test::Bytes;
using kestrova::test::HaveProgram;
using kestrova::test::ReadFile;
using kestrova::test::Shell;
using kestrova::test::TempDir;

constexpr int32_t kHeight = 576;
constexpr int kFrames = 10;
constexpr double kAllowedDrop = 2.0;  // dB below the 720-wide figure

struct PlanePsnr {
    double y = 0, u = 0, v = 0;
};

double Psnr(const uint8_t *a, const uint8_t *b, size_t n) {
    double squares = 0;
    for (size_t k = 0; k < n; ++k) {
        const double d = double(a[k]) - double(b[k]);
        squares += d * d;
    }
    if (squares == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / squares);
}

// Mean PSNR per plane against yadif over the frames after the first (both warm up on it).
PlanePsnr AgainstYadif(int32_t width) {
    TempDir dir;
    const std::string src = (dir / "src.yuv").string(), ref = (dir / "ref.yuv").string();
    const std::string size = std::to_string(width) + "x" + std::to_string(kHeight);
    // Two progressive frames of moving content woven into one interlaced frame, top field first.
    EXPECT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=50 -frames:v " +
                      std::to_string(kFrames) + " -vf tinterlace=mode=interleave_top -pix_fmt yuv420p -f rawvideo '" +
                      src + "'"));
    EXPECT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i '" +
                      src + "' -vf yadif=mode=send_frame:parity=tff:deint=all -f rawvideo '" + ref + "'"));
    const Bytes input = ReadFile(src);
    const Bytes yadif = ReadFile(ref);
    const int32_t cw = width / 2;
    const size_t lumaBytes = size_t(width) * kHeight;
    const size_t chromaBytes = size_t(cw) * (kHeight / 2);
    const size_t frameBytes = lumaBytes + 2 * chromaBytes;
    PlanePsnr mean;
    EXPECT_EQ(input.size(), frameBytes * kFrames);
    EXPECT_EQ(yadif.size(), input.size());
    if (input.size() != frameBytes * kFrames || yadif.size() != input.size()) return mean;

    // The fields as the decoder hands them out: every other row of the frame, at twice its pitch.
    const Geometry g{width, kHeight / 2, 2 * width, 2 * cw, width, cw};
    DeintState *raw = nullptr;
    EXPECT_EQ(DeintCreate(&raw, g.width, g.fieldHeight, g.inYStride, g.inUVStride, g.outYStride, g.outUVStride),
              DEINT_OK);
    StatePtr s(raw);
    if (!s) return mean;
    std::vector<uint8_t> out(frameBytes, 0);
    uint8_t *outY = out.data(), *outU = outY + lumaBytes, *outV = outU + chromaBytes;
    for (int f = 0; f < kFrames; ++f) {
        const uint8_t *y = input.data() + f * frameBytes, *u = y + lumaBytes, *v = u + chromaBytes;
        EXPECT_EQ(DeintProcess(s.get(), outY, outU, outV, y, u, v, 1), DEINT_OK);
        EXPECT_EQ(DeintProcess(s.get(), outY, outU, outV, y + width, u + cw, v + cw, 2), DEINT_OK);
        if (f == 0) continue;
        const uint8_t *r = yadif.data() + f * frameBytes;
        mean.y += Psnr(outY, r, lumaBytes) / (kFrames - 1);
        mean.u += Psnr(outU, r + lumaBytes, chromaBytes) / (kFrames - 1);
        mean.v += Psnr(outV, r + lumaBytes + chromaBytes, chromaBytes) / (kFrames - 1);
    }
    std::printf("width %d against yadif: Y %.1f dB, U %.1f dB, V %.1f dB\n", width, mean.y, mean.u, mean.v);
    return mean;
}

class AgainstYadifAtWidth : public testing::TestWithParam<int32_t> {};

TEST_P(AgainstYadifAtWidth, EveryPlaneAsCloseAsAtWholeGroups) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    static const PlanePsnr whole = AgainstYadif(720);
    const PlanePsnr at = AgainstYadif(GetParam());
    EXPECT_GE(at.y, whole.y - kAllowedDrop) << "luma";
    EXPECT_GE(at.u, whole.u - kAllowedDrop) << "U";
    EXPECT_GE(at.v, whole.v - kAllowedDrop) << "V";
}

// Luma tails of 2, 0, 4 and 6 columns; chroma widths 353 and 359 are odd.
INSTANTIATE_TEST_SUITE_P(Widths, AgainstYadifAtWidth, testing::Values(706, 712, 716, 718),
                         [](const testing::TestParamInfo<int32_t> &info) { return std::to_string(info.param); });

}  // namespace
