// Field pictures through Decode: pairs into deinterlaced W x 2H frames, the
// pairing by structure, fields through the drain, changes of field geometry,
// refused field sizes, frame planes.
//
// The deinterlacer's own output is not recomputed here. What the frame must
// show regardless of its motion decisions: the even rows are the rows of the
// field given before the parity-2 call (over whole 8-byte groups), and the
// chroma rows are that field's chroma rows, each twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "test_video_fixture.h"

namespace kestrova::test {
namespace {

struct Geometry {
    uint32_t width, height, yStride, uvStride;
};

constexpr Geometry kD1{704, 288, 768, 384};

FakePicture Field(const Geometry &g, uint32_t seed, uint32_t outStruct) {
    return Picture(g.width, g.height, g.yStride, g.uvStride, seed, outStruct);
}

void ExpectNoPicture(const DecodeOutput &out) {
    EXPECT_EQ(out.pucPicture, nullptr);
    EXPECT_EQ(out.u32PicSize, 0u);
    EXPECT_EQ(out.u32PicWidth, 0u);
    EXPECT_EQ(out.u32PicHeight, 0u);
}

// The record holds an assembled frame for fields of width x height whose
// even rows and chroma come from the field of firstSeed.
void ExpectAssembledFrame(const DecodeOutput &out, uint32_t width, uint32_t height, uint32_t firstSeed) {
    ASSERT_NE(out.pucPicture, nullptr);
    EXPECT_EQ(out.u32PicSize, 3 * width * height);
    EXPECT_EQ(out.u32PicWidth, width);
    EXPECT_EQ(out.u32PicHeight, height);
    EXPECT_EQ(out.u32PicReserved, 0u);
    const uint8_t *y = out.pucPicture;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < height; ++i)
        for (uint32_t x = 0; x < width; ++x)
            wrong += y[static_cast<size_t>(2 * i) * width + x] != fakectl_pixel(firstSeed, 0, x, i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u) << "even rows differ from the first field's rows";

    const uint32_t chromaWidth = width / 2;
    for (int plane = 1; plane <= 2; ++plane) {
        const uint8_t *c =
            out.pucPicture + 2ull * width * height + (plane - 1) * (static_cast<size_t>(width) * height / 2);
        wrong = 0;
        for (uint32_t r = 0; r < height / 2; ++r)
            for (uint32_t x = 0; x < chromaWidth; ++x) {
                const uint8_t expected = fakectl_pixel(firstSeed, plane, x, r);
                wrong += c[static_cast<size_t>(2 * r) * chromaWidth + x] != expected ? 1 : 0;
                wrong += c[static_cast<size_t>(2 * r + 1) * chromaWidth + x] != expected ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0u) << "chroma plane " << plane << " is not the first field's chroma doubled";
    }
}

using VideoFields = VideoFixture;

TEST_F(VideoFields, PairsOfD1FieldsGiveWholeFramesInTheFrameSizedBuffer) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    DecodeOutput out = SentinelRecord();
    for (uint32_t pair = 0; pair < 2; ++pair) {
        SCOPED_TRACE(pair);
        const uint32_t first = 10 + 2 * pair;
        Push(Field(kD1, first, 1));
        out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), -1) << "a first field only feeds the deinterlacer";
        ExpectNoPicture(out);

        Push(Field(kD1, first + 1, 2));
        out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), 0);
        EXPECT_EQ(out.u32PicSize, 608256u);
        ExpectAssembledFrame(out, 704, 288, first);
    }
}

TEST_F(VideoFields, BothFieldsInOnePacket) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    Push(Field(kD1, 20, 1));
    Push(Field(kD1, 21, 2));
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 20);
}

// A frame picture between a pair's two fields is copied into the buffer
// that the first field's chroma waits in for its frame (and grows it when
// larger): the pair's frame still gets that field's chroma.
struct BetweenCase {
    const char *name;
    uint32_t width, height;
};

void PrintTo(const BetweenCase &c, std::ostream *os) { *os << c.name; }

class VideoFrameBetweenFields : public VideoFixture, public ::testing::WithParamInterface<BetweenCase> {};

TEST_P(VideoFrameBetweenFields, LeavesThePairItsFirstFieldsChroma) {
    const BetweenCase &c = GetParam();
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    DecodeOutput out = SentinelRecord();
    Push(Field(kD1, 50, 1));
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    Push(Picture(c.width, c.height, c.width, c.width / 2, 51));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    EXPECT_EQ(out.u32PicWidth, c.width);
    EXPECT_EQ(out.u32PicHeight, c.height);
    Push(Field(kD1, 52, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 50);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoFrameBetweenFields,
                         ::testing::Values(BetweenCase{"SameBuffer", 704, 576},
                                           BetweenCase{"GrowsTheBuffer", 1280, 720}),
                         [](const auto &info) { return std::string(info.param.name); });

// A field of structure 1 always starts a pair, and a second field is woven
// only with the first field just before it: a field the library lost (or
// a stream that starts with a second field) costs that one pair, and every
// later frame is still made of its own two fields.
struct ParityCase {
    const char *name;
    std::vector<uint32_t> structs;  // one field per packet
    std::vector<int32_t> results;
    std::vector<int> firstField;  // index of the field the frame's even rows come from, -1 no picture
};

void PrintTo(const ParityCase &c, std::ostream *os) { *os << c.name; }

class VideoFieldParity : public VideoFixture, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(VideoFieldParity, FramesPairByStructure) {
    const ParityCase &c = GetParam();
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    for (size_t k = 0; k < c.structs.size(); ++k) {
        SCOPED_TRACE("field " + std::to_string(k));
        Push(Field(kD1, 30 + static_cast<uint32_t>(k), c.structs[k]));
        DecodeOutput out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), c.results[k]);
        if (c.firstField[k] < 0) {
            ExpectNoPicture(out);
        } else {
            ExpectAssembledFrame(out, 704, 288, 30 + static_cast<uint32_t>(c.firstField[k]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Video, VideoFieldParity,
    ::testing::Values(
        ParityCase{"InStep", {1, 2, 1, 2}, {-1, 0, -1, 0}, {-1, 0, -1, 2}},
        // Field 2's second field is lost: field 3 starts the next pair.
        ParityCase{"LostSecondField", {1, 2, 1, 1, 2, 1, 2}, {-1, 0, -1, -1, 0, -1, 0}, {-1, 0, -1, -1, 3, -1, 5}},
        // The first field before field 2 is lost: field 2 gives no frame, and
        // the pairs after it are whole.
        ParityCase{"LostFirstField", {1, 2, 2, 1, 2, 1, 2}, {-1, 0, -1, -1, 0, -1, 0}, {-1, 0, -1, -1, 3, -1, 5}},
        ParityCase{"TwoFirstFields", {1, 1, 2, 2}, {-1, -1, 0, -1}, {-1, -1, 1, -1}},
        // A stream that starts with a second field has no frame to hand out yet.
        ParityCase{"StartsWithSecondField", {2, 1, 2, 1, 2}, {-1, -1, 0, -1, 0}, {-1, -1, 1, -1, 3}},
        ParityCase{"OnlySecondFields", {2, 2, 2}, {-1, -1, -1}, {-1, -1, -1}}),
    [](const auto &info) { return std::string(info.param.name); });

// A frame made of one field alone: besides the even rows and the chroma of
// that field (ExpectAssembledFrame), every interpolated odd row lies, pixel
// by pixel, within the range of the field's six neighbours above and below,
// which any interpolation between its lines keeps to. (The fields here are
// noise, so the deinterlacer sees motion everywhere and interpolates.) An
// older field's line woven in would not keep to it.
void ExpectFrameOfTheFieldAlone(const DecodeOutput &out, uint32_t width, uint32_t height, uint32_t seed) {
    ExpectAssembledFrame(out, width, height, seed);
    if (out.pucPicture == nullptr || out.u32PicSize != 3 * width * height) return;
    uint32_t outside = 0;
    for (uint32_t i = 1; i + 1 < height; ++i)
        for (uint32_t x = 2; x + 2 < width; ++x) {
            uint8_t lo = 255, hi = 0;
            for (uint32_t n = x - 1; n <= x + 1; ++n)
                for (uint32_t row = i; row <= i + 1; ++row) {
                    const uint8_t v = fakectl_pixel(seed, 0, n, row);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            const uint8_t v = out.pucPicture[static_cast<size_t>(2 * i + 1) * width + x];
            outside += v < lo || v > hi ? 1 : 0;
        }
    EXPECT_EQ(outside, 0u) << "odd-row pixels not made from the field's own lines";
}

// Drained fields go through the deinterlacer as a packet's do: one drain
// call takes fields until its pair is whole and hands out the assembled
// frame; a first field that no second follows comes out as a frame of its
// own. The field counter stays in step with the packets around the drains.
struct FieldAnswer {
    uint32_t outStruct;
    bool damaged = false;
};

struct DrainStep {
    bool drain;                        // a drain call, else a packet
    std::vector<FieldAnswer> answers;  // the library's field pictures, scripted before the step
    int32_t result;
    int frameOf;         // the field (counted over the whole case) on the frame's even rows; -1 none
    bool alone = false;  // the frame is of that field alone
    size_t calls = 0;    // a drain's Hi264DecFrame calls
};

struct DrainedFieldsCase {
    const char *name;
    std::vector<DrainStep> steps;
};

void PrintTo(const DrainedFieldsCase &c, std::ostream *os) { *os << c.name; }

constexpr bool kDrain = true;
constexpr bool kPacket = false;

class VideoDrainedFields : public VideoFixture, public ::testing::WithParamInterface<DrainedFieldsCase> {};

TEST_P(VideoDrainedFields, ComeOutAsDeinterlacedFrames) {
    const DrainedFieldsCase &c = GetParam();
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    uint32_t fields = 0;
    for (size_t k = 0; k < c.steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const DrainStep &step = c.steps[k];
        for (const FieldAnswer &a : step.answers) {
            FakePicture field = Field(kD1, 200 + fields++, a.outStruct);
            field.outError = a.damaged ? 1 : 0;
            Push(field);
        }
        const int32_t mark = fakectl_call_count();
        DecodeOutput out = SentinelRecord();
        const DecodeOutput passed = out;
        EXPECT_EQ(step.drain ? Drain(handle, out) : Feed(handle, Video(), out), step.result);
        if (step.drain) {
            EXPECT_EQ(FrameCalls(mark).size(), step.calls);
        }
        if (step.frameOf < 0) {
            if (step.drain) {
                EXPECT_TRUE(SameBytes(out, passed)) << "nothing handed out: the record stays as passed";
            } else {
                ExpectNoPicture(out);
            }
        } else if (step.alone) {
            ExpectFrameOfTheFieldAlone(out, 704, 288, 200 + static_cast<uint32_t>(step.frameOf));
        } else {
            ExpectAssembledFrame(out, 704, 288, 200 + static_cast<uint32_t>(step.frameOf));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Video, VideoDrainedFields,
    ::testing::Values(
        DrainedFieldsCase{"PairInOneCall",
                          {{kPacket, {{1}, {2}}, 0, 0},
                           {kDrain, {{1}, {2}}, 0, 2, false, 2},
                           {kDrain, {}, -1, -1, false, 1},
                           {kPacket, {{1}, {2}}, 0, 4}}},
        DrainedFieldsCase{"TwoPairsOneEach",
                          {{kDrain, {{1}, {2}, {1}, {2}}, 0, 0, false, 2},
                           {kDrain, {}, 0, 2, false, 2},
                           {kDrain, {}, -1, -1, false, 1},
                           {kPacket, {{1}, {2}}, 0, 4}}},
        // The pair's first field came with the last packet.
        DrainedFieldsCase{"SecondFieldOfAPacketsFirst",
                          {{kPacket, {{1}}, -1, -1}, {kDrain, {{2}}, 0, 0, false, 1}, {kPacket, {{1}, {2}}, 0, 2}}},
        // A damaged picture between the two fields is passed over.
        DrainedFieldsCase{"DamagedBetweenTheFields",
                          {{kDrain, {{1}, {2, true}, {2}}, 0, 0, false, 3}, {kPacket, {{1}, {2}}, 0, 3}}},
        DrainedFieldsCase{"LoneLastField",
                          {{kPacket, {{1}, {2}}, 0, 0},
                           {kDrain, {{1}}, 0, 2, true, 2},
                           {kDrain, {}, -1, -1, false, 1},
                           {kPacket, {{1}, {2}}, 0, 3}}},
        // A second field with no first field before it also comes out alone.
        DrainedFieldsCase{"LoneFieldOfStructureTwo", {{kDrain, {{2}}, 0, 0, true, 2}, {kPacket, {{1}, {2}}, 0, 1}}},
        // Damaged pictures after the lone field do not pair with it.
        DrainedFieldsCase{"LoneFieldBeforeDamagedOnes",
                          {{kDrain, {{1}, {2, true}, {1, true}}, 0, 0, true, 4}, {kPacket, {{1}, {2}}, 0, 3}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A library that keeps answering with fields that never make a pair (each
// of another size than the one before) cannot hold a drain call.
TEST_F(VideoFields, EndlessUnpairedFieldsEndTheDrainCall) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    const Geometry other{640, 240, 640, 320};
    constexpr size_t kPushed = 1000;
    for (size_t k = 0; k < kPushed; ++k) Push(Field(k % 2 == 0 ? kD1 : other, 300 + static_cast<uint32_t>(k), 1));
    const int32_t mark = fakectl_call_count();
    DecodeOutput out = SentinelRecord();
    const DecodeOutput passed = out;
    EXPECT_EQ(Drain(handle, out), -1);
    EXPECT_TRUE(SameBytes(out, passed));
    const size_t calls = FrameCalls(mark).size();
    EXPECT_GT(calls, 2u);
    EXPECT_LT(calls, kPushed / 4) << "bounded well below the pictures held";
}

// A lone field whose copy cannot be had comes out as nothing: the record
// stays as passed and the library's answer is the result.
using VideoDrainedFieldMemory = SeamVideoFixture;

TEST_F(VideoDrainedFieldMemory, LoneFieldWithoutMemoryGivesNothing) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    api.SeamFailAbove(100000);  // below the 288 x 768 bytes of the field's luma
    Push(Field(kD1, 400, 1));
    fakectl_h264_set_idle_result(-2);
    DecodeOutput out = SentinelRecord();
    const DecodeOutput passed = out;
    EXPECT_EQ(Drain(handle, out), -2);
    EXPECT_TRUE(SameBytes(out, passed));
}

// A field of another size or pitch remakes the deinterlacer and the frame
// planes, with the counter at 1 again.
struct GeometryChange {
    const char *name;
    Geometry before, after;
};

class VideoFieldGeometry : public VideoFixture, public ::testing::WithParamInterface<GeometryChange> {};

TEST_P(VideoFieldGeometry, NewSizeKeepsDecoding) {
    const GeometryChange &c = GetParam();
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    Push(Field(c.before, 40, 1));
    Push(Field(c.before, 41, 2));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, c.before.width, c.before.height, 40);

    // The change comes in the middle of a pair: the counter stands at 2.
    Push(Field(c.before, 42, 1));
    out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), -1);
    Push(Field(c.after, 43, 1));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    Push(Field(c.after, 44, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, c.after.width, c.after.height, 43);

    Push(Field(c.after, 45, 1));
    Push(Field(c.after, 46, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, c.after.width, c.after.height, 45);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoFieldGeometry,
                         ::testing::Values(GeometryChange{"Smaller", kD1, {640, 240, 640, 320}},
                                           GeometryChange{"PitchOnly", kD1, {704, 288, 704, 352}},
                                           GeometryChange{"ChromaPitchOnly", kD1, {704, 288, 768, 400}},
                                           // 3 * 720 * 288 exceeds the buffer of a 704 x 576 instance.
                                           GeometryChange{"LargerThanBuffer", kD1, {720, 288, 736, 368}},
                                           GeometryChange{"Taller", {640, 240, 640, 320}, kD1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Field sizes the deinterlacer refuses give no picture, and later fields of
// a size it takes decode again.
class VideoFieldRefused : public VideoFixture, public ::testing::WithParamInterface<Geometry> {};

TEST_P(VideoFieldRefused, NoPictureUntilAUsableSize) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    for (uint32_t k = 0; k < 4; ++k) {
        Push(Field(GetParam(), 50 + k, 1 + k % 2));
        DecodeOutput out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), -1) << "field " << k;
        ExpectNoPicture(out);
    }
    Push(Field(kD1, 60, 1));
    Push(Field(kD1, 61, 2));
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 60);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoFieldRefused,
                         ::testing::Values(Geometry{127, 288, 128, 64}, Geometry{64, 288, 64, 32},
                                           Geometry{704, 3, 768, 384}, Geometry{704, 288, 700, 384},
                                           Geometry{704, 288, 768, 300}),
                         [](const auto &info) {
                             const Geometry &g = info.param;
                             return std::to_string(g.width) + "x" + std::to_string(g.height) + "p" +
                                    std::to_string(g.yStride) + "_" + std::to_string(g.uvStride);
                         });

// Every column of the frame is the deinterlacer's, past its last whole
// 8-byte group too (checked by ExpectAssembledFrame); what it never writes,
// the last chroma row of an odd field height, is handed out as zeros, not
// as whatever the heap held.
TEST_F(VideoFields, EveryColumnIsDeinterlacedAndTheLastOddChromaRowZero) {
    const Geometry g{140, 9, 144, 72};
    const int32_t handle = Open(140, 18);
    ASSERT_GE(handle, 0);
    Push(Field(g, 70, 1));
    Push(Field(g, 71, 2));
    // Leave blocks of the frame planes' sizes dirty on the heap.
    const size_t sizes[3] = {2 * 140 * 9, 140 * 9 / 2, 140 * 9 / 2};
    void *dirty[3];
    for (int k = 0; k < 3; ++k) {
        dirty[k] = std::malloc(sizes[k]);
        std::memset(dirty[k], 0xA7, sizes[k]);
    }
    for (int k = 2; k >= 0; --k) std::free(dirty[k]);

    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 140, 9, 70);
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t *c = out.pucPicture + 2 * 140 * 9 + plane * (140 * 9 / 2);
        uint32_t nonZero = 0;
        for (uint32_t x = 0; x < 70; ++x) nonZero += c[8 * 70 + x] != 0 ? 1 : 0;
        EXPECT_EQ(nonZero, 0u) << "chroma plane " << plane + 1 << ": the last row";
    }
}

// The deinterlacer writes into the picture buffer: a field stream in a
// buffer of its frame size allocates nothing but the deinterlacer, at its
// first field (the audio stage's buffers come with the first packet).
using VideoFieldAllocations = SeamVideoFixture;

TEST_F(VideoFieldAllocations, FieldsAllocateNothing) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    DecodeOutput first = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), first), -1);
    for (uint32_t pair = 0; pair < 3; ++pair) {
        api.SeamReset();
        Push(Field(kD1, 80 + 2 * pair, 1));
        Push(Field(kD1, 81 + 2 * pair, 2));
        DecodeOutput out = SentinelRecord();
        ASSERT_EQ(Feed(handle, Video(), out), 0);
        ExpectAssembledFrame(out, 704, 288, 80 + 2 * pair);
        if (pair == 0) {
            EXPECT_GT(api.SeamCount(), 0) << "the deinterlacer's state comes from the module's allocator";
        } else {
            EXPECT_EQ(api.SeamCount(), 0);
        }
    }
}

// A deinterlacer that could not be made for want of memory is not ready:
// the next field makes it again, in step with its pair, so only the pair of
// the failed allocation is lost; the out-of-memory line is written once
// until a deinterlacer is made again. Each of the deinterlacer's
// allocations fails once, at the stream's first field and at the first
// field after a change of geometry.
class VideoDeinterlacerMemory : public SeamVideoFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(VideoDeinterlacerMemory, FailedCreationIsMadeAgainByTheNextField) {
    constexpr char kNoMemoryLine[] = "[CLS_H264Decoder::DecodePacket] Decoder out of memory, pictures lost!";
    const bool onSecondField = GetParam();
    auto lines = [&] {
        const std::string log = env.Log();
        size_t n = 0;
        for (size_t at = log.find(kNoMemoryLine); at != std::string::npos; at = log.find(kNoMemoryLine, at + 1)) ++n;
        return n;
    };
    // How many allocations the deinterlacer makes, on an instance of its own.
    const int32_t probe = Open(704, 576);
    ASSERT_GE(probe, 0);
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(probe, Video(), out), -1);
    api.SeamReset();
    Push(Field(kD1, 10, 1));
    Push(Field(kD1, 11, 2));
    ASSERT_EQ(Feed(probe, Video(), out), 0);
    const int64_t deinterlacerAllocations = api.SeamCount();
    ASSERT_GT(deinterlacerAllocations, 0) << "the deinterlacer allocates through the module";
    api.Release(probe);

    for (int64_t k = 1; k <= deinterlacerAllocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        const size_t before = lines();
        const int32_t handle = Open(704, 576);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(Feed(handle, Video(), out), -1);
        api.SeamReset();
        if (onSecondField) {
            // The first field's creation succeeds; the pair after a
            // changed geometry fails on its first field instead.
            Push(Field(kD1, 20, 1));
            Push(Field(kD1, 21, 2));
            ASSERT_EQ(Feed(handle, Video(), out), 0);
            api.SeamReset();
            api.SeamFailNth(k);
            const Geometry other{704, 288, 704, 352};
            Push(Field(other, 30, 1));
            Push(Field(other, 31, 2));
        } else {
            api.SeamFailNth(k);
            Push(Field(kD1, 30, 1));
            Push(Field(kD1, 31, 2));
        }
        out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), -1) << "the pair of the failed allocation is lost";
        EXPECT_EQ(lines(), before + 1);
        // The next pairs are whole again, with no line more.
        const Geometry g = onSecondField ? Geometry{704, 288, 704, 352} : kD1;
        for (uint32_t pair = 0; pair < 2; ++pair) {
            Push(Field(g, 40 + 2 * pair, 1));
            Push(Field(g, 41 + 2 * pair, 2));
            out = SentinelRecord();
            ASSERT_EQ(Feed(handle, Video(), out), 0);
            ExpectAssembledFrame(out, 704, 288, 40 + 2 * pair);
        }
        EXPECT_EQ(lines(), before + 1);
        api.Release(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Video, VideoDeinterlacerMemory, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "AfterAGeometryChange" : "AtTheFirstField"; });

// A frame picture takes the assembled frame's place in the picture buffer:
// a second field out of step then has no frame to hand out.
TEST_F(VideoFields, FramePictureReplacesTheAssembledFrame) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    Push(Field(kD1, 84, 1));
    Push(Field(kD1, 85, 2));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 84);

    Push(Picture(704, 576, 768, 384, 86, 0));
    out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    EXPECT_EQ(out.u32PicHeight, 576u);

    Push(Field(kD1, 87, 2));  // goes in as a first field
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPicture(out);
}

// A second field that the deinterlacer refuses (its luma missing; its chroma
// is not read, the first field's serves) writes no frame: the frame of the
// pair before it is not handed out again.
TEST_F(VideoFields, RefusedSecondFieldHandsOutNoEarlierFrame) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    Push(Field(kD1, 90, 1));
    Push(Field(kD1, 91, 2));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 90);

    Push(Field(kD1, 92, 1));
    FakePicture second = Field(kD1, 93, 2);
    second.missingPlanes = 1;
    Push(second);
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPicture(out);

    Push(Field(kD1, 94, 1));
    Push(Field(kD1, 95, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 94);
}

// A first field that the deinterlacer refuses (a plane missing) leaves its
// pair nothing to assemble: the second field hands out no frame, rather than
// one with the chroma (or the luma) of the pair before; the next pair is
// whole again.
class VideoFieldFirstRefused : public VideoFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VideoFieldFirstRefused, SecondFieldHandsOutNoFrame) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    Push(Field(kD1, 90, 1));
    Push(Field(kD1, 91, 2));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 90);

    FakePicture first = Field(kD1, 92, 1);
    first.missingPlanes = GetParam();
    Push(first);
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    Push(Field(kD1, 93, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPicture(out);

    Push(Field(kD1, 94, 1));
    Push(Field(kD1, 95, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectAssembledFrame(out, 704, 288, 94);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoFieldFirstRefused, ::testing::Values(1u, 2u, 4u), [](const auto &info) {
    return std::string(info.param == 1 ? "Luma" : info.param == 2 ? "U" : "V");
});

// An assembled frame larger than the picture buffer, when the buffer cannot grow.
using VideoFieldBuffer = SeamVideoFixture;

TEST_F(VideoFieldBuffer, FrameIsDroppedWhenTheBufferCannotGrow) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    const Geometry wide{720, 288, 736, 368};
    api.SeamFailAbove(3u * 704 * 288);  // the frame planes fit, a 720 x 576 frame does not
    Push(Field(wide, 90, 1));
    Push(Field(wide, 91, 2));
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPicture(out);

    api.SeamFailAbove(0);
    Push(Field(wide, 92, 1));
    Push(Field(wide, 93, 2));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0) << "the counter kept step through the dropped frame";
    ExpectAssembledFrame(out, 720, 288, 92);
}

}  // namespace
}  // namespace kestrova::test
