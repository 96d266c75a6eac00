// User data that comes with pictures: which blocks replace the instance's
// text and values, how far a block is read, and the one-time clearing of
// the first accepted block in the library's memory.
#include <gtest/gtest.h>

#include "test_video_fixture.h"

namespace kestrova::test {
namespace {

// No user data comes with this picture: Picture zeroes the record and only SetUserData fills a
// block. The strides (384 and 192) exceed the visible 352 and 176.
FakePicture Frame(uint32_t seed) { return Picture(352, 288, 384, 192, seed); }

// The two defaults of -1 mean "the true size": the length field then says text.size() and the byte
// count 6 + text.size(). Giving either one makes it disagree with the bytes present. With
// "abcdefgh" and byteCount 10, the block holds 14 bytes but only 10 are announced, which leaves 4
// for text.
FakePicture WithBlock(uint16_t value1, uint16_t value2, const std::string &text, int32_t lengthField = -1,
                      int32_t byteCount = -1) {
    FakePicture p = Frame(1);
    SetUserData(p, value1, value2, text, lengthField, byteCount);
    return p;
}

class UserDataFixture : public VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        handle = Open(352, 288);
        ASSERT_GE(handle, 0);
    }
    // One packet whose only picture is p; the record it gives.
    DecodeOutput Decode(const FakePicture &p, int32_t expected = 0) {
        // The picture must be queued before Feed, since the packet itself is the same for every
        // test and the fake library supplies what is decoded.
        Push(p);
        DecodeOutput out = SentinelRecord();
        EXPECT_EQ(Feed(handle, Video(), out), expected);
        return out;
    }
    int32_t handle = -1;
};

struct BlockCase {
    const char *name;
    FakePicture picture;
    bool accepted;
    std::string text;  // when accepted
    uint32_t value1, value2;
};

// The block is otherwise valid, so a refusal can only come from the pointer value. It is set after
// SetUserData has filled the rest.
FakePicture Pointer(uint64_t value) {
    FakePicture p = WithBlock(7, 8, "pointer");
    p.udPointer = value;
    return p;
}

class VideoUserDataBlock : public UserDataFixture, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(VideoUserDataBlock, AcceptedBlocksReplaceTextAndValues) {
    const BlockCase &c = GetParam();
    // A known block goes first, so that a refusal shows as "prior", 1 and 2 rather than as an
    // empty record. It also uses up the one-time clearing, which then cannot touch the block under
    // test.
    DecodeOutput out = Decode(WithBlock(1, 2, "prior"));
    ASSERT_EQ(Text(out), "prior");

    out = Decode(c.picture);
    EXPECT_EQ(Text(out), c.accepted ? c.text : "prior");
    EXPECT_EQ(out.u32UserVal1, c.accepted ? c.value1 : 1u);
    EXPECT_EQ(out.u32UserVal2, c.accepted ? c.value2 : 2u);

    // Text and values stay with the instance for later records.
    out = SentinelRecord();
    // Nothing was pushed, so Feed gives no picture and answers -1, yet the record must still carry
    // the text and values.
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    EXPECT_EQ(Text(out), c.accepted ? c.text : "prior");
    EXPECT_EQ(out.u32UserVal1, c.accepted ? c.value1 : 1u);
}

// The cases sit on both sides of each limit. Byte counts 6 and 254 are accepted, 5 and 255
// refused. Text length 247 is accepted and 248 refused, although the latter's byte count, 6 + 248
// = 254, would pass by itself; Length248ShortBlock shows that the length field alone decides this.
// The text taken is the shorter of the length field and the count less 6: field 200 with count 16
// gives 10 characters, field 8 with count 10 gives 4. Values 0xFFFF and 0x8001 must widen without
// a sign.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoUserDataBlock,
    ::testing::Values(BlockCase{"Plain", WithBlock(0xFFFF, 0x8001, "hello"), true, "hello", 0xFFFF, 0x8001},
                      BlockCase{"CountSixEmptyText", WithBlock(5, 6, ""), true, "", 5, 6},
                      BlockCase{"CountFive", WithBlock(7, 8, "hello", -1, 5), false, "", 0, 0},
                      BlockCase{"Count254", WithBlock(7, 8, "abc", -1, 254), true, "abc", 7, 8},
                      BlockCase{"Count255", WithBlock(7, 8, "hello", -1, 255), false, "", 0, 0},
                      BlockCase{"Pointer0x1000", Pointer(0x1000), false, "", 0, 0},
                      BlockCase{"Pointer0xFFFE", Pointer(0xFFFE), false, "", 0, 0},
                      BlockCase{"LongestText", WithBlock(3, 4, std::string(247, 'x')), true, std::string(247, 'x'), 3,
                                4},
                      BlockCase{"Length248", WithBlock(7, 8, std::string(248, 'y')), false, "", 0, 0},
                      BlockCase{"Length248ShortBlock", WithBlock(7, 8, "short", 248), false, "", 0, 0},
                      // A text length beyond the block is cut at the block's n bytes.
                      BlockCase{"LengthBeyondBlock", WithBlock(7, 8, "abcdefghij", 200), true, "abcdefghij", 7, 8},
                      BlockCase{"CountBelowBlock", WithBlock(7, 8, "abcdefgh", -1, 10), true, "abcd", 7, 8},
                      BlockCase{"NoBlock", Frame(2), false, "", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

using VideoUserData = UserDataFixture;

TEST_F(VideoUserData, FirstAcceptedBlockIsClearedOnceInTheLibrary) {
    // A refused block does not count as the first.
    Decode(WithBlock(1, 1, "refused", -1, 5));
    Decode(WithBlock(0x1234, 0x5678, "first text"));
    Decode(WithBlock(0x0101, 0x0202, "second"));

    uint32_t length = 0;
    // The fake numbers blocks in the order they were handed out, refused ones included: 0 is
    // "refused", 1 "first text", 2 "second".
    const uint8_t *refused = fakectl_h264_userdata_block(0, &length);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused[0], 1) << "a refused block is left alone";

    const uint8_t *first = fakectl_h264_userdata_block(1, &length);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(length, 16u);
    // Seven bytes are cleared: the two values, the length field and the first character. Of the 16
    // bytes (6 + 10) the last 9 survive, so "first text" is left as "irst text".
    EXPECT_EQ(Bytes(first, 7), std::vector<uint8_t>(7, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first) + 7, 9), "irst text");

    const uint8_t *second = fakectl_h264_userdata_block(2, &length);
    ASSERT_NE(second, nullptr);
    // The values and the length are stored low byte first, so the length 6 appears as 6, 0.
    const std::vector<uint8_t> secondBytes = {0x01, 0x01, 0x02, 0x02, 6, 0, 's', 'e', 'c', 'o', 'n', 'd'};
    EXPECT_EQ(Bytes(second, length), secondBytes) << "later blocks are never altered";
}

TEST_F(VideoUserData, ClearedBlockHandedAgainEmptiesTextAndValues) {
    DecodeOutput out = Decode(WithBlock(3, 4, "once"));
    EXPECT_EQ(Text(out), "once");
    FakePicture again = Frame(2);
    // Where SetUserData writes 1 for a new block, 2 has the fake hand out the earlier block again,
    // in the state the module left it. The count 10 is that of "once", 6 + 4.
    again.userData = 2;
    again.udByteCount = 10;
    out = Decode(again);
    // The zeroed block still counts as accepted, with length 0 and values 0. Had it been refused,
    // "once", 3 and 4 would have stayed.
    EXPECT_EQ(Text(out), "");
    EXPECT_EQ(out.u32UserVal1, 0u);
    EXPECT_EQ(out.u32UserVal2, 0u);

    // A later block handed again is read again, unchanged.
    Decode(WithBlock(5, 6, "later"));
    // The count must follow the block now repeated: "later" takes 6 + 5 bytes.
    again.udByteCount = 11;
    out = Decode(again);
    EXPECT_EQ(Text(out), "later");
    EXPECT_EQ(out.u32UserVal1, 5u);
}

// The clearing stays within the block's n bytes.
struct Clearing {
    const char *name;
    FakePicture picture;
    std::vector<uint8_t> after;  // the whole block after the packet
};

class VideoUserDataClearing : public UserDataFixture, public ::testing::WithParamInterface<Clearing> {};

TEST_P(VideoUserDataClearing, OnlyWithinTheBlock) {
    Decode(GetParam().picture);
    uint32_t length = 0;
    const uint8_t *block = fakectl_h264_userdata_block(0, &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block, length), GetParam().after);
}

// The clearing covers 7 bytes or the announced count, whichever is less. "abc" with its full count
// of 9 loses 'a' and keeps 'b' and 'c'; with count 6 the 'a' stays too, although it lies in the
// same memory.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoUserDataClearing,
    ::testing::Values(Clearing{"SevenBytes", WithBlock(9, 9, "abc"), {0, 0, 0, 0, 0, 0, 0, 'b', 'c'}},
                      // The block is exactly 6 bytes long.
                      Clearing{"CountSix", WithBlock(9, 9, ""), {0, 0, 0, 0, 0, 0}},
                      Clearing{"CountBelowBlock", WithBlock(9, 9, "abc", -1, 6), {0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoUserData, TakenOnlyFromPassesThatHandOutAPicture) {
    // A first field feeds the deinterlacer only; a damaged picture is no picture.
    FakePicture field = WithBlock(1, 1, "field");
    field.width = 704;
    field.yStride = 768;
    field.uvStride = 384;
    field.outStruct = 1;
    // The first field yields no finished picture, hence -1, and its block must leave the
    // instance's text empty.
    DecodeOutput out = Decode(field, -1);
    EXPECT_EQ(Text(out), "");
    FakePicture damaged = WithBlock(2, 2, "damaged");
    damaged.outError = 3;
    out = Decode(damaged, -1);
    EXPECT_EQ(Text(out), "");
    EXPECT_EQ(out.u32UserVal1, 0u);

    // A drained picture's block is not taken either.
    Push(WithBlock(4, 4, "drained"));
    out = SentinelRecord();
    // Drain does deliver the picture (0), but the text stays as it was before.
    EXPECT_EQ(Drain(handle, out), 0);
    EXPECT_EQ(Text(out), "");

    // A picture followed by -2: the pass handed out a picture, so its block counts.
    Push(WithBlock(5, 5, "before -2"));
    fakectl_h264_set_idle_result(-2);
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    EXPECT_EQ(Text(out), "before -2");
    EXPECT_EQ(out.u32UserVal1, 5u);
    uint32_t length = 0;
    // Index 3 because the field, damaged and drained pictures had blocks 0 to 2. Those were not
    // taken, so they must not use up the one-time clearing.
    const uint8_t *firstTaken = fakectl_h264_userdata_block(3, &length);
    ASSERT_NE(firstTaken, nullptr);
    EXPECT_EQ(firstTaken[0], 0) << "the first block taken is the one cleared";
    EXPECT_EQ(fakectl_h264_userdata_block(0, &length)[0], 1);
}

TEST_F(VideoUserData, EachInstanceKeepsItsOwnTextAndClearsItsOwnFirstBlock) {
    const int32_t other = Open(352, 288);
    ASSERT_GE(other, 0);
    DecodeOutput out = Decode(WithBlock(1, 2, "one"));
    // Both instances draw on the same queue of pictures, so each push is followed by a Feed of the
    // instance meant to get it.
    Push(WithBlock(3, 4, "two"));
    DecodeOutput otherOut = SentinelRecord();
    ASSERT_EQ(Feed(other, Video(), otherOut), 0);
    EXPECT_EQ(Text(otherOut), "two");
    EXPECT_EQ(otherOut.u32UserVal1, 3u);

    out = SentinelRecord();
    // This record is read after the other instance took "two", so a text shared between instances
    // would show here.
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    EXPECT_EQ(Text(out), "one");
    uint32_t length = 0;
    // Block numbers run across instances: 0 went to handle, 1 to other. Both are cleared, so the
    // one-time clearing is counted per instance, not per process.
    EXPECT_EQ(fakectl_h264_userdata_block(0, &length)[0], 0);
    EXPECT_EQ(fakectl_h264_userdata_block(1, &length)[0], 0) << "the other instance's first block";
}

}  // namespace
}  // namespace kestrova::test
