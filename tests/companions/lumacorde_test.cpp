// libLumacorde on real streams, against the ffmpeg command line's decoding.

#include "h264_library.h"
#include "lumacorde_feed.h"
#include "media.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace kestrova::test {
namespace {

using streamfile::SplitAccessUnits;

// Rebuilds frames from field pairs: the first field's rows are the even rows.
std::vector<Bytes> WeaveFields(const std::vector<Picture> &fields) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        const Picture &top = fields[i], &bot = fields[i + 1];
        const size_t w = top.rec.u32OutWidth, fh = top.rec.u32OutHeight;
        Bytes frame(w * fh * 3);
        auto weave = [&](size_t srcOff, size_t dstOff, size_t pw, size_t rows) {
            for (size_t r = 0; r < rows; ++r) {
                std::memcpy(&frame[dstOff + 2 * r * pw], &top.planes[srcOff + r * pw], pw);
                std::memcpy(&frame[dstOff + (2 * r + 1) * pw], &bot.planes[srcOff + r * pw], pw);
            }
        };
        weave(0, 0, w, fh);
        weave(w * fh, 2 * w * fh, w / 2, fh / 2);
        weave(w * fh + (w / 2) * (fh / 2), 2 * w * fh + w * fh / 2, w / 2, fh / 2);
        frames.push_back(std::move(frame));
    }
    return frames;
}

class LumacordeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    }
    // Makes a stream and ffmpeg's decoding of it.
    void Make(const VideoStream &s) {
        path_ = MakeVideo(s, dir_.Path());
        ASSERT_FALSE(path_.empty());
        const Bytes es = ReadFile(path_);
        aus_ = std::string(s.extension) == ".265" ? SplitH265AccessUnits(es) : SplitAccessUnits(es.data(), es.size());
        reference_ = SplitFixed(FfmpegDecodeVideo(path_, dir_.Path()), size_t(s.width) * s.height * 3 / 2);
        ASSERT_FALSE(reference_.empty());
    }
    TempDir dir_;
    std::filesystem::path path_;
    std::vector<Bytes> aus_;
    std::vector<Bytes> reference_;
};

class ProgressiveTest : public LumacordeTest, public ::testing::WithParamInterface<const VideoStream *> {};

TEST_P(ProgressiveTest, EveryFrameEqualsFfmpegsInDisplayOrder) {
    const VideoStream &s = *GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(s));
    auto dec = Open(s.width, s.height);
    ASSERT_TRUE(dec);
    const std::vector<Picture> pics = DecodeStream(dec.get(), aus_);
    const std::vector<int> order = FfprobeDecodeOrder(path_, dir_.Path());
    ASSERT_EQ(pics.size(), reference_.size());
    ASSERT_EQ(order.size(), reference_.size());
    for (size_t i = 0; i < pics.size(); ++i) {
        const OutFrame &f = pics[i].rec;
        EXPECT_EQ(f.u32OutStruct, 0u);
        EXPECT_EQ(f.u32OutError, 0u);
        EXPECT_EQ(f.u32OutWidth, uint32_t(s.width));
        EXPECT_EQ(f.u32OutHeight, uint32_t(s.height));
        EXPECT_GE(f.u32OutYStride, f.u32OutWidth);
        // Each picture carries the timestamp of the packet that held it.
        EXPECT_EQ(f.u64OutTimeStamp, uint64_t(order[i]) + 1) << "picture " << i;
        EXPECT_TRUE(pics[i].planes == reference_[i]) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ProgressiveTest, ::testing::Values(&kCavlcStream, &kCabacStream),
                         [](const auto &info) { return std::string(info.param->name); });

TEST_F(LumacordeTest, InterlacedPicturesComeAsTopThenBottomFieldViews) {
    ASSERT_NO_FATAL_FAILURE(Make(kInterlacedStream));
    auto dec = Open(704, 576);
    ASSERT_TRUE(dec);
    std::vector<Picture> fields;
    for (size_t i = 0; i < aus_.size(); ++i) FeedPacket(dec.get(), aus_[i], i + 1, fields);
    Drain(dec.get(), fields);
    ASSERT_EQ(fields.size(), 2 * reference_.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const OutFrame &f = fields[i].rec;
        EXPECT_EQ(f.u32OutStruct, i % 2 == 0 ? 1u : 2u) << i;
        EXPECT_EQ(f.u32OutWidth, 704u);
        EXPECT_EQ(f.u32OutHeight, 288u);
        if (i % 2 == 1) {
            // The bottom field starts one frame row below the top field.
            const OutFrame &t = fields[i - 1].rec;
            EXPECT_EQ(f.pucOutYUV[0], t.pucOutYUV[0] + t.u32OutYStride / 2);
            EXPECT_EQ(f.pucOutYUV[1], t.pucOutYUV[1] + t.u32OutUVStride / 2);
            EXPECT_EQ(f.u64OutTimeStamp, t.u64OutTimeStamp);
        }
    }
    const std::vector<Bytes> frames = WeaveFields(fields);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == reference_[i]) << "frame " << i;
}

// Packets fed without asking for more pictures keep what they decode; the
// drain hands out every picture still held, one per call, then -2; a later
// packet starts a new stream.
TEST_F(LumacordeTest, DrainHandsOutEverythingThenStartsAfresh) {
    ASSERT_NO_FATAL_FAILURE(Make(kCabacStream));
    auto dec = Open(320, 240);
    std::vector<Picture> pics;
    OutFrame f{};
    for (size_t i = 0; i < aus_.size(); ++i) {
        const int32_t r = Hi264DecFrame(dec.get(), aus_[i].data(), uint32_t(aus_[i].size()), i + 1, &f, 0);
        if (r == 0) pics.push_back(Take(f));
    }
    const size_t beforeDrain = pics.size();
    EXPECT_LT(beforeDrain, reference_.size());
    EXPECT_EQ(Drain(dec.get(), pics), reference_.size() - beforeDrain);
    ASSERT_EQ(pics.size(), reference_.size());
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_TRUE(pics[i].planes == reference_[i]) << "picture " << i;
    EXPECT_EQ(Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, HI264_FLAG_DRAIN), -2) << "drained twice";
    const int32_t r = Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, HI264_FLAG_NONE);
    EXPECT_TRUE(r == -1 || r == -2) << r;

    const std::vector<Picture> again = DecodeStream(dec.get(), aus_);
    ASSERT_EQ(again.size(), reference_.size());
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_TRUE(again[i].planes == reference_[i]) << "picture " << i << " of the second pass";
}

TEST_F(LumacordeTest, UserDataReachesItsPictureInAWritableBlock) {
    ASSERT_NO_FATAL_FAILURE(Make(kCavlcStream));
    const Bytes a = streamfile::MakeUserDataBlock(0x1234, 0xBEEF, "camera one");
    const Bytes b = streamfile::MakeUserDataBlock(7, 0, std::string(300, 'x'));  // long: a size byte of 0xFF
    std::vector<Bytes> aus = aus_;
    streamfile::InsertBeforeFirstSlice(aus[0], streamfile::MakeUserDataSei(streamfile::kUserDataUuid, a));
    streamfile::InsertBeforeFirstSlice(aus[5], streamfile::MakeUserDataSei(streamfile::kUserDataUuid, b));
    auto dec = Open(176, 144);
    std::vector<Picture> pics;
    for (size_t i = 0; i < aus.size(); ++i) {
        OutFrame f{};
        int32_t r = Hi264DecFrame(dec.get(), aus[i].data(), uint32_t(aus[i].size()), i + 1, &f, 0);
        for (; r == 0; r = Hi264DecFrame(dec.get(), nullptr, 0, i + 1, &f, 0)) {
            if (f.pstOutUserData) f.pstOutUserData->pucBytes[0] = 0;  // the block is the caller's to overwrite
            pics.push_back(Take(f));
        }
    }
    Drain(dec.get(), pics);
    ASSERT_EQ(pics.size(), aus.size());
    for (size_t i = 0; i < pics.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        if (i == 0 || i == 5) {
            ASSERT_TRUE(pics[i].hasUserData);
            Bytes want = i == 0 ? a : b;
            want[0] = 0;  // as the test overwrote it
            EXPECT_TRUE(pics[i].userData == want);
        } else {
            EXPECT_FALSE(pics[i].hasUserData);
        }
    }
}

// User data that x264 and ffmpeg's bitstream filters write: x264 puts its
// options text into its first picture; h264_metadata inserts a string (with
// its NUL) after the UUID given. With x264's SEI removed, h264_metadata
// writes its SEI after the first slice, which makes it part of the second
// access unit.
TEST_F(LumacordeTest, UserDataOfX264AndFfmpegsBitstreamFilter) {
    ASSERT_NO_FATAL_FAILURE(Make(kCavlcStream));
    const struct {
        const VideoStream *stream;
        size_t picture;    // the one picture with user data
        std::string want;  // the start of its user data
    } cases[] = {
        {&kCavlcStream, 0, "x264 - core"},
        {&kTaggedStream, 1, std::string("hello", 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        const auto stream = MakeVideo(*c.stream, dir_.Path());
        ASSERT_FALSE(stream.empty());
        const Bytes es = ReadFile(stream);
        auto dec = Open(176, 144);
        const std::vector<Picture> pics = DecodeStream(dec.get(), SplitAccessUnits(es.data(), es.size()));
        ASSERT_EQ(pics.size(), reference_.size());
        for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(pics[i].hasUserData, i == c.picture) << "picture " << i;
        const Bytes &data = pics[c.picture].userData;
        EXPECT_EQ(std::string(data.begin(), data.end()).substr(0, c.want.size()), c.want);
    }
}

// With the strict bit 0x40 a concealed picture counts as damaged. Bit 0x10
// of creation word 48 hands out damaged pictures marked as such; without it
// they are dropped. Bit 0x20 (motion-vector guessing) does not change which
// pictures count as damaged. (tests/hardening covers the default marking.)
TEST_F(LumacordeTest, DamagedPicturesAreMarkedOrDropped) {
    ASSERT_NO_FATAL_FAILURE(Make(kCavlcStream));
    std::vector<Bytes> aus = aus_;
    Bytes &victim = aus[4];
    for (size_t i = victim.size() / 3; i < victim.size() - 4; i += 7) victim[i] ^= 0x5A;
    for (uint32_t word : {0x40u | 48u, 0x40u | 16u, 0x40u | 32u, 0x40u}) {
        SCOPED_TRACE("word " + std::to_string(word));
        auto dec = Open(176, 144, 4, word);
        const std::vector<Picture> pics = DecodeStream(dec.get(), aus);
        size_t damaged = 0;
        for (const Picture &p : pics) damaged += p.rec.u32OutError != 0;
        if (word & 0x10) {
            EXPECT_EQ(pics.size(), aus.size());
            EXPECT_GT(damaged, 0u);
            EXPECT_EQ(pics[0].rec.u32OutError, 0u);
            EXPECT_EQ(pics[3].rec.u32OutError, 0u) << "before the damage";
        } else {
            EXPECT_LT(pics.size(), aus.size());
            EXPECT_EQ(damaged, 0u);
        }
    }
}

// Creation word 4 bounds the picture area to that multiple of the creation
// size; 0 accepts any size.
TEST_F(LumacordeTest, PictureAreaLimitOfWord4) {
    ASSERT_NO_FATAL_FAILURE(Make(kCavlcStream));
    auto small = Open(32, 32, 4);  // 4 x 1024 pixels < 176 x 144
    EXPECT_TRUE(DecodeStream(small.get(), aus_).empty());
    auto unbounded = Open(32, 32, 0);
    EXPECT_EQ(DecodeStream(unbounded.get(), aus_).size(), reference_.size());
}

// Pictures of other formats come out as 8-bit 4:2:0, one per frame (a
// field pair for an interlaced frame), close to ffmpeg's own conversion of
// the frame to yuv420p. Fields are converted one by one, so their chroma
// follows ffmpeg's conversion of each field (separatefields), not of the
// frame, which would mix two moments.
class ConvertedTest : public LumacordeTest, public ::testing::WithParamInterface<const VideoStream *> {};

TEST_P(ConvertedTest, EveryFrameComesAsEightBit420) {
    const VideoStream &s = *GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(s));
    auto dec = Open(s.width, s.height);
    ASSERT_TRUE(dec);
    std::vector<Picture> pics = DecodeStream(dec.get(), aus_);
    const size_t w = size_t(s.width), h = size_t(s.height), luma = w * h;
    std::vector<Bytes> frames;
    if (s.interlaced) {
        ASSERT_EQ(pics.size(), 2 * reference_.size());
        for (size_t i = 0; i < pics.size(); ++i) {
            EXPECT_EQ(pics[i].rec.u32OutStruct, i % 2 == 0 ? 1u : 2u) << i;
            EXPECT_EQ(pics[i].rec.u32OutHeight, h / 2);
        }
        frames = WeaveFields(pics);
    } else {
        ASSERT_EQ(pics.size(), reference_.size());
        for (const Picture &p : pics) {
            EXPECT_EQ(p.rec.u32OutStruct, 0u);
            EXPECT_EQ(p.rec.u32OutHeight, h);
            frames.push_back(p.planes);
        }
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), luma * 3 / 2);
        EXPECT_GE(Psnr(frames[i].data(), reference_[i].data(), luma), 40.0) << "luma of frame " << i;
    }
#ifndef _WIN32
    // Chroma against ffmpeg's conversion, field by field for an interlaced stream.
    const auto chromaRef = dir_ / "chroma.yuv";
    const std::string filter = s.interlaced ? "-vf separatefields,format=yuv420p,weave=first_field=top " : "";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i '" + path_.string() + "' " + filter +
                      "-f rawvideo -pix_fmt yuv420p '" + chromaRef.string() + "'"));
    const std::vector<Bytes> chroma = SplitFixed(ReadFile(chromaRef), luma * 3 / 2);
    ASSERT_EQ(chroma.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_GE(Psnr(frames[i].data() + luma, chroma[i].data() + luma, luma / 2), 40.0) << "chroma of frame " << i;
#endif
}

INSTANTIATE_TEST_SUITE_P(Streams, ConvertedTest, ::testing::ValuesIn(kConvertedStreams),
                         [](const auto &info) { return std::string(info.param->name); });

// A picture that libavcodec has no buffer for is lost; the call says so
// with HI264_NO_MEMORY (once, then the library answers -1 or -2 as
// usual), and once memory is there again the stream decodes on. For
// H.265 the decoder itself cannot be made: said once as well, and the
// packet waits for the next one.
TEST_F(LumacordeTest, APictureLostForWantOfMemoryIsReported) {
    for (const VideoStream *s : {&kLargeStream, &kH265Stream}) {
        SCOPED_TRACE(s->name);
        ASSERT_NO_FATAL_FAILURE(Make(*s));
        auto dec = Open(1280, 720);
        ASSERT_TRUE(dec);
        std::vector<int32_t> results;
        OutFrame f{};
        {
            // More than libavcodec's copy of the packet (with its padding of 256 KB),
            // less than one luma plane.
            AllocationLimit limit(512 * 1024);
            int32_t r = Hi264DecFrame(dec.get(), aus_[0].data(), uint32_t(aus_[0].size()), 1, &f, HI264_FLAG_NONE);
            for (int guard = 0; guard < 16; ++guard) {
                results.push_back(r);
                if (r == HI264_NEED_DATA || r == HI264_DRAINED) break;
                r = Hi264DecFrame(dec.get(), nullptr, 0, 1, &f, HI264_FLAG_NONE);
            }
        }
        ASSERT_FALSE(results.empty());
        EXPECT_TRUE(results.back() == HI264_NEED_DATA || results.back() == HI264_DRAINED) << "the calls end";
        EXPECT_EQ(std::count(results.begin(), results.end(), HI264_NO_MEMORY), 1);
        EXPECT_EQ(std::count(results.begin(), results.end(), HI264_PICTURE), 0);
        // The stream decodes on from its next keyframe.
        std::vector<Picture> pics;
        for (size_t i = 1; i < aus_.size(); ++i) FeedPacket(dec.get(), aus_[i], i + 1, pics);
        EXPECT_GT(pics.size(), 0u);
    }
}

TEST(LumacordeApi, RefusesBadArguments) {
    EXPECT_EQ(Hi264DecCreate(nullptr), nullptr);
    H264CreateParam zero{0, 0, 0, 9, 4, 48, 0, 0};
    EXPECT_EQ(Hi264DecCreate(&zero), nullptr);
    OutFrame f{};
    EXPECT_EQ(Hi264DecFrame(nullptr, nullptr, 0, 0, &f, 0), -1);
    auto dec = Open(176, 144);
    ASSERT_TRUE(dec);
    EXPECT_EQ(Hi264DecFrame(dec.get(), nullptr, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, 0), -1) << "nothing decoded yet";
    const uint8_t junk[] = {0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF};  // a slice without parameter sets
    int32_t r = Hi264DecFrame(dec.get(), junk, sizeof junk, 1, &f, 0);
    for (int guard = 0; r != -1 && r != -2 && guard < 16; ++guard) {
        EXPECT_NE(r, 0);
        r = Hi264DecFrame(dec.get(), nullptr, 0, 1, &f, 0);
    }
    EXPECT_TRUE(r == -1 || r == -2);
    EXPECT_EQ(Hi264DecDestroy(nullptr), 0);
}

}  // namespace
}  // namespace kestrova::test
