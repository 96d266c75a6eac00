// deint_pitch_test.cpp -- fields handed over as every other row of a
// decoded frame (pitch twice the frame's), as the H.264 library hands them
// out: the state keeps them packed, and the frames, chroma and counters are
// those of the same fields at a pitch of their own. DeintTakeField keeps a
// state in the step DeintProcess would, and so does a first field whose
// chroma goes straight out (DeintProcessFirst).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace deint_test {
namespace {

// A decoded frame as the decoder holds it: 2 * fieldHeight luma rows at `linesize`, chroma at `uvLinesize`.
struct DecodedFrame {
    std::vector<uint8_t> y, u, v;
    int32_t linesize, uvLinesize;
};

struct PitchCase {
    const char *name;
    int32_t width, fieldHeight, linesize, uvLinesize;
};

// A textured background, a block that moves between frames, stretches that stand still, junk in the padding.
std::vector<DecodedFrame> MakeFrames(const PitchCase &c, int count) {
    std::mt19937 rng(11);
    std::vector<DecodedFrame> frames;
    const int32_t rows = 2 * c.fieldHeight;
    for (int f = 0; f < count; ++f) {
        DecodedFrame d{std::vector<uint8_t>(size_t(rows) * c.linesize),
                       std::vector<uint8_t>(size_t(c.fieldHeight) * c.uvLinesize),
                       std::vector<uint8_t>(size_t(c.fieldHeight) * c.uvLinesize), c.linesize, c.uvLinesize};
        const int32_t shift = (f / 3) * 5;  // three frames alike, then a step
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t x = 0; x < c.linesize; ++x) {
                int v = 50 + ((x / 6 + r / 3) % 2) * 90;
                const int32_t mx = x - shift;
                if (mx >= 8 && mx < c.width / 3 && r >= 1 && r < rows - 1) v = 20 + (mx * 13 + r * 7) % 210;
                if (x >= c.width) v = int(rng() & 255);
                d.y[size_t(r) * c.linesize + x] = uint8_t(v);
            }
        }
        for (size_t k = 0; k < d.u.size(); ++k) {
            d.u[k] = uint8_t(rng());
            d.v[k] = uint8_t(rng());
        }
        frames.push_back(std::move(d));
    }
    return frames;
}

// Parity p (1 or 2) of a decoded frame copied into planes at the reference pitches.
Field CopyField(const Geometry &ref, const DecodedFrame &d, int32_t parity) {
    Field out(ref, 0x5C);
    const int32_t skip = parity - 1;
    for (int32_t r = 0; r < ref.fieldHeight; ++r)
        std::memcpy(&out.y[size_t(r) * ref.inYStride], &d.y[size_t(2 * r + skip) * d.linesize], size_t(ref.width));
    for (int32_t r = 0; r < ref.fieldHeight / 2; ++r) {
        std::memcpy(&out.u[size_t(r) * ref.inUVStride], &d.u[size_t(2 * r + skip) * d.uvLinesize],
                    size_t(ref.width / 2));
        std::memcpy(&out.v[size_t(r) * ref.inUVStride], &d.v[size_t(2 * r + skip) * d.uvLinesize],
                    size_t(ref.width / 2));
    }
    return out;
}

int32_t ProcessView(DeintState *s, Frame &out, const DecodedFrame &d, int32_t parity) {
    const ptrdiff_t skip = parity - 1;
    return DeintProcess(s, out.y.data(), out.u.data(), out.v.data(), d.y.data() + skip * d.linesize,
                        d.u.data() + skip * d.uvLinesize, d.v.data() + skip * d.uvLinesize, parity);
}

int32_t TakeView(DeintState *s, const DecodedFrame &d, int32_t parity) {
    const ptrdiff_t skip = parity - 1;
    return DeintTakeField(s, d.y.data() + skip * d.linesize, d.u.data() + skip * d.uvLinesize,
                          d.v.data() + skip * d.uvLinesize, parity);
}

class DeintPitch : public testing::TestWithParam<std::tuple<DeintKernel, PitchCase>> {};

TEST_P(DeintPitch, FieldViewsGiveTheFramesOfOwnPitchFields) {
    const auto &[kernel, c] = GetParam();
    DEINT_SKIP_UNLESS_RUNS(kernel);
    const Geometry views{c.width, c.fieldHeight, 2 * c.linesize, 2 * c.uvLinesize, c.width, c.width / 2};
    // Pitches of whole 8-byte groups below twice the width: the block copies take every byte in use.
    const Geometry ref{c.width, c.fieldHeight, (c.width & ~7) + 8, ((c.width / 2) & ~7) + 8, c.width, c.width / 2};
    StatePtr viewed = MakeState(views, kernel), copied = MakeState(ref, kernel), taking = MakeState(views, kernel);
    ASSERT_TRUE(viewed && copied && taking);
    EXPECT_EQ(viewed->historyStride, (c.width + 15) & ~15) << "the history is packed";
    EXPECT_LT(viewed->history[1] - viewed->history[0], ptrdiff_t(c.fieldHeight) * views.inYStride);

    const std::vector<DecodedFrame> frames = MakeFrames(c, 12);
    Frame a(views), b(ref), t(views);
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const bool skipFrame = f == 4 || f == 5 || f == 9;
        for (int32_t parity = 1; parity <= 2; ++parity) {
            ASSERT_EQ(ProcessView(viewed.get(), a, frames[f], parity), 0);
            ASSERT_EQ(Process(copied.get(), b, CopyField(ref, frames[f], parity), parity), DEINT_OK);
            if (skipFrame || parity == 1) ASSERT_EQ(TakeView(taking.get(), frames[f], parity), 0);
            else ASSERT_EQ(ProcessView(taking.get(), t, frames[f], parity), 0);
            ASSERT_EQ(StillCounters(viewed.get()), StillCounters(copied.get()));
            ASSERT_EQ(StillCounters(taking.get()), StillCounters(viewed.get()));
        }
        ASSERT_EQ(a.y, b.y);
        ASSERT_EQ(a.u, b.u);
        ASSERT_EQ(a.v, b.v);
        if (!skipFrame) {
            ASSERT_EQ(t.y, a.y);
            ASSERT_EQ(t.u, a.u);
            ASSERT_EQ(t.v, a.v);
        }
    }
}

int32_t ProcessFirstView(DeintState *s, Frame &out, const DecodedFrame &d) {
    return DeintProcessFirst(s, out.u.data(), out.v.data(), d.y.data(), d.u.data(), d.v.data());
}

// A first field's chroma written out at once (DeintProcessFirst) gives the frames, chroma and counters
// of the stored way, also when the output is written over between the fields and the chroma was taken
// back first (DeintKeepChroma), and when a stored first field follows one written out.
TEST_P(DeintPitch, ChromaWrittenAtTheFirstFieldGivesTheStoredFrames) {
    const auto &[kernel, c] = GetParam();
    DEINT_SKIP_UNLESS_RUNS(kernel);
    const Geometry views{c.width, c.fieldHeight, 2 * c.linesize, 2 * c.uvLinesize, c.width, c.width / 2};
    StatePtr stored = MakeState(views, kernel), first = MakeState(views, kernel);
    ASSERT_TRUE(stored && first);
    const std::vector<DecodedFrame> frames = MakeFrames(c, 9);
    Frame a(views), b(views);
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const DecodedFrame &d = frames[f];
        ASSERT_EQ(ProcessView(stored.get(), a, d, 1), 0);
        ASSERT_EQ(ProcessView(stored.get(), a, d, 2), 0);
        if (f % 3 == 2) {
            ASSERT_EQ(ProcessView(first.get(), b, d, 1), 0) << "a stored first field after written-out ones";
        } else {
            ASSERT_EQ(ProcessFirstView(first.get(), b, d), 0);
            if (f % 3 == 1) {
                ASSERT_EQ(DeintKeepChroma(first.get(), b.u.data(), b.v.data()), 0);
                std::fill(b.u.begin(), b.u.end(), uint8_t(0x11));
                std::fill(b.v.begin(), b.v.end(), uint8_t(0x22));
                ASSERT_EQ(DeintKeepChroma(first.get(), b.u.data(), b.v.data()), 0) << "a second time: nothing";
            }
        }
        ASSERT_EQ(ProcessView(first.get(), b, d, 2), 0);
        ASSERT_EQ(StillCounters(first.get()), StillCounters(stored.get()));
        ASSERT_EQ(b.y, a.y);
        // The frame's chroma rows; the last row of an odd chroma height is the caller's.
        const size_t chromaBytes = size_t(2 * (c.fieldHeight / 2)) * size_t(views.outUVStride);
        ASSERT_TRUE(std::equal(b.u.begin(), b.u.begin() + chromaBytes, a.u.begin()));
        ASSERT_TRUE(std::equal(b.v.begin(), b.v.begin() + chromaBytes, a.v.begin()));
    }
}

TEST(DeintProcessFirst, RefusesNullPlanes) {
    const Geometry g = Packed(128, 4);
    StatePtr s = MakeState(g, DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const Field in(g, 7);
    Frame out(g);
    uint8_t *u = out.u.data(), *v = out.v.data();
    EXPECT_EQ(DeintProcessFirst(nullptr, u, v, in.y.data(), in.u.data(), in.v.data()), DEINT_ERR_NULL);
    EXPECT_EQ(DeintProcessFirst(s.get(), nullptr, v, in.y.data(), in.u.data(), in.v.data()), DEINT_ERR_NULL);
    EXPECT_EQ(DeintProcessFirst(s.get(), u, nullptr, in.y.data(), in.u.data(), in.v.data()), DEINT_ERR_NULL);
    EXPECT_EQ(DeintProcessFirst(s.get(), u, v, nullptr, in.u.data(), in.v.data()), DEINT_ERR_NULL);
    EXPECT_EQ(DeintProcessFirst(s.get(), u, v, in.y.data(), nullptr, in.v.data()), DEINT_ERR_NULL);
    EXPECT_EQ(DeintProcessFirst(s.get(), u, v, in.y.data(), in.u.data(), nullptr), DEINT_ERR_NULL);
    EXPECT_EQ(DeintKeepChroma(nullptr, u, v), DEINT_ERR_NULL);
    EXPECT_EQ(DeintKeepChroma(s.get(), nullptr, v), DEINT_ERR_NULL);
    EXPECT_EQ(DeintKeepChroma(s.get(), u, nullptr), DEINT_ERR_NULL);
    EXPECT_TRUE(std::all_of(out.y.begin(), out.y.end(), [](uint8_t b) { return b == kUntouched; }));
}

TEST(DeintTakeField, RefusesWhatDeintProcessRefuses) {
    const Geometry g = Packed(128, 4);
    StatePtr s = MakeState(g, DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const Field in(g, 7);
    EXPECT_EQ(DeintTakeField(nullptr, in.y.data(), in.u.data(), in.v.data(), 1), DEINT_ERR_NULL);
    EXPECT_EQ(DeintTakeField(s.get(), nullptr, in.u.data(), in.v.data(), 2), DEINT_ERR_NULL);
    EXPECT_EQ(DeintTakeField(s.get(), in.y.data(), nullptr, in.v.data(), 1), DEINT_ERR_NULL);
    EXPECT_EQ(DeintTakeField(s.get(), in.y.data(), in.u.data(), in.v.data(), 3), DEINT_ERR_PARITY);
    EXPECT_EQ(DeintTakeField(s.get(), in.y.data(), nullptr, nullptr, 2), DEINT_OK) << "a second field needs no chroma";
}

constexpr PitchCase kPitchCases[] = {
    {"D1", 720, 288, 768, 384},
    {"OddSizes", 138, 7, 160, 80},
    {"PitchExactlyTwice", 1920, 12, 1920, 960},
    {"WidthOffGroups", 133, 9, 144, 72},
};

INSTANTIATE_TEST_SUITE_P(Kernels, DeintPitch,
                         testing::Combine(testing::ValuesIn(BuiltKernels()), testing::ValuesIn(kPitchCases)),
                         [](const auto &info) {
                             return std::string(DeintKernelName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace deint_test
