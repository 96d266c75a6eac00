// The frame a parity-2 call builds, run for every kernel this processor has:
// layout, warm-up, the still decision and its counters, the two values of
// the odd rows, border columns, weave regions and the results of bad calls.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

// Feeds small synthetic fields to a kernel and checks the output frame byte by byte against
// hand-worked values, a simple layout model or a second state of the same kernel. Make gives each
// test its own state, so history starts at the grey warm-up and no test leans on another. A
// parity-1 call stores its planes in that state and the parity-2 call after it builds the frame,
// so the order of calls matters. BlockStep and Stripes set motion and horizontal detail to exact
// amounts, which lets the tests sit right on a threshold.
class DeintFrame : public testing::TestWithParam<DeintKernel> {
protected:
    void SetUp() override { DEINT_SKIP_UNLESS_RUNS(GetParam()); }
    StatePtr Make(const Geometry &g) { return MakeState(g, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, DeintFrame, testing::ValuesIn(BuiltKernels()), KernelParamName);

void FillRandom(Field &f, uint32_t seed) {
    // The standard fixes the output of mt19937, so a seed gives the same planes with any library.
    // Fields get different seeds so that a pixel copied from the wrong one shows up.
    std::mt19937 rng(seed);
    for (auto *plane : {&f.y, &f.u, &f.v})
        for (auto &b : *plane) b = uint8_t(rng());
}

// Value of every odd row 3 .. frameHeight - 3 at columns 2 .. width - 3 (the kernel's own columns).
void ExpectOddInterior(const Frame &out, const Geometry &g, uint8_t value, int frame) {
    // Rows 1 and 2 * fieldHeight - 1 are left out because they repeat a field line. With
    // fieldHeight 8 the loop visits 3, 5 .. 13. ASSERT leaves only this helper, so the caller
    // carries on after a failure.
    for (int32_t r = 3; r <= 2 * g.fieldHeight - 3; r += 2)
        for (int32_t c = 2; c < g.width - 2; ++c)
            ASSERT_EQ(out.at(r, c), value) << "frame " << frame << " row " << r << " column " << c;
}

TEST_P(DeintFrame, ParityOneOnlyStores) {
    const Geometry g = Packed(128, 4);
    StatePtr s = Make(g);
    Field top(g);
    FillRandom(top, 1);
    Frame out(g);
    ASSERT_EQ(Process(s.get(), out, top, 1), DEINT_OK);
    // A new Frame holds kUntouched throughout, so equality means the call left the planes alone.
    const Frame untouched(g);
    EXPECT_EQ(out.y, untouched.y);
    EXPECT_EQ(out.u, untouched.u);
    EXPECT_EQ(out.v, untouched.v);
}

TEST_P(DeintFrame, ParityTwoFirstGivesGreyEvenRowsAndChroma) {
    const Geometry g = Packed(128, 6);
    StatePtr s = Make(g);
    Field bottom(g, 30);
    Frame out(g);
    ASSERT_EQ(Process(s.get(), out, bottom, 2), DEINT_OK);
    // No parity-1 field has come in yet, so the even rows show the state's initial 128 and not the
    // 30 of the field just given.
    for (int32_t r = 0; r < 2 * g.fieldHeight; r += 2)
        for (int32_t c = 0; c < g.width; ++c) ASSERT_EQ(out.at(r, c), 128) << r << "," << c;
    EXPECT_TRUE(std::all_of(out.u.begin(), out.u.end(), [](uint8_t b) { return b == 128; }));
    EXPECT_TRUE(std::all_of(out.v.begin(), out.v.end(), [](uint8_t b) { return b == 128; }));
}

// Width 134 (tail of 6 past the last group of 8, chroma width 67), odd field height, pitches above the
// widths: every column is written, and only the last chroma row (odd field height) and the pitch bytes
// past the rows stay as they were.
TEST_P(DeintFrame, LayoutOfTheFrameOverEveryColumn) {
    // In order: width, field height, luma and chroma pitch of the input, then of the output. The
    // four pitches differ, so mixing them up shifts rows and fails.
    const Geometry g{134, 7, 141, 70, 139, 75};
    StatePtr s = Make(g);
    Field top(g), bottom(g);
    FillRandom(top, 2);
    FillRandom(bottom, 3);
    Frame out(g);
    ProcessFrame(s.get(), out, top, bottom);
    const int32_t rows = 2 * g.fieldHeight;
    for (int32_t r = 0; r < rows; ++r) {
        const bool even = r % 2 == 0;
        const bool repeated = r == 1 || r == rows - 1;
        const int32_t source = even ? r / 2 : (r == 1 ? 0 : (r == rows - 1 ? g.fieldHeight - 1 : (r - 1) / 2));
        for (int32_t c = 0; c < g.outYStride; ++c) {
            const bool border = c < 2 || c == g.width - 2 || c == g.width - 1;
            uint8_t expected = kUntouched;
            if (c >= g.width) {
                // past the row
            } else if (even || repeated || border) {
                expected = top.at(source, c);
            } else {
                continue;  // interpolated
            }
            ASSERT_EQ(out.at(r, c), expected) << "row " << r << " column " << c;
        }
    }
    for (const auto *plane : {&out.u, &out.v}) {
        const auto &stored = plane == &out.u ? top.u : top.v;
        for (int32_t r = 0; r < g.fieldHeight; ++r) {
            for (int32_t c = 0; c < g.outUVStride; ++c) {
                const bool written = r < 2 * (g.fieldHeight / 2) && c < g.width / 2;
                const uint8_t expected = written ? stored[size_t(r / 2) * g.inUVStride + c] : kUntouched;
                ASSERT_EQ((*plane)[size_t(r) * g.outUVStride + c], expected) << "chroma row " << r << " column " << c;
            }
        }
    }
}

TEST_P(DeintFrame, ChromaOfTheLaterParityOneFieldWinsAndParityTwoChromaIsIgnored) {
    const Geometry g = Packed(128, 4);
    StatePtr a = Make(g), b = Make(g);
    Field first(g), second(g), bottom(g), otherBottom(g);
    FillRandom(first, 4);
    FillRandom(second, 5);
    FillRandom(bottom, 6);
    otherBottom = bottom;
    std::fill(otherBottom.u.begin(), otherBottom.u.end(), 7);
    Frame outA(g), outB(g);
    ASSERT_EQ(Process(a.get(), outA, first, 1), DEINT_OK);
    ASSERT_EQ(Process(a.get(), outA, second, 1), DEINT_OK);
    ASSERT_EQ(Process(a.get(), outA, bottom, 2), DEINT_OK);
    ASSERT_EQ(Process(b.get(), outB, first, 1), DEINT_OK);
    ASSERT_EQ(Process(b.get(), outB, second, 1), DEINT_OK);
    // Called directly because the chroma pointers have to be null. Parity 2 accepts that, and the
    // frame must equal the one from state a, which was given real chroma.
    ASSERT_EQ(
        DeintProcess(b.get(), outB.y.data(), outB.u.data(), outB.v.data(), otherBottom.y.data(), nullptr, nullptr, 2),
        DEINT_OK);
    EXPECT_EQ(outA.y, outB.y);
    EXPECT_EQ(outA.u, outB.u);
    EXPECT_EQ(outA.v, outB.v);
    // Width 128 makes a chroma row 64 bytes, so these two checks find the second field's first
    // line in output rows 0 and 1.
    EXPECT_EQ(std::memcmp(outA.u.data(), second.u.data(), 64), 0);
    EXPECT_EQ(std::memcmp(outA.u.data() + 64, second.u.data(), 64), 0);
}

// A field whose every 2x2 block sums `step` more than flat `base`, by one offset per row and column parity.
Field BlockStep(const Geometry &g, int base, int step) {
    Field f(g);
    for (int32_t r = 0; r < g.fieldHeight; ++r)
        for (int32_t c = 0; c < g.inYStride; ++c) {
            // Any 2x2 block, at whatever offset, holds each of the four classes once, so its sum
            // grows by exactly step. For 39 the classes add 10, 10, 10 and 9; for 130 they add 33,
            // 33, 32 and 32. Step 0 gives a flat field.
            const int cls = (r & 1) * 2 + (c & 1);
            f.at(r, c) = uint8_t(base + step / 4 + (cls < step % 4 ? 1 : 0));
        }
    return f;
}

// Vertical stripes: every pixel pair has a horizontal step of `amplitude` and no vertical one.
Field Stripes(const Geometry &g, int amplitude) {
    // An amplitude above 155 would wrap in the cast to a byte.
    Field f(g);
    for (int32_t r = 0; r < g.fieldHeight; ++r)
        for (int32_t c = 0; c < g.inYStride; ++c) f.at(r, c) = uint8_t(100 + ((c & 1) ? amplitude : 0));
    return f;
}

// detail is the stripe amplitude of the parity-1 field; motion is the change in 2x2 block sums
// between two successive parity-2 fields.
struct ThresholdCase {
    int detail;
    int motion;
    bool still;
};

TEST_P(DeintFrame, StillWhenMotionIsBelowTheThresholdOfItsDetail) {
    const Geometry g = Packed(128, 8);
    // At detail 44 motion must stay below 40, and at 45 it must stay below 130. Both limits are
    // tried on either side, and 129 with detail 44 shows that the wider limit does not apply
    // there.
    const ThresholdCase cases[] = {{44, 39, true},   {44, 40, false},  {45, 40, true}, {45, 129, true},
                                   {45, 130, false}, {44, 129, false}, {0, 0, true}};
    for (const ThresholdCase &c : cases) {
        StatePtr s = Make(g);
        Frame out(g);
        const Field detail = Stripes(g, c.detail);
        // This frame replaces the grey warm-up, so the next one measures motion between the two
        // chosen parity-2 fields. The parity-1 field is the same in both and adds none.
        ProcessFrame(s.get(), out, detail, BlockStep(g, 100, 0));
        ProcessFrame(s.get(), out, detail, BlockStep(g, 100, c.motion));
        // Only zero or non-zero is compared, because the first frame may already have counted as
        // still against the grey. The first and last lines have no running counter and are
        // skipped.
        for (int32_t r = 1; r < g.fieldHeight - 1; ++r)
            for (int32_t x = 0; x < g.width; ++x)
                ASSERT_EQ(DeintStillCounter(s.get(), r, x) != 0, c.still)
                    << "detail " << c.detail << " motion " << c.motion << " row " << r << " column " << x;
    }
}

TEST_P(DeintFrame, CountersOnlyOnInterpolatedLines) {
    const Geometry g = Packed(128, 4);
    StatePtr s = Make(g);
    Frame out(g);
    const Field flat = BlockStep(g, 128, 0);  // grey: still from the first frame on
    for (int frame = 0; frame < 5; ++frame) ProcessFrame(s.get(), out, flat, flat);
    for (int32_t x = 0; x < g.width; ++x) {
        EXPECT_EQ(DeintStillCounter(s.get(), 0, x), 0);
        EXPECT_EQ(DeintStillCounter(s.get(), 3, x), 0);
        EXPECT_EQ(DeintStillCounter(s.get(), 1, x), 3);
    }
}

// Parity-1 field flat 40 throughout; the parity-2 field per frame and what the odd rows then hold.
TEST_P(DeintFrame, TemporalAverageFromTheFourthStillFrameInARow) {
    // counter is the value after the frame, while the temporal value needs a count of 3 before it:
    // frame 4 reaches 3 and still shows 40, and frame 5 is the first to show the average.
    struct Step {
        int bottom;
        uint8_t counter;
        uint8_t odd;
    };
    const Step steps[] = {
        {10, 0, 40},                                            // against the grey warm-up fields: moving
        {11, 1, 40},  {10, 2, 40},  {11, 3, 40},  {10, 3, 11},  // avg(10, 11) rounds up
        {11, 3, 11},  {200, 0, 40},                             // one moving frame resets
        {200, 1, 40}, {200, 2, 40}, {200, 3, 40}, {200, 3, 200},
    };
    const Geometry g = Packed(128, 8);
    StatePtr s = Make(g);
    Frame out(g);
    const Field top = BlockStep(g, 40, 0);
    int frame = 1;
    for (const Step &step : steps) {
        // Going from 10 to 11 changes a block sum by 4, below the limit of 40 for flat content;
        // going from 11 to 200 changes it by 756.
        ProcessFrame(s.get(), out, top, BlockStep(g, step.bottom, 0));
        ASSERT_EQ(DeintStillCounter(s.get(), 3, 17), step.counter) << "frame " << frame;
        ExpectOddInterior(out, g, step.odd, frame);
        // The border columns take the parity-1 line above even when the interior shows the
        // temporal average, hence 40 in every frame.
        for (int32_t r = 3; r <= 2 * g.fieldHeight - 3; r += 2)
            for (int32_t c : {0, 1, g.width - 2, g.width - 1}) ASSERT_EQ(out.at(r, c), 40) << "border " << c;
        ++frame;
    }
}

// The candidate pairs are up[1] with down[1], up[2] with down[0], and up[0] with down[2]. The pair
// with the smallest difference gives the rounded average.
struct DirectionCase {
    const char *name;
    uint8_t up[3];    // line above at x - 1, x, x + 1
    uint8_t down[3];  // line below
    uint8_t value;
};

TEST_P(DeintFrame, SpatialValueFollowsTheBestDirection) {
    // On a tie vertical comes first, then upper right. In the second case vertical differs by 200
    // and both diagonals by 10; upper right gives avg(100, 110) = 105, where upper left would give
    // 55.
    const DirectionCase cases[] = {
        {"all equal: vertical", {200, 100, 10}, {30, 120, 220}, 110},
        {"diagonals tie below vertical: upper right", {50, 0, 100}, {110, 200, 60}, 105},
        {"vertical ties upper right", {0, 100, 50}, {60, 110, 200}, 105},
        {"vertical ties upper left", {50, 100, 0}, {200, 110, 60}, 105},
        {"upper left alone", {50, 0, 0}, {200, 200, 54}, 52},
        {"upper right alone", {0, 0, 50}, {54, 200, 200}, 52},
        {"avg(0, 255) rounds up", {0, 0, 0}, {255, 255, 255}, 128},
    };
    const Geometry g = Packed(128, 8);
    const int32_t x = 20;
    for (const DirectionCase &c : cases) {
        StatePtr s = Make(g);
        Field top = BlockStep(g, 90, 0);
        for (int k = 0; k < 3; ++k) {
            top.at(2, x - 1 + k) = c.up[k];
            top.at(3, x - 1 + k) = c.down[k];
        }
        Frame out(g);
        ProcessFrame(s.get(), out, top, BlockStep(g, 90, 0));
        EXPECT_EQ(out.at(5, x), c.value) << c.name;
    }
}

struct WeaveCase {
    const char *name;
    DeintRegion region;
    int32_t firstRow;  // first odd output row taken from the field, and how many
    int32_t rows;
};

TEST_P(DeintFrame, WeaveRegionsTakeTheCurrentFieldsLines) {
    // A region is x, y, w, h, and h / 2 rows are copied from the first odd row at or after y. For
    // y 3 and h 5 that is 2 rows, 3 and 5, although row 7 lies inside the region.
    const WeaveCase cases[] = {
        {"even y starts one row down", {8, 2, 16, 6}, 3, 3},
        {"odd y starts on y", {8, 3, 16, 6}, 3, 3},
        {"odd y and odd h miss the last odd row", {8, 3, 16, 5}, 3, 2},
        {"h 1 copies nothing", {0, 4, 136, 1}, 0, 0},
        {"w 0 copies nothing", {0, 0, 0, 16}, 0, 0},
        {"exact columns off the groups", {3, 0, 13, 16}, 1, 8},
        {"whole frame", {0, 0, 136, 16}, 1, 8},
    };
    const Geometry g = Packed(136, 8);
    for (const WeaveCase &c : cases) {
        StatePtr s = Make(g);
        ASSERT_EQ(DeintSetRegions(s.get(), &c.region, 1), DEINT_OK);
        Field bottom(g);
        // Each line has its own value, so an output pixel tells its source: a copied row 7 must
        // show 103.
        for (int32_t r = 0; r < g.fieldHeight; ++r)
            for (int32_t col = 0; col < g.width; ++col) bottom.at(r, col) = uint8_t(100 + r);
        Frame out(g);
        ProcessFrame(s.get(), out, BlockStep(g, 10, 0), bottom);
        for (int32_t r = 1; r < 2 * g.fieldHeight; r += 2) {
            // For firstRow 3 and 3 rows this holds at 3, 5 and 7. A region also overrides the
            // repeated rows and the border columns.
            const bool rowCopied = c.rows > 0 && r >= c.firstRow && r < c.firstRow + 2 * c.rows;
            for (int32_t col = 0; col < g.width; ++col) {
                const bool copied = rowCopied && col >= c.region.x && col < c.region.x + c.region.w;
                ASSERT_EQ(out.at(r, col), copied ? 100 + (r - 1) / 2 : 10)
                    << c.name << ": row " << r << " column " << col;
            }
        }
    }
}

TEST_P(DeintFrame, RegionsFromAListRejectedPartWay) {
    const Geometry g = Packed(136, 8);
    StatePtr s = Make(g);
    // The second region is wider than the 136 columns and is refused, yet the first stays in
    // force: rows 1 and 3, columns 0 to 7.
    const DeintRegion list[2] = {{0, 0, 8, 4}, {0, 0, 200, 4}};
    ASSERT_EQ(DeintSetRegions(s.get(), list, 2), DEINT_ERR_REGIONS);
    Frame out(g);
    ProcessFrame(s.get(), out, BlockStep(g, 10, 0), BlockStep(g, 100, 0));
    EXPECT_EQ(out.at(1, 7), 100);
    EXPECT_EQ(out.at(1, 8), 10);
    EXPECT_EQ(out.at(3, 7), 100);
    EXPECT_EQ(out.at(5, 7), 10);
}

// A false flag passes null for that argument.
struct BadCall {
    const char *name;
    bool state, outY, outU, outV, inY, inU, inV;
    int32_t parity;
    int32_t result;
};

TEST_P(DeintFrame, BadCallsChangeNothing) {
    // A null inY is reported ahead of a wrong parity. Null chroma counts only with parity 1, so
    // null inU with parity 3 reports the parity.
    const BadCall calls[] = {
        {"null state", false, true, true, true, true, true, true, 2, DEINT_ERR_NULL},
        {"null outY", true, false, true, true, true, true, true, 2, DEINT_ERR_NULL},
        {"null outU", true, true, false, true, true, true, true, 1, DEINT_ERR_NULL},
        {"null outV", true, true, true, false, true, true, true, 2, DEINT_ERR_NULL},
        {"null inY", true, true, true, true, false, true, true, 2, DEINT_ERR_NULL},
        {"null inU with parity 1", true, true, true, true, true, false, true, 1, DEINT_ERR_NULL},
        {"null inV with parity 1", true, true, true, true, true, true, false, 1, DEINT_ERR_NULL},
        {"parity 0", true, true, true, true, true, true, true, 0, DEINT_ERR_PARITY},
        {"parity 3", true, true, true, true, true, true, true, 3, DEINT_ERR_PARITY},
        {"null inU and parity 3", true, true, true, true, true, false, true, 3, DEINT_ERR_PARITY},
        {"null inY before parity", true, true, true, true, false, true, true, 7, DEINT_ERR_NULL},
    };
    const Geometry g = Packed(128, 6);
    Field f1(g), f2(g), f3(g), f4(g);
    FillRandom(f1, 11);
    FillRandom(f2, 12);
    FillRandom(f3, 13);
    FillRandom(f4, 14);
    StatePtr twin = Make(g);
    Frame expected(g);
    // The twin sees only the good calls. Each tested state gets a bad call between the same two
    // frames, so a disturbed history can surface in the second one.
    ProcessFrame(twin.get(), expected, f1, f2);
    ProcessFrame(twin.get(), expected, f3, f4);
    for (const BadCall &c : calls) {
        StatePtr s = Make(g);
        Frame out(g);
        ProcessFrame(s.get(), out, f1, f2);
        const Frame before = out;
        const int32_t result =
            DeintProcess(c.state ? s.get() : nullptr, c.outY ? out.y.data() : nullptr, c.outU ? out.u.data() : nullptr,
                         c.outV ? out.v.data() : nullptr, c.inY ? f3.y.data() : nullptr, c.inU ? f3.u.data() : nullptr,
                         c.inV ? f3.v.data() : nullptr, c.parity);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(out.y, before.y) << c.name;
        EXPECT_EQ(out.u, before.u) << c.name;
        ProcessFrame(s.get(), out, f3, f4);
        EXPECT_EQ(out.y, expected.y) << c.name;
        EXPECT_EQ(out.u, expected.u) << c.name;
    }
}

#if defined(__i386__) || defined(__x86_64__)
// The x87 tag byte of FXSAVE: one bit per register in use, 0 when the register stack is empty.
uint8_t X87TagsInUse() {
    // FXSAVE needs 512 bytes aligned to 16. Unlike FNSAVE it does not reset the x87 state, so the
    // measurement leaves the tags as they were.
    alignas(16) unsigned char area[512] = {};
    __asm__ volatile("fxsave %0" : "=m"(area));
    return area[4];
}

// MMX registers alias the x87 stack: a kernel that left MMX state behind would
// leave every register tagged in use, and the caller's next x87 load (long
// double anywhere, and every float or double result on 32-bit x86) overflows
// the stack and yields a NaN.
TEST_P(DeintFrame, LeavesTheX87StackEmptyOnEveryWayOut) {
    const Geometry g = Packed(128, 6);
    StatePtr s = Make(g);
    Field top(g), bottom(g);
    FillRandom(top, 21);
    FillRandom(bottom, 22);
    Frame out(g);
    // Checked first so that registers already in use are not blamed on the kernel.
    ASSERT_EQ(X87TagsInUse(), 0);
    ASSERT_EQ(Process(s.get(), out, top, 1), DEINT_OK);
    EXPECT_EQ(X87TagsInUse(), 0) << "parity 1";
    ASSERT_EQ(Process(s.get(), out, bottom, 2), DEINT_OK);
    EXPECT_EQ(X87TagsInUse(), 0) << "parity 2";
    EXPECT_EQ(Process(s.get(), out, bottom, 3), DEINT_ERR_PARITY);
    EXPECT_EQ(X87TagsInUse(), 0) << "refused parity";
    // volatile keeps the compiler from folding the product, so the load really happens. 0.5 * 3 is
    // exact in binary, and a NaN would compare unequal.
    volatile long double half = 0.5L;
    EXPECT_EQ(half * 3, 1.5L);
}
#endif

}  // namespace
