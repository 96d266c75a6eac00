// The deinterlacer's interface: creation, regions, version, the processor probe, buffers and error results.
#include <climits>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

// Checks what the deinterlacer's calls accept, which results they return and what state they leave
// behind, without processing a picture. Tables such as this one feed parameterized tests, one
// named case to a row, and many rows move a single value just past a limit. The tests create a
// state through DeintCreate, DeintCreateFor or MakeState and then read its fields directly, so
// they depend on its layout as well as on the interface. Kernel choice is tested with made-up
// processor descriptions, with masked flags and on the machine at hand.
struct CreateCase {
    const char *name;
    int32_t width, fieldHeight, inYStride, inUVStride, outYStride, outUVStride;
    int32_t result;
};

class DeintCreateSizes : public testing::TestWithParam<CreateCase> {};

TEST_P(DeintCreateSizes, AcceptsOrRejects) {
    const CreateCase &c = GetParam();
    // The pointer starts as its own address, which is not null, so a null after a failure can only
    // have been written by the call.
    DeintState *s = reinterpret_cast<DeintState *>(&s);  // must be overwritten either way
    EXPECT_EQ(DeintCreate(&s, c.width, c.fieldHeight, c.inYStride, c.inUVStride, c.outYStride, c.outUVStride),
              c.result);
    if (c.result == DEINT_OK) {
        ASSERT_NE(s, nullptr);
        // The height passed in is that of one field; a frame weaves two, so 4 gives 8.
        EXPECT_EQ(s->frameHeight, 2 * c.fieldHeight);
        EXPECT_EQ(s->regionCount, 0);
        EXPECT_EQ(DeintDestroy(s), DEINT_OK);
    } else {
        EXPECT_EQ(s, nullptr);
    }
}

// The smallest width is 128 and the smallest field height 4. A chroma stride must reach half the
// width rounded down: 64 for 129, 65 for 131. The last row passes every size check, but four
// fields of INT32_MAX lines by INT32_MAX bytes come to just under 2^64 bytes, so it ends in the
// resource error and not the size error.
INSTANTIATE_TEST_SUITE_P(Bounds, DeintCreateSizes,
                         testing::Values(CreateCase{"width128", 128, 4, 128, 64, 128, 64, DEINT_OK},
                                         CreateCase{"width127", 127, 4, 127, 63, 127, 63, DEINT_ERR_SIZE},
                                         CreateCase{"oddWidth", 129, 4, 129, 64, 129, 64, DEINT_OK},
                                         CreateCase{"fieldHeight3", 128, 3, 128, 64, 128, 64, DEINT_ERR_SIZE},
                                         CreateCase{"negativeHeight", 128, -4, 128, 64, 128, 64, DEINT_ERR_SIZE},
                                         CreateCase{"inYStrideBelowWidth", 128, 4, 127, 64, 128, 64, DEINT_ERR_SIZE},
                                         CreateCase{"inUVStrideBelowHalf", 128, 4, 128, 63, 128, 64, DEINT_ERR_SIZE},
                                         CreateCase{"outYStrideBelowWidth", 128, 4, 128, 64, 127, 64, DEINT_ERR_SIZE},
                                         CreateCase{"outUVStrideBelowHalf", 128, 4, 128, 64, 128, 63, DEINT_ERR_SIZE},
                                         CreateCase{"oddWidthHalfRoundsDown", 131, 4, 131, 65, 131, 65, DEINT_OK},
                                         CreateCase{"widePitches", 720, 288, 1024, 512, 800, 400, DEINT_OK},
                                         CreateCase{"beyondAddressSpace", 128, INT32_MAX, INT32_MAX, 64, 128, 64,
                                                    DEINT_ERR_RESOURCES}),
                         [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST(DeintCreate, NullOutIsRejected) { EXPECT_EQ(DeintCreate(nullptr, 128, 4, 128, 64, 128, 64), DEINT_ERR_NULL); }

TEST(DeintCreate, LesserProcessorIsRefusedBeforeAnythingElse) {
#if defined(__i386__) || defined(__x86_64__)
    const uint32_t level3 = DeintCpuFlagsOf({3, false, false});
    DeintState *s = reinterpret_cast<DeintState *>(&s);
    // The flags stay the same throughout and only the first argument, the level, changes: 2 is
    // refused, 3 is enough.
    EXPECT_EQ(DeintCreateFor(2, level3, &s, 128, 4, 128, 64, 128, 64), DEINT_ERR_RESOURCES);
    EXPECT_EQ(s, nullptr);
    // A null out pointer or sizes of 1 have error codes of their own. Getting the resource error
    // instead shows that the processor is checked first.
    EXPECT_EQ(DeintCreateFor(2, level3, nullptr, 128, 4, 128, 64, 128, 64), DEINT_ERR_RESOURCES);
    EXPECT_EQ(DeintCreateFor(2, level3, &s, 1, 1, 1, 1, 1, 1), DEINT_ERR_RESOURCES);
    ASSERT_EQ(DeintCreateFor(3, level3, &s, 128, 4, 128, 64, 128, 64), DEINT_OK);
#  ifdef KESTROVA_DEINT_MMX
    // At level 3 the kernel depends on the build: MMX where it is compiled in, else the scalar
    // code.
    EXPECT_EQ(s->kernel, DeintKernel::Mmx);
#  else
    EXPECT_EQ(s->kernel, DeintKernel::Scalar);
#  endif
    DeintDestroy(s);
#else
    GTEST_SKIP() << "the SIMD level only applies to x86";
#endif
}

TEST(DeintCreate, StartsGreyWithZeroCountersInAlignedBuffers) {
    const Geometry g{130, 5, 133, 67, 130, 65};
    StatePtr s = MakeState(g, DeintKernel::Scalar);
    ASSERT_TRUE(s);
    // Odd sizes make lengths that do not fill whole vectors: 5 lines of 133 bytes are 665 a field,
    // and four fields with 16 bytes in front are 2676. A fill that worked only in whole blocks
    // would miss the tail.
    const size_t fieldBytes = size_t(g.fieldHeight) * g.inYStride;
    const size_t historyBytes = 4 * fieldBytes + 16;
    const size_t chromaBytes = size_t(g.fieldHeight) * g.inUVStride / 2;
    // Grey to the last byte (4 * 665 + 16 and 2 * 67 are no multiples of 8).
    for (size_t k = 0; k < historyBytes; ++k) ASSERT_EQ(s->historyBlock[k], 128) << k;
    for (size_t k = 0; k < chromaBytes; ++k) {
        ASSERT_EQ(s->firstFieldU[k], 128);
        ASSERT_EQ(s->firstFieldV[k], 128);
    }
    for (const uint8_t counter : StillCounters(s.get())) ASSERT_EQ(counter, 0);
    for (const uint8_t *p : {s->historyBlock, s->stillCount, s->firstFieldU, s->firstFieldV, s->history[0]})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The four fields lie back to back behind 16 bytes, here at offsets 16, 681, 1346 and 2011.
    // With this stride only the first is aligned to 16, which is why the loop above checks
    // history[0] alone.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s->history[k], s->historyBlock + 16 + k * fieldBytes);
}

TEST(DeintCreate, PicksTheFastestKernelTheProcessorRuns) {
    StatePtr s(nullptr);
    DeintState *raw = nullptr;
    ASSERT_EQ(DeintCreate(&raw, 128, 4, 128, 64, 128, 64), DEINT_OK);
    s.reset(raw);
    // The expected kernel comes from the same probe, so the test holds on any processor; the next
    // check adds that this one can really run it.
    EXPECT_EQ(s->kernel, DeintKernelFor(DeintCpuFlagsOf(DeintDetectCpu())));
    EXPECT_TRUE(DeintKernelRuns(s->kernel));
#if defined(__aarch64__)
    EXPECT_EQ(s->kernel, DeintKernel::Neon);  // Advanced SIMD needs no probe: without it the NEON tests would not run
#endif
}

#if defined(__i386__) || defined(__x86_64__)
// The widest kernel unless the processor is one where a narrower one measured faster.
struct BestKernelCase {
    const char *name;
    DeintCpu cpu;
    DeintKernel best;
};

class DeintBestKernelTest : public testing::TestWithParam<BestKernelCase> {};

TEST_P(DeintBestKernelTest, TakesTheMeasuredFastest) {
    // Only the choice is computed and the kernel is not run, so each description can be tested on
    // any x86 machine.
    EXPECT_EQ(DeintKernelFor(DeintCpuFlagsOf(GetParam().cpu)), GetParam().best);
}

constexpr DeintKernel kLevel3Kernel =
#  ifdef KESTROVA_DEINT_MMX
    DeintKernel::Mmx;
#  else
    DeintKernel::Scalar;
#  endif

// The first three values are the SIMD level and the AVX2 and AVX-512 flags; short rows leave the
// rest at their defaults. The exception to the widest kernel needs both vendor and family: kAmd
// with 0x1A takes Avx2 despite AVX-512, while kAmd with 0x19 and kOther with 0x1A take Avx512.
// Without AVX the same family falls to Sse2.
INSTANTIATE_TEST_SUITE_P(
    Processors, DeintBestKernelTest,
    testing::Values(
        BestKernelCase{"zen5Avx512", {5, true, true, false, DeintVendor::kAmd, 0x1A}, DeintKernel::Avx2},
        BestKernelCase{"zen4Avx512", {5, true, true, false, DeintVendor::kAmd, 0x19}, DeintKernel::Avx512},
        BestKernelCase{"intelAvx512", {5, true, true, false, DeintVendor::kIntel, 6}, DeintKernel::Avx512},
        BestKernelCase{"unknownVendorFamily1A", {5, true, true, false, DeintVendor::kOther, 0x1A}, DeintKernel::Avx512},
        BestKernelCase{"zen5Avx2Only", {5, true, false, false, DeintVendor::kAmd, 0x1A}, DeintKernel::Avx2},
        BestKernelCase{"zen5NoAvx", {4, false, false, false, DeintVendor::kAmd, 0x1A}, DeintKernel::Sse2},
        BestKernelCase{"sse2Only", {4, false, false}, DeintKernel::Sse2},
        BestKernelCase{"sseWithoutSse2", {3, false, false}, kLevel3Kernel},
        BestKernelCase{"belowLevel3", {2, false, false}, DeintKernel::Scalar}),
    [](const testing::TestParamInfo<BestKernelCase> &info) { return std::string(info.param.name); });
#endif

// A kernel's flags as the mask make DeintCreate take that kernel where this processor runs it, and a
// kernel below it where not; the mask ends with the scope that set it.
TEST(DeintCpuFlagsMask, TakesTheMaskedKernel) {
    // Taken before any mask is set, to be compared again after the loop: a mask that outlived its
    // scope would change the answer.
    const DeintKernel best = DeintKernelFor(DeintCpuFlags());
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        const auto kernel = static_cast<DeintKernel>(k);
        DeintState *raw = nullptr;
        {
            // The mask covers the creation alone. The checks that follow run with the full flags
            // again, so they also show that the state keeps the kernel chosen when it was made.
            const DeintScopedCpuMask mask(DeintKernelFlags(kernel));
            ASSERT_EQ(DeintCreate(&raw, 128, 4, 128, 64, 128, 64), DEINT_OK);
        }
        StatePtr s(raw);
        if (DeintKernelRuns(kernel)) EXPECT_EQ(DeintStateKernel(s.get()), kernel) << DeintKernelName(kernel);
        else EXPECT_NE(DeintStateKernel(s.get()), kernel) << DeintKernelName(kernel);
        // The chosen kernel may need no flag outside the mask. For example, flags 0011 under a
        // mask of 0111 leave 0, while flags 1000 would leave a bit and fail.
        EXPECT_EQ((DeintKernelFlags(DeintStateKernel(s.get())) & ~DeintKernelFlags(kernel)), 0u)
            << DeintKernelName(kernel);
    }
    EXPECT_EQ(DeintKernelFor(DeintCpuFlags()), best);
}

TEST(DeintKernelNames, RoundTripAndRejectUnknown) {
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        DeintKernel kernel = DeintKernel::Scalar;
        ASSERT_TRUE(DeintKernelFromName(DeintKernelName(static_cast<DeintKernel>(k)), &kernel));
        EXPECT_EQ(kernel, static_cast<DeintKernel>(k));
    }
    // A rejected name must leave the output as it was, so it starts with a value that the check
    // below can recognize.
    DeintKernel kernel = DeintKernel::Sse2;
    EXPECT_FALSE(DeintKernelFromName("sse3", &kernel));
    EXPECT_EQ(kernel, DeintKernel::Sse2);
}

TEST(DeintDestroy, NullIsRejected) { EXPECT_EQ(DeintDestroy(nullptr), DEINT_ERR_NULL); }

struct RegionCase {
    const char *name;
    DeintRegion region;
    int32_t result;
};

class DeintRegionBounds : public testing::TestWithParam<RegionCase> {};

// Frame 136 x 16 (fieldHeight 8).
TEST_P(DeintRegionBounds, ChecksEachRectangle) {
    StatePtr s = MakeState(Packed(136, 8), DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const RegionCase &c = GetParam();
    EXPECT_EQ(DeintSetRegions(s.get(), &c.region, 1), c.result);
    // With a single rectangle in the call, a refusal leaves nothing stored and the count at 0.
    EXPECT_EQ(s->regionCount, c.result == DEINT_OK ? 1 : 0);
}

// A rectangle may end exactly at the frame's edge: 100 + 36 = 136 fits, 100 + 37 does not. An
// empty one may sit at the far corner, yet x = 137 is refused even with no width. In the two
// wrapping rows a 32-bit sum such as 136 + INT32_MAX would turn negative and seem to fit, so the
// limit has to be tested in a way that cannot overflow.
INSTANTIATE_TEST_SUITE_P(Bounds, DeintRegionBounds,
                         testing::Values(RegionCase{"whole", {0, 0, 136, 16}, DEINT_OK},
                                         RegionCase{"touchesRightAndBottom", {100, 10, 36, 6}, DEINT_OK},
                                         RegionCase{"emptyAtFarCorner", {136, 16, 0, 0}, DEINT_OK},
                                         RegionCase{"negativeX", {-1, 0, 8, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"xBeyondWidth", {137, 0, 0, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"tooWide", {100, 0, 37, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"negativeW", {8, 0, -1, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"negativeY", {0, -1, 8, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"yBeyondFrame", {0, 17, 8, 0}, DEINT_ERR_REGIONS},
                                         RegionCase{"tooTall", {0, 10, 8, 7}, DEINT_ERR_REGIONS},
                                         RegionCase{"negativeH", {0, 2, 8, -2}, DEINT_ERR_REGIONS},
                                         RegionCase{"widthSumWraps", {136, 0, INT32_MAX, 2}, DEINT_ERR_REGIONS},
                                         RegionCase{"heightSumWraps", {0, 16, 8, INT32_MAX}, DEINT_ERR_REGIONS}),
                         [](const testing::TestParamInfo<RegionCase> &info) { return std::string(info.param.name); });

TEST(DeintSetRegions, CountOutsideOneToFourLeavesRegionsInForce) {
    StatePtr s = MakeState(Packed(136, 8), DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const DeintRegion five[5] = {{0, 0, 8, 2}, {8, 0, 8, 2}, {16, 0, 8, 2}, {24, 0, 8, 2}, {32, 0, 8, 2}};
    ASSERT_EQ(DeintSetRegions(s.get(), five, 2), DEINT_OK);
    // The count is checked before the stored list is touched, so the two regions set above survive
    // all three refusals.
    EXPECT_EQ(DeintSetRegions(s.get(), five, 0), DEINT_ERR_REGIONS);
    EXPECT_EQ(DeintSetRegions(s.get(), five, 5), DEINT_ERR_REGIONS);
    EXPECT_EQ(DeintSetRegions(s.get(), five, -1), DEINT_ERR_REGIONS);
    EXPECT_EQ(s->regionCount, 2);
    EXPECT_EQ(DeintSetRegions(s.get(), five, 4), DEINT_OK);
    EXPECT_EQ(s->regionCount, 4);
}

TEST(DeintSetRegions, NullStateOrArrayIsRejected) {
    StatePtr s = MakeState(Packed(136, 8), DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const DeintRegion r{0, 0, 8, 2};
    EXPECT_EQ(DeintSetRegions(nullptr, &r, 1), DEINT_ERR_NULL);
    EXPECT_EQ(DeintSetRegions(s.get(), nullptr, 1), DEINT_ERR_NULL);
    // A count of 0 alone would give DEINT_ERR_REGIONS; the null array is noticed first.
    EXPECT_EQ(DeintSetRegions(s.get(), nullptr, 0), DEINT_ERR_NULL);
}

TEST(DeintSetRegions, RejectedPartWayKeepsTheRectanglesStoredBeforeTheBadOne) {
    StatePtr s = MakeState(Packed(136, 8), DeintKernel::Scalar);
    ASSERT_TRUE(s);
    const DeintRegion old[4] = {{0, 0, 8, 2}, {8, 0, 8, 2}, {16, 0, 8, 2}, {24, 0, 8, 2}};
    ASSERT_EQ(DeintSetRegions(s.get(), old, 4), DEINT_OK);
    const DeintRegion fresh[3] = {{40, 2, 16, 4}, {-5, 0, 8, 2}, {56, 0, 8, 2}};
    // Rectangles are checked and stored one at a time. The first replaces the old list, the second
    // has x = -5 and stops the call, and the third is not reached, so the count ends at 1 and none
    // of the four old regions is in force.
    EXPECT_EQ(DeintSetRegions(s.get(), fresh, 3), DEINT_ERR_REGIONS);
    ASSERT_EQ(s->regionCount, 1);
    EXPECT_EQ(std::memcmp(&s->regions[0], &fresh[0], sizeof(DeintRegion)), 0);
    // This call starts at the bad rectangle, so nothing is stored before it and the list ends
    // empty.
    EXPECT_EQ(DeintSetRegions(s.get(), fresh + 1, 1), DEINT_ERR_REGIONS);
    EXPECT_EQ(s->regionCount, 0);
}

TEST(DeintGetVersion, WritesExactlyEightBytes) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    char *p = buffer;
    ASSERT_EQ(DeintGetVersion(&p), DEINT_OK);
    // Seven characters and their NUL make the eight bytes; the x fill behind them must be
    // untouched.
    EXPECT_EQ(std::memcmp(buffer, "1.1.0.6\0xxxxxxxx", 16), 0);
    EXPECT_EQ(DeintGetVersion(nullptr), DEINT_ERR_NULL);
    char *none = nullptr;
    // Both the address of the pointer and the pointer it holds are checked.
    EXPECT_EQ(DeintGetVersion(&none), DEINT_ERR_NULL);
}

TEST(GetCpuSimdLevel, ReportsALevelThisMachineReaches) {
    const int32_t level = GetCpuSimdLevel();
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 5);
#if defined(__x86_64__)
    EXPECT_GE(level, 4);  // SSE2 is part of x86-64
#endif
    // Asking again must give the same level.
    EXPECT_EQ(GetCpuSimdLevel(), level);
}

TEST(DeintAlignedAlloc, ZeroFilledAlignedAndRecordsItsLead) {
    // Size 0 must still give a valid pointer, and 15, 16 and 1000 cover lengths below, at and
    // beyond one 16-byte unit.
    for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(1000)}) {
        uint8_t *p = DeintAlignedAlloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // The byte in front of the block records its lead, from 1 to 16. It cannot be 0, since the
        // record itself needs a byte there, so code that changes the allocation must keep that
        // byte intact until the block is freed.
        EXPECT_GE(p[-1], 1);
        EXPECT_LE(p[-1], 16);
        for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[k], 0);
        DeintAlignedFree(p);
    }
    // Freeing null must be accepted, as with free.
    DeintAlignedFree(nullptr);
}

}  // namespace
