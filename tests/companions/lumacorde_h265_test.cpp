// libLumacorde on H.265 streams made by libx265: pictures, fields, user
// data, a change of codec mid-stream, damage and want of memory, against
// the ffmpeg command line's decoding.

#include "h264_library.h"
#include "lumacorde_feed.h"
#include "media.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kestrova::test {
namespace {

// Any UUID: the library does not check it.
constexpr uint8_t kUuid[16] = {0x08, 0x6f, 0x36, 0x93, 0xb7, 0xb3, 0x4f, 0x2c,
                               0x96, 0x53, 0x21, 0x49, 0x2f, 0xee, 0xe5, 0xb8};

class H265Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg (with libx265) and x264 are needed";
    }
    // Makes a stream, its access units and ffmpeg's decoding of it.
    void Make(const VideoStream &s, std::vector<Bytes> &aus, std::vector<Bytes> &reference) {
        const auto path = MakeVideo(s, dir_.Path());
        ASSERT_FALSE(path.empty());
        const Bytes es = ReadFile(path);
        aus = std::string(s.extension) == ".265" ? SplitH265AccessUnits(es)
                                                 : streamfile::SplitAccessUnits(es.data(), es.size());
        reference = SplitFixed(FfmpegDecodeVideo(path, dir_.Path()), size_t(s.width) * s.height * 3 / 2);
        ASSERT_FALSE(reference.empty());
    }
    void Make(const VideoStream &s) { Make(s, aus_, reference_); }
    TempDir dir_;
    std::vector<Bytes> aus_;
    std::vector<Bytes> reference_;
};

class H265ProgressiveTest : public H265Test, public ::testing::WithParamInterface<const VideoStream *> {};

// Every picture equals ffmpeg's, in display order, each with the timestamp
// of one access unit (B-frames reorder them) and each timestamp once.
TEST_P(H265ProgressiveTest, EveryPictureEqualsFfmpegs) {
    const VideoStream &s = *GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(s));
    ASSERT_EQ(aus_.size(), reference_.size());
    auto dec = Open(s.width, s.height);
    ASSERT_TRUE(dec);
    const std::vector<Picture> pics = DecodeStream(dec.get(), aus_);
    ASSERT_EQ(pics.size(), reference_.size());
    std::vector<uint64_t> stamps;
    for (size_t i = 0; i < pics.size(); ++i) {
        const OutFrame &f = pics[i].rec;
        EXPECT_EQ(f.u32OutStruct, 0u);
        EXPECT_EQ(f.u32OutError, 0u);
        EXPECT_EQ(f.u32OutWidth, uint32_t(s.width));
        EXPECT_EQ(f.u32OutHeight, uint32_t(s.height));
        EXPECT_TRUE(pics[i].planes == reference_[i]) << "picture " << i;
        stamps.push_back(f.u64OutTimeStamp);
    }
    EXPECT_FALSE(std::is_sorted(stamps.begin(), stamps.end())) << "the B-frames were not reordered";
    std::sort(stamps.begin(), stamps.end());
    for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], i + 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, H265ProgressiveTest, ::testing::Values(&kH265Stream, &kH265HdStream),
                         [](const auto &info) { return std::string(info.param->name); });

// Main 10 comes out as 8-bit 4:2:0, close to ffmpeg's conversion.
TEST_F(H265Test, Main10ComesAsEightBit420) {
    ASSERT_NO_FATAL_FAILURE(Make(kH265Main10Stream));
    auto dec = Open(352, 288);
    const std::vector<Picture> pics = DecodeStream(dec.get(), aus_);
    ASSERT_EQ(pics.size(), reference_.size());
    const size_t luma = 352 * 288;
    for (size_t i = 0; i < pics.size(); ++i) {
        ASSERT_EQ(pics[i].planes.size(), luma * 3 / 2);
        EXPECT_GE(Psnr(pics[i].planes.data(), reference_[i].data(), luma), 40.0) << "luma of picture " << i;
        EXPECT_GE(Psnr(pics[i].planes.data() + luma, reference_[i].data() + luma, luma / 2), 40.0)
            << "chroma of picture " << i;
    }
}

// Coded fields come out one per call as field pictures: top fields as the
// first of a pair (1), bottom fields as the second (2), each as ffmpeg
// decodes that field.
TEST_F(H265Test, CodedFieldsComeAsFieldPicturesInPairs) {
    ASSERT_NO_FATAL_FAILURE(Make(kH265FieldStream));
    ASSERT_EQ(reference_.size(), 16u);
    auto dec = Open(704, 576);
    const std::vector<Picture> pics = DecodeStream(dec.get(), aus_);
    ASSERT_EQ(pics.size(), reference_.size());
    for (size_t i = 0; i < pics.size(); ++i) {
        SCOPED_TRACE("field " + std::to_string(i));
        const OutFrame &f = pics[i].rec;
        EXPECT_EQ(f.u32OutStruct, i % 2 == 0 ? 1u : 2u);
        EXPECT_EQ(f.u32OutWidth, 704u);
        EXPECT_EQ(f.u32OutHeight, 288u);
        EXPECT_TRUE(pics[i].planes == reference_[i]);
    }
}

// A prefix SEI user_data_unregistered reaches its picture as H.264's does.
TEST_F(H265Test, UserDataReachesItsPicture) {
    ASSERT_NO_FATAL_FAILURE(Make(kH265SmallStream));
    const Bytes a = streamfile::MakeUserDataBlock(0x1234, 0xBEEF, "camera one");
    const Bytes b = streamfile::MakeUserDataBlock(7, 0, std::string(300, 'x'));
    std::vector<Bytes> aus = aus_;
    constexpr streamfile::VideoCodec kH265 = streamfile::VideoCodec::H265;
    streamfile::InsertBeforeFirstSlice(aus[0], streamfile::MakeUserDataSei(kUuid, a, kH265), kH265);
    streamfile::InsertBeforeFirstSlice(aus[4], streamfile::MakeUserDataSei(kUuid, b, kH265), kH265);
    auto dec = Open(320, 240);
    const std::vector<Picture> pics = DecodeStream(dec.get(), aus);
    ASSERT_EQ(pics.size(), reference_.size());
    size_t withData = 0;
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_TRUE(pics[i].planes == reference_[i]) << "picture " << i;
        if (!pics[i].hasUserData) continue;
        ++withData;
        const uint64_t au = pics[i].rec.u64OutTimeStamp - 1;
        ASSERT_TRUE(au == 0 || au == 4) << "user data on the picture of access unit " << au;
        EXPECT_TRUE(pics[i].userData == (au == 0 ? a : b));
    }
    EXPECT_EQ(withData, 2u);
}

// A camera switched from one codec to the other mid-stream: every picture
// of both halves, in order, the old decoder's last ones before the new
// stream's first.
TEST_F(H265Test, SwitchingCodecsMidStreamGivesEveryPictureInOrder) {
    std::vector<Bytes> h264, h264Ref, h265, h265Ref;
    ASSERT_NO_FATAL_FAILURE(Make(kCabacStream, h264, h264Ref));
    ASSERT_NO_FATAL_FAILURE(Make(kH265SmallStream, h265, h265Ref));
    const struct {
        const char *name;
        const std::vector<Bytes> &first, &firstRef, &second, &secondRef;
    } cases[] = {
        {"H.264 then H.265", h264, h264Ref, h265, h265Ref},
        {"H.265 then H.264", h265, h265Ref, h264, h264Ref},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> aus = c.first, want = c.firstRef;
        aus.insert(aus.end(), c.second.begin(), c.second.end());
        want.insert(want.end(), c.secondRef.begin(), c.secondRef.end());
        auto dec = Open(320, 240);
        const std::vector<Picture> pics = DecodeStream(dec.get(), aus);
        ASSERT_EQ(pics.size(), want.size());
        for (size_t i = 0; i < pics.size(); ++i) {
            EXPECT_TRUE(pics[i].planes == want[i]) << "picture " << i;
            EXPECT_EQ(pics[i].rec.u32OutError, 0u);
        }
    }
}

// A stream joined mid-GOP decodes from its next random-access picture (the
// parameter sets come again before it); the packets before it give nothing.
TEST_F(H265Test, JoinedMidStreamDecodesFromTheNextRandomAccessPicture) {
    ASSERT_NO_FATAL_FAILURE(Make(kH265Stream));
    const std::vector<Bytes> tail(aus_.begin() + 2, aus_.end());
    auto dec = Open(1280, 720);
    const std::vector<Picture> pics = DecodeStream(dec.get(), tail);
    ASSERT_GE(pics.size(), 4u);
    ASSERT_LT(pics.size(), reference_.size());
    const size_t skip = reference_.size() - pics.size();
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_TRUE(pics[i].planes == reference_[skip + i]) << "picture " << i;
}

// Damage in the slice data of one picture, and a slice header that
// libavcodec refuses in the second slice of another: the calls still end,
// the pictures come out (libavcodec 5.1's H.265 decoder conceals nothing
// and marks nothing), and with the strict bit the picture whose slice
// libavcodec refused is marked damaged.
TEST_F(H265Test, DamagedStreamDecodesOn) {
    ASSERT_NO_FATAL_FAILURE(Make(kH265Stream));
    std::vector<Bytes> aus = aus_;
    Bytes &data = aus[3];
    for (size_t i = data.size() / 3; i + 4 < data.size(); i += 5) data[i] ^= 0x5A;
    // The second slice of access unit 7 (not a random-access picture):
    // first_slice_segment_in_pic_flag 0, then a PPS id beyond 63.
    Bytes &header = aus[7];
    size_t slices = 0;
    for (size_t i = 0; i + 5 < header.size(); ++i) {
        if (header[i] != 0 || header[i + 1] != 0 || header[i + 2] != 1 || ((header[i + 3] >> 1) & 0x3F) >= 32) continue;
        if (++slices == 2) {
            header[i + 5] = 0x00;
            header[i + 6] = 0x08;
            break;
        }
    }
    ASSERT_EQ(slices, 2u);
    for (uint32_t word : {48u, 48u | 0x40u}) {
        SCOPED_TRACE("word " + std::to_string(word));
        auto dec = Open(1280, 720, 4, word);
        std::vector<Picture> pics;
        for (size_t i = 0; i < aus.size(); ++i) FeedPacket(dec.get(), aus[i], i + 1, pics);
        Drain(dec.get(), pics);
        // libavcodec 5.1 loses the picture due out with a packet whose
        // decoding fails (it does not hand out its output then).
        ASSERT_GE(pics.size(), aus.size() - 1);
        std::vector<uint64_t> damaged;
        for (const Picture &p : pics)
            if (p.rec.u32OutError) damaged.push_back(p.rec.u64OutTimeStamp);
        EXPECT_TRUE(pics[0].planes == reference_[0]);
        if (word & 0x40) EXPECT_EQ(damaged, std::vector<uint64_t>{8});
        else EXPECT_TRUE(damaged.empty());
    }
}

}  // namespace
}  // namespace kestrova::test
