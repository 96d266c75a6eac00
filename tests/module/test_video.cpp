// Video path through Decode: packet checks, the collection loop, packed frame
// pictures, timestamps, the drain, the picture buffer and its allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "kestrova/companion/h264dec.h"
#include "test_video_fixture.h"

namespace kestrova::test {
namespace {

// Tests without a size of their own use 352 x 288, whose packed picture takes 3 * 352 * 288 / 2 =
// 152,064 bytes. That stays below the 200,000 byte allocation limit set further down, so changing
// the size can upset those tests.
constexpr uint32_t kWidth = 352;
constexpr uint32_t kHeight = 288;

// Both pitches are wider than the rows they carry, 384 and 192 for a width of 352. A copy that
// took the width for the pitch would drag padding into the packed picture and fail the comparison.
FakePicture Frame(uint32_t width, uint32_t height, uint32_t seed) {
    return Picture(width, height, width + 32, width / 2 + 16, seed);
}

FakePicture FrameWithText(uint32_t seed, uint16_t value1, uint16_t value2, const std::string &text) {
    FakePicture p = Frame(kWidth, kHeight, seed);
    SetUserData(p, value1, value2, text);
    return p;
}

// Only the picture fields are checked. Audio, timestamp and text are left out on purpose, since a
// record without a picture may still carry them.
void ExpectNoPictureFields(const DecodeOutput &out) {
    EXPECT_EQ(out.pucPicture, nullptr);
    EXPECT_EQ(out.u32PicSize, 0u);
    EXPECT_EQ(out.u32PicWidth, 0u);
    EXPECT_EQ(out.u32PicHeight, 0u);
    EXPECT_EQ(out.u32PicReserved, 0u);
}

// The record holds the packed W x H frame picture of seed.
void ExpectFramePicture(const DecodeOutput &out, uint32_t width, uint32_t height, uint32_t seed) {
    // The assertion keeps the byte comparison below from reading through a null pointer. It
    // returns from this helper only, so the calling test carries on after a failure.
    ASSERT_NE(out.pucPicture, nullptr);
    // The product is formed before the halving, so odd sizes round once at the end: 3 * 353 * 289
    // / 2 gives 153,025.
    EXPECT_EQ(out.u32PicSize, 3 * width * height / 2);
    EXPECT_EQ(out.u32PicWidth, width);
    EXPECT_EQ(out.u32PicHeight, height);
    EXPECT_EQ(out.u32PicReserved, 0u);
    // The length compared comes from the expected picture, not from u32PicSize, because for odd
    // sizes the announced size is larger than the packed planes.
    const std::vector<uint8_t> expected = PackedPicture(width, height, seed);
    EXPECT_TRUE(Bytes(out.pucPicture, expected.size()) == expected) << "packed picture of seed " << seed;
}

// ---- packets that are refused, and the boundaries that are accepted ----

struct Refusal {
    // The name becomes part of the generated test name, so it must be unique in its suite and hold
    // only letters, digits and underscores.
    const char *name;
    // Turns a valid packet (timestamp 222) into the bytes and length handed to Decode.
    void (*make)(std::vector<uint8_t> &packet, int32_t &length);
    bool headerKept;  // the refused header's timestamp is used by the next drain
};

// Overwrites four bytes in host byte order. The offset is not checked, so the packet must reach at
// least offset + 4. The cases use offset 4 for the frame length and offset 20 for the video
// length.
void SetField32(std::vector<uint8_t> &packet, size_t offset, uint32_t value) {
    std::memcpy(packet.data() + offset, &value, sizeof value);
}

// A packet shorter than its header; the buffer is cut too, so a read past it is caught.
template <int32_t Size>
void CutTo(std::vector<uint8_t> &packet, int32_t &length) {
    packet.resize(Size);
    // resize alone keeps the old capacity, so a read past the new end would still land in memory
    // the vector owns.
    packet.shrink_to_fit();
    length = Size;
}

class VideoRefusal : public VideoFixture, public ::testing::WithParamInterface<Refusal> {};

// Two timestamps show how far a refused packet got. The valid packet leaves 111 behind and the
// refused one carries 222; the drain then passes the stamp of the last kept header to the library,
// where it can be read back.
TEST_P(VideoRefusal, ZeroRecordNoCallsAndTheDrainUsesTheKeptHeader) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(111), out), -1);  // the library holds nothing

    std::vector<uint8_t> bad = MakePacket(Video(222));
    int32_t length = static_cast<int32_t>(bad.size());
    GetParam().make(bad, length);
    // Counted after the valid packet, so the comparison below covers the refused call alone.
    const int32_t calls = fakectl_call_count();
    out = SentinelRecord();
    EXPECT_EQ(api.Decode(handle, bad.data(), length, &out), -1);
    EXPECT_TRUE(AllZero(out)) << "a refused packet leaves all 832 bytes zero";
    EXPECT_EQ(fakectl_call_count(), calls) << "a refused packet reaches no library";

    out = SentinelRecord();
    EXPECT_EQ(Drain(handle, out), -1);
    const std::vector<FakeCall> frames = FrameCalls();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().arg[5], 1) << "drain flag";
    // Packets refused for a bad length field have already replaced the kept header, hence 222.
    // Packets too short for a header, or with a negative length, leave the earlier 111 in place.
    EXPECT_EQ(frames.back().arg[3], GetParam().headerKept ? 222 : 111);
}

// Each case breaks one rule by as little as possible where it can. VideoLengthHuge aims at
// overflow: 0xFFFFFFF0 plus the 32 header bytes wraps to 16 in 32 bits, so a bounds check that
// adds before comparing would let it through.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoRefusal,
    ::testing::Values(
        Refusal{"FrameLenOneAbovePacket",
                [](std::vector<uint8_t> &p, int32_t &n) { SetField32(p, 4, static_cast<uint32_t>(n + 1)); }, true},
        Refusal{"FrameLenAtLimitWithinPacket",
                [](std::vector<uint8_t> &p, int32_t &n) {
                    // The packet really is 0x200000 bytes long, so the frame length does not
                    // exceed it and only the upper limit can cause the refusal. The accepted
                    // counterpart announces 0x1FFFFF in a packet of the same size.
                    p.resize(0x200000);
                    n = 0x200000;
                    SetField32(p, 4, 0x200000);
                },
                true},
        Refusal{"VideoOneBeyondPacket",
                [](std::vector<uint8_t> &p, int32_t &n) { SetField32(p, 20, static_cast<uint32_t>(n - 32 + 1)); },
                true},
        Refusal{"VideoLengthHuge", [](std::vector<uint8_t> &p, int32_t &) { SetField32(p, 20, 0xFFFFFFF0u); }, true},
        Refusal{"ShortPacket31", CutTo<31>, false}, Refusal{"ShortPacket1", CutTo<1>, false},
        Refusal{"NegativeLength", [](std::vector<uint8_t> &, int32_t &n) { n = -5; }, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct Accepted {
    const char *name;
    void (*make)(std::vector<uint8_t> &packet, int32_t &length);
};

class VideoAccepted : public VideoFixture, public ::testing::WithParamInterface<Accepted> {};

// The script holds one picture, so two library calls are expected: the first takes the video bytes
// and returns the picture, the second asks for more and ends the loop.
TEST_P(VideoAccepted, VideoBytesGoToTheLibrary) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    std::vector<uint8_t> p = MakePacket(Video(333));
    int32_t length = static_cast<int32_t>(p.size());
    GetParam().make(p, length);
    uint32_t videoLength = 0;
    // Read back after the case has edited the packet, so the expectation follows whatever video
    // length that case wrote.
    std::memcpy(&videoLength, p.data() + 20, sizeof videoLength);
    // The mark has two uses: it limits FrameCalls to this packet, and it is the index of the first
    // call made after it, which fakectl_call_input needs below.
    const int32_t mark = fakectl_call_count();
    Push(Frame(kWidth, kHeight, 5));
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(api.Decode(handle, p.data(), length, &out), 0);

    const std::vector<FakeCall> frames = FrameCalls(mark);
    ASSERT_EQ(frames.size(), 2u);
    // The library gets a pointer into the caller's own packet, 32 bytes in, and not a copy. The
    // bytes must therefore stay valid for the whole Decode call.
    EXPECT_EQ(frames[0].arg[1], static_cast<int64_t>(reinterpret_cast<uintptr_t>(p.data() + 32)));
    EXPECT_EQ(frames[0].arg[2], videoLength);
    EXPECT_EQ(frames[0].arg[3], 333);
    EXPECT_EQ(frames[0].arg[5], 0);
    const uint8_t *data = nullptr;
    uint32_t dataLength = 0;
    ASSERT_EQ(fakectl_call_input(mark, &data, &dataLength), 0);
    EXPECT_EQ(Bytes(data, dataLength), Bytes(p.data() + 32, videoLength));
    // Asking for further pictures: no data, same timestamp, same picture record.
    EXPECT_EQ(frames[1].arg[1], 0);
    EXPECT_EQ(frames[1].arg[2], 0);
    EXPECT_EQ(frames[1].arg[3], 333);
    EXPECT_EQ(frames[1].arg[4], frames[0].arg[4]);
    EXPECT_EQ(frames[1].arg[5], 0);
}

// These are the near side of the refusal limits. NegativeFrameLen writes 0xFFFFFFFF, which is -1
// when read as signed and passes; an unsigned comparison would find it larger than the packet.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoAccepted,
    ::testing::Values(
        Accepted{"FrameLenEqualsLength", [](std::vector<uint8_t> &p, int32_t &n) { SetField32(p, 4, n); }},
        Accepted{"FrameLenBelowLimit",
                 [](std::vector<uint8_t> &p, int32_t &n) {
                     p.resize(0x200000);
                     n = 0x200000;
                     SetField32(p, 4, 0x1FFFFF);
                 }},
        Accepted{"NegativeFrameLen", [](std::vector<uint8_t> &p, int32_t &) { SetField32(p, 4, 0xFFFFFFFFu); }},
        Accepted{"VideoToPacketEnd",
                 [](std::vector<uint8_t> &p, int32_t &n) {
                     // Nine extra bytes are claimed as video, so the video ends exactly at the
                     // packet's end. One byte more, n - 32 + 1, is the refused case above. The
                     // frame length of 0 shows that a zero there does not cause a refusal.
                     p.resize(p.size() + 9, 0x42);
                     n = static_cast<int32_t>(p.size());
                     SetField32(p, 4, 0);
                     SetField32(p, 20, static_cast<uint32_t>(n - 32));
                 }},
        Accepted{"NoVideoBytes", [](std::vector<uint8_t> &p, int32_t &) { SetField32(p, 20, 0); }}),
    [](const auto &info) { return std::string(info.param.name); });

using VideoPacket = VideoFixture;

// A picture is waiting, so a Decode that went ahead without a record would show up as an extra
// library call. Both forms are tried, a packet and a drain, and both must stop before the library.
TEST_F(VideoPacket, WithoutOutputRecordNothingIsCalled) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    Push(Frame(kWidth, kHeight, 1));
    const std::vector<uint8_t> p = MakePacket(Video());
    const int32_t calls = fakectl_call_count();
    EXPECT_EQ(api.Decode(handle, p.data(), static_cast<int32_t>(p.size()), nullptr), -1);
    EXPECT_EQ(fakectl_call_count(), calls);

    EXPECT_EQ(api.Decode(handle, nullptr, 0, nullptr), -1);
    EXPECT_EQ(fakectl_call_count(), calls) << "a drain without a record calls nothing either";
    // The log text is compared literally, including the file and line it names, so the message
    // must not follow changes to the real source position.
    EXPECT_NE(env.Log().find("file: .\\CLS_H264Decoder line: 685 NULL == _pDecOut"), std::string::npos) << env.Log();
}

// The first packet stores text and user values in the instance. The second yields no picture, yet
// its record must repeat them next to its own audio and timestamp.
TEST_F(VideoPacket, NoPictureRecordCarriesAudioAndLatestText) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    Push(FrameWithText(1, 3, 4, "latest"));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);

    // The library's first call answers -1: no picture, but audio and text.
    PacketFields contents = Video(4242);
    contents.audioFrames = 2;
    contents.audioFrameSize = 10;
    contents.coder = 5;
    // Two frames of 10 bytes need exactly 20 bytes of audio; the three values have to be changed
    // together.
    contents.audio.assign(20, 0x31);
    const int32_t mark = fakectl_call_count();
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, contents, out), -1);
    // An answer of -1 ends the collection loop at once, so there is no second call asking for more
    // pictures.
    EXPECT_EQ(FrameCalls(mark).size(), 1u);
    int audioCalls = 0;
    // The function name is a C string, so it is wrapped in std::string to compare the characters
    // and not the pointers.
    for (const FakeCall &c : CallsSince(mark)) audioCalls += std::string(c.fn) == "DecodeAudio" ? 1 : 0;
    EXPECT_EQ(audioCalls, 2);
    ExpectNoPictureFields(out);
    EXPECT_NE(out.pucAudio, nullptr);
    EXPECT_EQ(out.s32AudioLen, 40) << "two frames, the stand-in doubles each";
    EXPECT_EQ(out.u32TimeStamp, 4242u);
    EXPECT_EQ(Text(out), "latest");
    EXPECT_EQ(out.u32UserVal1, 3u);
    EXPECT_EQ(out.u32UserVal2, 4u);
}

// ---- frame pictures packed into the picture buffer ----

struct FrameSize {
    const char *name;
    int32_t instanceWidth, instanceHeight;
    uint32_t width, height, yStride, uvStride;
    // Written out as a number and not computed, so a mistake in the size formula cannot hide in
    // both the test and the code.
    uint32_t pictureBytes;  // the announced u32PicSize
};

class VideoFramePacking : public VideoFixture, public ::testing::WithParamInterface<FrameSize> {};

TEST_P(VideoFramePacking, RowsArePackedByteByByte) {
    const FrameSize &s = GetParam();
    const int32_t handle = Open(s.instanceWidth, s.instanceHeight);
    ASSERT_GE(handle, 0);
    // A picture that fills the whole buffer first, so nothing of the next one is left over by chance.
    const uint32_t fullWidth = static_cast<uint32_t>(s.instanceWidth + s.instanceWidth % 16);
    // For 353 x 289 this gives 354 x 290, or 153,990 bytes. That is more than the 153,025
    // announced for the next picture, so leftovers from seed 99 would show in its tail.
    const uint32_t fullHeight = static_cast<uint32_t>(s.instanceHeight + s.instanceHeight % 16);
    Push(Frame(fullWidth, fullHeight, 99));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);

    Push(Picture(s.width, s.height, s.yStride, s.uvStride, 7));
    out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    EXPECT_EQ(out.u32PicSize, s.pictureBytes);
    ExpectFramePicture(out, s.width, s.height, 7);
    // For odd sizes the announced size exceeds the packed planes; those bytes are defined.
    const size_t packed = PackedPicture(s.width, s.height, 7).size();
    const std::vector<uint8_t> tail = Bytes(out.pucPicture + packed, out.u32PicSize - packed);
    // Even sizes have an empty tail and pass trivially. The odd size has 153,025 - 152,705 = 320
    // bytes behind the planes, and they must be zero, not remains of the earlier picture.
    EXPECT_EQ(tail, std::vector<uint8_t>(tail.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Video, VideoFramePacking,
                         ::testing::Values(FrameSize{"Cif384", 352, 288, 352, 288, 384, 192, 152064},
                                           FrameSize{"CifOddPitches", 352, 288, 352, 288, 417, 211, 152064},
                                           FrameSize{"PitchIsWidth", 352, 288, 352, 288, 352, 176, 152064},
                                           FrameSize{"SmallerThanInstance", 352, 288, 176, 144, 200, 100, 38016},
                                           // 3 * 353 * 289 / 2 = 153,025, while the planes pack 152,705 bytes.
                                           FrameSize{"OddSize", 353, 289, 353, 289, 384, 192, 153025}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the collection loop ----

struct LoopCase {
    const char *name;
    std::vector<FakePicture> script;
    int32_t idle;       // the library's answer once the script is used up
    int32_t result;     // Decode's result
    // Kept apart from result because the two can disagree: a record may describe a picture
    // although Decode returns -1.
    int recordPicture;  // index into script of the picture the record describes, -1 none
    // Usually one more than the script, since the idle answer ends the loop. A scripted -1 or -2
    // ends it without that extra call.
    size_t frameCalls;  // Hi264DecFrame calls for the packet
};

// Takes the picture by value, so the shared constants below stay intact and can be used in several
// cases.
FakePicture Damaged(FakePicture p) {
    p.outError = 1;
    return p;
}

FakePicture Answer(FakePicture p, int32_t result) {
    p.result = result;
    return p;
}

// The three pictures differ in size as well as seed, so the record shows clearly which of them it
// describes.
const FakePicture kA = Frame(352, 288, 1);
const FakePicture kB = Frame(176, 144, 2);
const FakePicture kC = Frame(320, 240, 3);

class VideoLoop : public VideoFixture, public ::testing::WithParamInterface<LoopCase> {};

// Checks that the result follows the last pass that said anything about a picture, while the
// record keeps the last good one. A closing -1 leaves the result alone; a damaged picture, -2 or
// another value turns it to -1.
TEST_P(VideoLoop, ResultAndRecordFollowTheLastPass) {
    const LoopCase &c = GetParam();
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    const int32_t mark = fakectl_call_count();
    for (const FakePicture &p : c.script) Push(p);
    fakectl_h264_set_idle_result(c.idle);
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), c.result);
    EXPECT_EQ(FrameCalls(mark).size(), c.frameCalls);
    if (c.recordPicture < 0) {
        ExpectNoPictureFields(out);
    } else {
        const FakePicture &p = c.script[static_cast<size_t>(c.recordPicture)];
        ExpectFramePicture(out, p.width, p.height, p.seed);
    }
}

// Traced for DamagedAfterPicture: kA fills the record and sets 0, the damaged kB sets -1 but
// leaves the record, and the idle -1 ends the loop after three calls. In OtherResultLoopsOn the
// answer 7 also sets -1, but kC follows and restores 0.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoLoop,
    ::testing::Values(LoopCase{"OnePicture", {kA}, -1, 0, 0, 2},
                      LoopCase{"SeveralPicturesRecordTheLast", {kA, kB, kC}, -1, 0, 2, 4},
                      // The pass that sees -2 clears the flag; the record keeps the picture before.
                      LoopCase{"PictureThenMinusTwo", {kA}, -2, -1, 0, 2},
                      LoopCase{"DamagedAfterPicture", {kA, Damaged(kB)}, -1, -1, 0, 3},
                      LoopCase{"DamagedThenPicture", {Damaged(kA), kB}, -1, 0, 1, 3},
                      LoopCase{"OtherResultLoopsOn", {kA, Answer(kB, 7), kC}, -1, 0, 2, 4},
                      LoopCase{"OtherResultLast", {kA, Answer(kB, 7)}, -1, -1, 0, 3},
                      LoopCase{"FirstCallMinusOne", {}, -1, -1, -1, 1},
                      LoopCase{"FirstCallMinusTwo", {Answer(kA, -2)}, -1, -1, -1, 1},
                      LoopCase{"OnlyDamaged", {Damaged(kA)}, -1, -1, -1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- frame pictures without all three planes ----

class VideoMissingPlanes : public VideoFixture, public ::testing::WithParamInterface<uint32_t> {};

// The same incomplete picture goes through a packet and then a drain. The packet path clears the
// picture fields, while the drain must leave the record byte for byte as it was passed.
TEST_P(VideoMissingPlanes, SkippedOnBothPaths) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    FakePicture p = Frame(kWidth, kHeight, 4);
    p.missingPlanes = GetParam();
    Push(p);
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPictureFields(out);

    // The packet consumed the first copy, so the picture is queued again for the drain.
    Push(p);
    out = SentinelRecord();
    const DecodeOutput passed = out;
    EXPECT_EQ(Drain(handle, out), -1) << "skipped: the library's next answer";
    EXPECT_TRUE(SameBytes(out, passed)) << "the record stays as passed";
    EXPECT_EQ(env.Log().find("Invalid Memory"), std::string::npos) << "the pointers are tested before copying";

    // The instance goes on with whole pictures.
    Push(Frame(kWidth, kHeight, 5));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    ExpectFramePicture(out, kWidth, kHeight, 5);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoMissingPlanes, ::testing::Values(1u, 2u, 4u, 6u, 7u),
                         [](const auto &info) { return "Missing" + std::to_string(info.param); });

// ---- timestamps ----

struct Stamp {
    const char *name;
    // 64 bits wide, while the record reports 32, so the upper half is lost on the way out.
    uint64_t picture;
    uint32_t header;
    uint32_t reported;
};

class VideoTimestamp : public VideoFixture, public ::testing::WithParamInterface<Stamp> {};

TEST_P(VideoTimestamp, PictureStampElseHeaderStamp) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    FakePicture p = Frame(kWidth, kHeight, 1);
    p.timestamp = GetParam().picture;
    Push(p);
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(GetParam().header), out), 0);
    EXPECT_EQ(out.u32TimeStamp, GetParam().reported);

    // A drain brings no header of its own. Where the picture's stamp is unusable, the header kept
    // from the packet above has to supply it.
    Push(p);
    out = SentinelRecord();
    ASSERT_EQ(Drain(handle, out), 0);
    EXPECT_EQ(out.u32TimeStamp, GetParam().reported) << "the drain reports the same way";
}

// The zero test applies to the low 32 bits. 0x100000000 is not zero, but its low half is, so the
// header's 5000 is reported; 0x1234567890 is cut to 0x34567890.
INSTANTIATE_TEST_SUITE_P(Video, VideoTimestamp,
                         ::testing::Values(Stamp{"Zero", 0, 5000, 5000},
                                           Stamp{"LowBitsZero", 0x100000000ull, 5000, 5000},
                                           Stamp{"LowBitsUsed", 0x1234567890ull, 5000, 0x34567890u},
                                           Stamp{"Own", 7, 5000, 7}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the drain ----

using VideoDrain = VideoFixture;

// The packet leaves audio, text and user values in the instance, and the drain must hand those out
// again with the new picture. The text attached to the drained picture must not replace them.
TEST_F(VideoDrain, DrainedPictureIsPackedWithoutClearingOrUserData) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    Push(FrameWithText(1, 9, 10, "kept"));
    PacketFields contents = Video(777);
    contents.audioFrames = 1;
    contents.audioFrameSize = 8;
    contents.audio.assign(8, 0x55);
    DecodeOutput packetOut = SentinelRecord();
    ASSERT_EQ(Feed(handle, contents, packetOut), 0);

    FakePicture held = Frame(176, 144, 6);
    SetUserData(held, 1, 2, "not taken");
    Push(held);
    const int32_t mark = fakectl_call_count();
    DecodeOutput out = SentinelRecord();
    EXPECT_EQ(Drain(handle, out), 0);

    const std::vector<FakeCall> calls = CallsSince(mark);
    // Unlike the packet loop, the drain stops at the first good picture and does not ask for more,
    // so pictures still held need further drains.
    ASSERT_EQ(calls.size(), 1u) << "one library call, no audio";
    EXPECT_STREQ(calls[0].fn, "Hi264DecFrame");
    EXPECT_EQ(calls[0].arg[1], 0);
    EXPECT_EQ(calls[0].arg[2], 0);
    EXPECT_EQ(calls[0].arg[3], 777);
    EXPECT_EQ(calls[0].arg[5], 1);

    ExpectFramePicture(out, 176, 144, 6);
    EXPECT_EQ(out.u32TimeStamp, 777u);
    EXPECT_EQ(out.pucAudio, packetOut.pucAudio);
    EXPECT_EQ(out.s32AudioLen, packetOut.s32AudioLen);
    // The 8 audio bytes of the earlier packet were decoded to 16. The drain repeats that length
    // and pointer without decoding again.
    EXPECT_EQ(out.s32AudioLen, 16);
    EXPECT_EQ(Text(out), "kept");
    EXPECT_EQ(out.u32UserVal1, 9u);
    EXPECT_EQ(out.u32UserVal2, 10u);
    const DecodeOutput sentinel = SentinelRecord();
    EXPECT_EQ(std::memcmp(out.au8Reserved, sentinel.au8Reserved, sizeof out.au8Reserved), 0)
        << "the drain does not clear the record";
}

class VideoDrainNothing : public VideoFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(VideoDrainNothing, LibraryResultAndRecordAsPassed) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    fakectl_h264_set_idle_result(GetParam());
    DecodeOutput out = SentinelRecord();
    const DecodeOutput passed = out;
    // Only -1 and -2 end the drain; a library that answers "no picture this
    // time" for ever is given up on with -1.
    EXPECT_EQ(Drain(handle, out), GetParam() == 5 ? -1 : GetParam());
    EXPECT_TRUE(SameBytes(out, passed));
}

// Test names cannot contain a minus sign. Adding 2 turns -2, -1 and 5 into 0, 1 and 7.
INSTANTIATE_TEST_SUITE_P(Video, VideoDrainNothing, ::testing::Values(-1, -2, 5),
                         [](const auto &info) { return "Result" + std::to_string(info.param + 2); });

// A drain answers 0 only with a fresh picture in the record: pictures it
// cannot hand out are skipped, and the library is asked again, as after an
// answer of no picture this time (the decoder lacked memory, it dropped
// pictures, any other value): only -1 and -2 end the drain.
struct SkipCase {
    const char *name;
    std::vector<FakePicture> script;
    int32_t idle;       // the library's answer once the script is used up
    int32_t result;     // the drain's result
    int handedOut;      // index into script of the picture in the record, -1 the record as passed
    size_t frameCalls;  // Hi264DecFrame calls of the one drain
};

// GoogleTest finds this overload by argument type and prints the case name instead of a raw dump
// of the struct.
void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

// Differs from Answer, which sets a result on a complete picture: with resultOnly set, the result
// comes alone and no picture record is written.
FakePicture ResultOnly(int32_t result) {
    FakePicture p{};
    p.result = result;
    p.resultOnly = 1;
    return p;
}

FakePicture WithoutPlanes(FakePicture p, uint32_t missing) {
    p.missingPlanes = missing;
    return p;
}

class VideoDrainSkips : public SeamVideoFixture, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(VideoDrainSkips, UntilAPictureOrTheLibrarysEnd) {
    const SkipCase &c = GetParam();
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    // The limit lies between the 152,064 bytes of 352 x 288 and the 608,256 bytes of 704 x 576. It
    // is set after Open so that it does not affect the allocations made there.
    api.SeamFailAbove(200000);  // a picture above 352 x 288 cannot be copied
    for (const FakePicture &p : c.script) Push(p);
    fakectl_h264_set_idle_result(c.idle);
    const int32_t mark = fakectl_call_count();
    DecodeOutput out = SentinelRecord();
    const DecodeOutput passed = out;
    EXPECT_EQ(Drain(handle, out), c.result);

    const std::vector<FakeCall> calls = FrameCalls(mark);
    ASSERT_EQ(calls.size(), c.frameCalls);
    for (const FakeCall &call : calls) EXPECT_EQ(call.arg[5], 1) << "drain flag";
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k].arg[2], 0) << "asking again hands over no data";
    if (c.handedOut < 0) {
        EXPECT_TRUE(SameBytes(out, passed)) << "nothing handed out: the record stays as passed";
    } else {
        const FakePicture &p = c.script[static_cast<size_t>(c.handedOut)];
        // An untouched record still holds the pointer it was filled with, which a null check need
        // not catch. Stopping here keeps ExpectFramePicture from reading through it.
        ASSERT_FALSE(SameBytes(out, passed)) << "no picture in the record";
        ExpectFramePicture(out, p.width, p.height, p.seed);
    }
}

// When a picture is handed out, the call count is its index plus one; otherwise it is the script's
// length plus one for the idle answer. SeveralUnusableThenGood skips three pictures for three
// different reasons and returns the fourth, so it needs four calls.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoDrainSkips,
    ::testing::Values(
        SkipCase{"DamagedThenGood", {Damaged(kA), kB}, -2, 0, 1, 2},
        SkipCase{"MissingPlaneThenGood", {WithoutPlanes(kA, 2), kB}, -2, 0, 1, 2},
        SkipCase{"CopyFailsThenGood", {Frame(704, 576, 4), kC}, -2, 0, 1, 2},
        SkipCase{"SeveralUnusableThenGood", {Damaged(kA), WithoutPlanes(kB, 7), Frame(704, 576, 4), kC}, -2, 0, 3, 4},
        SkipCase{"OnlyDamaged", {Damaged(kA), Damaged(kB)}, -2, -2, -1, 3},
        SkipCase{"OnlyMissingPlanes", {WithoutPlanes(kA, 1)}, -1, -1, -1, 2},
        SkipCase{"DamagedThenOtherResult", {Damaged(kA), Answer(kB, 5)}, -2, -2, -1, 3},
        SkipCase{"NoMemoryThenGood", {Answer(kA, HI264_NO_MEMORY), kB}, -2, 0, 1, 2},
        SkipCase{"NoMemoryTwiceThenGood", {Answer(kA, HI264_NO_MEMORY), Answer(kB, HI264_NO_MEMORY), kC}, -2, 0, 2, 3},
        SkipCase{"DroppedThenGood", {Answer(kA, HI264_PICTURES_DROPPED), kB}, -2, 0, 1, 2},
        SkipCase{"NoMemoryThenEnd", {Answer(kA, HI264_NO_MEMORY)}, -2, -2, -1, 2},
        // The result alone, no record written: the flush was refused.
        SkipCase{"NoMemoryAloneThenGood", {ResultOnly(HI264_NO_MEMORY), kB}, -2, 0, 1, 2},
        SkipCase{"GoodComesFirst", {kA, Damaged(kB)}, -2, 0, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A library that never stops answering 0 with unusable pictures cannot hold
// the call: the drain gives up with -1, and a later drain goes on.
TEST_F(VideoDrain, EndlessUnusablePicturesEndTheCall) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    constexpr size_t kPushed = 1000;
    for (size_t k = 0; k < kPushed; ++k) Push(Damaged(kA));
    Push(kB);
    const int32_t mark = fakectl_call_count();
    DecodeOutput out = SentinelRecord();
    const DecodeOutput passed = out;
    EXPECT_EQ(Drain(handle, out), -1);
    EXPECT_TRUE(SameBytes(out, passed));
    const size_t calls = FrameCalls(mark).size();
    EXPECT_GT(calls, 1u);
    // With 1000 pictures queued, one drain must give up before 250 calls. The exact bound is left
    // open, so it can be tuned without touching this test.
    EXPECT_LT(calls, kPushed / 4) << "bounded well below the pictures held";

    // Each further drain works through more of the damaged pictures until kB comes up. The counter
    // ends the loop even if a drain made no progress.
    int32_t result = -1;
    for (size_t k = 0; k < kPushed && result != 0; ++k) result = Drain(handle, out);
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(SameBytes(out, passed)) << "no picture in the record";
    ExpectFramePicture(out, kB.width, kB.height, kB.seed);
}

// Either a zero length or a null pointer is enough to make the call a drain, and the other
// argument is passed on unchanged. The library therefore has to cope with a null pointer beside a
// length of 10.
TEST_F(VideoDrain, PacketPointerAndLengthGoOverAsReceived) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    DecodeOutput out = SentinelRecord();
    const int32_t mark = fakectl_call_count();
    EXPECT_EQ(api.Decode(handle, bytes, 0, &out), -1);
    EXPECT_EQ(api.Decode(handle, nullptr, 10, &out), -1);
    const std::vector<FakeCall> calls = FrameCalls(mark);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg[1], static_cast<int64_t>(reinterpret_cast<uintptr_t>(bytes)));
    EXPECT_EQ(calls[0].arg[2], 0);
    EXPECT_EQ(calls[1].arg[1], 0);
    EXPECT_EQ(calls[1].arg[2], 10);
    for (const FakeCall &c : calls) EXPECT_EQ(c.arg[5], 1);
}

// ---- the picture buffer and allocations ----

using VideoPictureBuffer = SeamVideoFixture;

TEST_F(VideoPictureBuffer, LargerPictureGrowsTheBufferOnce) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), -1);  // the audio buffers come with the first packet

    // Resetting after the first packet leaves the growth of the picture buffer as the only
    // allocation counted.
    api.SeamReset();
    Push(Frame(704, 576, 11));
    out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    ExpectFramePicture(out, 704, 576, 11);
    ASSERT_EQ(api.SeamCount(), 1);
    // 3 * 704 * 576 / 2 = 608,256, so the buffer grows to exactly the packed size with nothing
    // added.
    EXPECT_EQ(api.SeamSize(1), 608256u);

    api.SeamReset();
    // Each packet holds a large picture followed by a small one. The large one must fit without
    // allocating, and the small one must not shrink the buffer. The record shows the small one,
    // being the last.
    for (uint32_t seed : {12u, 13u}) {
        Push(Frame(704, 576, seed));
        Push(Frame(kWidth, kHeight, seed + 10));
        out = SentinelRecord();
        ASSERT_EQ(Feed(handle, Video(), out), 0);
        ExpectFramePicture(out, kWidth, kHeight, seed + 10);
    }
    EXPECT_EQ(api.SeamCount(), 0) << "the grown buffer is kept";
}

TEST_F(VideoPictureBuffer, PictureIsDroppedWhenTheBufferCannotGrow) {
    const int32_t handle = Open(kWidth, kHeight);
    ASSERT_GE(handle, 0);
    Push(Frame(kWidth, kHeight, 1));
    DecodeOutput out = SentinelRecord();
    ASSERT_EQ(Feed(handle, Video(), out), 0);
    const uint8_t *buffer = out.pucPicture;

    // Growing to 608,256 bytes now fails, while the existing buffer for 352 x 288 remains usable.
    api.SeamFailAbove(200000);
    Push(Frame(704, 576, 2));
    out = SentinelRecord();
    // The library did deliver a picture, but one that cannot be stored counts as no picture: the
    // result is -1 and the picture fields are zero.
    EXPECT_EQ(Feed(handle, Video(), out), -1);
    ExpectNoPictureFields(out);
    Push(Frame(kWidth, kHeight, 3));
    out = SentinelRecord();
    EXPECT_EQ(Feed(handle, Video(), out), 0);
    // The failed growth must not have released or replaced the old buffer, since later pictures of
    // the old size still need it.
    EXPECT_EQ(out.pucPicture, buffer) << "the old buffer stays in use";
    ExpectFramePicture(out, kWidth, kHeight, 3);
}

// After the first packet of a stream no packet allocates anything.
struct SteadyStream {
    const char *name;
    int32_t instanceWidth, instanceHeight;
    std::vector<FakePicture> perPacket;
};

class VideoAllocation : public SeamVideoFixture, public ::testing::WithParamInterface<SteadyStream> {};

TEST_P(VideoAllocation, NoneAfterTheFirstPacketOverAHundred) {
    const SteadyStream &s = GetParam();
    const int32_t handle = Open(s.instanceWidth, s.instanceHeight);
    ASSERT_GE(handle, 0);
    PacketFields contents = Video();
    contents.audioFrames = 2;
    contents.audioFrameSize = 16;
    contents.audio.assign(32, 0x21);
    for (int k = 0; k < 100; ++k) {
        // The first packet may allocate. Resetting before the second makes the final count cover
        // the remaining 99 packets.
        if (k == 1) api.SeamReset();
        // Copied by value because seed and text change with every packet; the shared parameter
        // stays as it is.
        for (FakePicture p : s.perPacket) {
            p.seed += static_cast<uint32_t>(k);
            SetUserData(p, static_cast<uint16_t>(k), 2, "frame " + std::to_string(k));
            Push(p);
        }
        contents.timestamp = 1000 + static_cast<uint32_t>(k);
        DecodeOutput out = SentinelRecord();
        ASSERT_EQ(Feed(handle, contents, out), 0) << "packet " << k;
        ASSERT_EQ(out.s32AudioLen, 64);
    }
    EXPECT_EQ(api.SeamCount(), 0);
}

// In FieldPairs both fields travel in one packet, so each Feed completes a picture and returns 0.
// Over the hundred packets the seeds run from 1 to 100 and from 500 to 599, so the two fields
// never share content.
INSTANTIATE_TEST_SUITE_P(
    Video, VideoAllocation,
    ::testing::Values(
        SteadyStream{"Frames", 352, 288, {Frame(352, 288, 1)}},
        SteadyStream{"FieldPairs", 704, 576, {Picture(704, 288, 768, 384, 1, 1), Picture(704, 288, 768, 384, 500, 2)}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
