// H.265 through the module's exports and the real companions: the same
// packets and calls as for H.264, on streams that libx265 makes at test
// time (on Windows: that the Linux build's kestrova-test-media made).

#include "kestrova/kestrova.h"
#include "media.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrova::test {
namespace {

namespace sf = streamfile;

constexpr uint8_t kUuid[16] = {0x08, 0x6f, 0x36, 0x93, 0xb7, 0xb3, 0x4f, 0x2c,
                               0x96, 0x53, 0x21, 0x49, 0x2f, 0xee, 0xe5, 0xb8};

// What the client saw: every picture (the drain's after the packets'), and
// the text after each packet.
struct Seen {
    std::vector<Bytes> pictures;
    std::vector<uint32_t> widths, heights;
    std::vector<std::string> texts;
    std::vector<std::pair<uint32_t, uint32_t>> values;
};

class H265E2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg (with libx265) and x264 are needed";
        ASSERT_EQ(Initial(), 0) << "the module did not find its companions";
    }
    void TearDown() override {
        for (int32_t h : handles_) Release(h);
        Cleanup();
    }
    void Make(const VideoStream &s, std::vector<Bytes> &aus, std::vector<Bytes> &reference) {
        const auto path = MakeVideo(s, dir_.Path());
        ASSERT_FALSE(path.empty());
        const Bytes es = ReadFile(path);
        aus =
            std::string(s.extension) == ".265" ? SplitH265AccessUnits(es) : sf::SplitAccessUnits(es.data(), es.size());
        reference = SplitFixed(FfmpegDecodeVideo(path, dir_.Path()), size_t(s.width) * s.height * 3 / 2);
        ASSERT_FALSE(reference.empty());
    }
    // One packet per access unit, then the drain, on a new instance.
    Seen Decode(const std::vector<Bytes> &aus, int32_t width, int32_t height) {
        Seen seen;
        const int32_t size[2] = {width, height};
        int32_t h = -1;
        EXPECT_EQ(Create(&h, size), 0);
        if (h < 0) return seen;
        handles_.push_back(h);
        auto keep = [&](const DecodeOutput &o) {
            seen.pictures.emplace_back(o.pucPicture, o.pucPicture + o.u32PicSize);
            seen.widths.push_back(o.u32PicWidth);
            seen.heights.push_back(o.u32PicHeight);
        };
        for (size_t i = 0; i < aus.size(); ++i) {
            sf::Packet p;
            p.timestamp = 1000 + 40 * uint32_t(i);
            p.video = aus[i];
            Bytes raw;
            std::string error;
            EXPECT_TRUE(sf::EncodePacket(p, raw, error)) << error;
            DecodeOutput out{};
            if (::Decode(h, raw.data(), int32_t(raw.size()), &out) == 0) keep(out);
            seen.texts.emplace_back(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
            seen.values.emplace_back(out.u32UserVal1, out.u32UserVal2);
        }
        DecodeOutput out{};
        for (int guard = 0; guard < 64 && ::Decode(h, nullptr, 0, &out) == 0; ++guard) keep(out);
        return seen;
    }
    TempDir dir_;
    std::vector<int32_t> handles_;
};

// Progressive H.265 with B-frames: every picture as ffmpeg decodes it.
TEST_F(H265E2e, ProgressivePicturesEqualFfmpegs) {
    std::vector<Bytes> aus, reference;
    ASSERT_NO_FATAL_FAILURE(Make(kH265Stream, aus, reference));
    const Seen seen = Decode(aus, 1280, 720);
    ASSERT_EQ(seen.pictures.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(seen.widths[i], 1280u);
        EXPECT_EQ(seen.heights[i], 720u);
        EXPECT_TRUE(seen.pictures[i] == reference[i]) << "picture " << i;
    }
}

// Field-coded 576i H.265 (fields as pictures): one deinterlaced 704x576
// picture per field pair, none combed, as close to the progressive source
// as the same content coded as H.264 MBAFF gives (within 2 dB).
TEST_F(H265E2e, CodedFieldsBecomeDeinterlacedFrames) {
    std::vector<Bytes> fieldAus, fieldRef, twinAus, twinRef, sourceAus, source;
    ASSERT_NO_FATAL_FAILURE(Make(kH265FieldStream, fieldAus, fieldRef));
    ASSERT_NO_FATAL_FAILURE(Make(kFieldTwinH264Stream, twinAus, twinRef));
    ASSERT_NO_FATAL_FAILURE(Make(kFieldSourceStream, sourceAus, source));
    ASSERT_EQ(fieldRef.size(), 16u);
    ASSERT_EQ(source.size(), 8u);
    const size_t w = 704, h = 576, luma = w * h;
    const Seen h265 = Decode(fieldAus, 704, 576);
    const Seen h264 = Decode(twinAus, 704, 576);
    ASSERT_EQ(h265.pictures.size(), 8u) << "one picture per field pair";
    ASSERT_EQ(h264.pictures.size(), 8u);
    double sum265 = 0, sum264 = 0;
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(h265.widths[i], w);
        ASSERT_EQ(h265.heights[i], h / 2);
        ASSERT_EQ(h265.pictures[i].size(), luma * 3 / 2);
        // The two decoded fields woven as they are show the comb; the
        // module's picture does not.
        Bytes woven(luma);
        for (size_t y = 0; y < h; ++y) std::memcpy(&woven[y * w], &fieldRef[2 * i + y % 2][(y / 2) * w], w);
        const size_t wovenComb = CombedPixels(woven, w, h);
        ASSERT_GT(wovenComb, 2000u) << "the woven fields show the comb";
        EXPECT_LT(CombedPixels(h265.pictures[i], w, h), wovenComb / 10);
        sum265 += LumaPsnr(h265.pictures[i], source[i], luma);
        sum264 += LumaPsnr(h264.pictures[i], source[i], luma);
    }
    EXPECT_GE(sum265 / 8, sum264 / 8 - 2.0) << "H.265 " << sum265 / 8 << " dB, H.264 " << sum264 / 8 << " dB";
}

// User data of H.265 prefix SEI reaches the record as H.264's does: from
// the packet with which its picture comes out (B-frames hold pictures
// back) until the next block.
TEST_F(H265E2e, UserDataReachesTheRecord) {
    std::vector<Bytes> aus, reference;
    ASSERT_NO_FATAL_FAILURE(Make(kH265SmallStream, aus, reference));
    constexpr sf::VideoCodec kH265 = sf::VideoCodec::H265;
    sf::InsertBeforeFirstSlice(
        aus[0], sf::MakeUserDataSei(kUuid, sf::MakeUserDataBlock(0x1234, 0xBEEF, "camera one"), kH265), kH265);
    sf::InsertBeforeFirstSlice(aus[6], sf::MakeUserDataSei(kUuid, sf::MakeUserDataBlock(1, 2, "second"), kH265), kH265);
    const Seen seen = Decode(aus, 320, 240);
    ASSERT_EQ(seen.pictures.size(), reference.size());
    const auto first = std::find(seen.texts.begin(), seen.texts.end(), "camera one") - seen.texts.begin();
    const auto second = std::find(seen.texts.begin(), seen.texts.end(), "second") - seen.texts.begin();
    ASSERT_LT(first, 6);
    ASSERT_LT(second, ptrdiff_t(aus.size()));
    EXPECT_GE(second, 6);
    for (ptrdiff_t i = 0; i < ptrdiff_t(aus.size()); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        if (i < first) {
            EXPECT_EQ(seen.texts[size_t(i)], "");
        } else if (i < second) {
            EXPECT_EQ(seen.texts[size_t(i)], "camera one");
            EXPECT_EQ(seen.values[size_t(i)], std::make_pair(0x1234u, 0xBEEFu));
        } else {
            EXPECT_EQ(seen.texts[size_t(i)], "second");
            EXPECT_EQ(seen.values[size_t(i)], std::make_pair(1u, 2u));
        }
    }
}

// A camera switched from H.264 to H.265 mid-stream: every picture of both
// halves in order, on one instance.
TEST_F(H265E2e, SwitchFromH264ToH265GivesEveryPictureInOrder) {
    std::vector<Bytes> h264, h264Ref, h265, h265Ref;
    ASSERT_NO_FATAL_FAILURE(Make(kCabacStream, h264, h264Ref));
    ASSERT_NO_FATAL_FAILURE(Make(kH265SmallStream, h265, h265Ref));
    std::vector<Bytes> aus = h264, want = h264Ref;
    aus.insert(aus.end(), h265.begin(), h265.end());
    want.insert(want.end(), h265Ref.begin(), h265Ref.end());
    const Seen seen = Decode(aus, 320, 240);
    ASSERT_EQ(seen.pictures.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seen.pictures[i] == want[i]) << "picture " << i;
}

}  // namespace
}  // namespace kestrova::test
