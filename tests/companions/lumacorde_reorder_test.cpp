// libLumacorde's reordering depth and its drain, on an x264 stream with a
// B-pyramid whose SPS the test rewrites: without the VUI that bounds
// reordering, and claiming a profile without B slices. Also the drain when
// libavcodec refuses the end of the stream once (avcodec_send_packet is
// interposed here, so this is a program of its own).

#include "h264_library.h"
#include "media.h"
#include "media/rbsp.h"
#include "nal_units.h"
#include "streamfile.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace {
std::atomic<int> gRefusedFlushes{0};
}

// The test program's avcodec_send_packet comes first for libLumacorde:
// it refuses the end-of-stream packet while gRefusedFlushes is above 0.
extern "C" __attribute__((visibility("default"))) int avcodec_send_packet(AVCodecContext *avctx,
                                                                          const AVPacket *avpkt) {
    using Real = int (*)(AVCodecContext *, const AVPacket *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "avcodec_send_packet"));
    if (!avpkt && gRefusedFlushes.load() > 0) {
        --gRefusedFlushes;
        return AVERROR(ENOMEM);
    }
    return real(avctx, avpkt);
}

namespace kestrova::test {
namespace {

using lumacorde::ParseH264Sps;
using media::Unescape;

// Main profile (CABAC), B-pyramid of depth 2, 30 pictures; x264 writes
// max_num_ref_frames 4 and a VUI with max_num_reorder_frames 2.
const VideoStream kPyramidStream = {
    "pyramid", 320, 240, false,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv420p "
    "-f yuv4mpegpipe - | x264 --quiet --demuxer y4m --profile main --bframes 3 --b-pyramid normal --keyint 30 "
    "-o {out} -"};

// Rewrites every SPS of the access units: the VUI left out (its flag 0,
// then the stop bit), and the profile_idc replaced unless it is 0.
void RewriteSps(std::vector<Bytes> &aus, int profileIdc) {
    for (Bytes &au : aus) {
        for (size_t i = 0; i + 4 < au.size(); ++i) {
            if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1 || (au[i + 3] & 0x1F) != 7) continue;
            size_t end = i + 3;
            while (end + 3 <= au.size() &&
                   !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0)))
                ++end;
            if (end + 3 > au.size()) end = au.size();
            std::vector<uint8_t> rbsp = Unescape(&au[i + 3], end - (i + 3));
            const lumacorde::H264SpsSummary sps = ParseH264Sps(rbsp);
            ASSERT_TRUE(sps.valid);
            // Bits before the flag, the flag 0, the stop bit, zeros to the byte.
            const size_t bit = sps.vuiFlagBit;
            std::vector<uint8_t> cut(rbsp.begin(), rbsp.begin() + static_cast<ptrdiff_t>(bit / 8 + 1));
            const int keep = int(bit % 8);  // bits of the last byte before the flag
            const uint8_t high = keep ? uint8_t(cut.back() & (0xFF << (8 - keep))) : 0;
            cut.back() = uint8_t(high | (0x40 >> keep));  // flag 0 at bit `keep`, the stop bit after it
            if (keep == 7) {
                cut.back() = high;
                cut.push_back(0x80);
            }
            if (profileIdc) cut[1] = uint8_t(profileIdc);
            std::vector<uint8_t> unit;
            media::AppendEscaped(unit, cut);
            au.erase(au.begin() + static_cast<ptrdiff_t>(i + 3), au.begin() + static_cast<ptrdiff_t>(end));
            au.insert(au.begin() + static_cast<ptrdiff_t>(i + 3), unit.begin(), unit.end());
            const lumacorde::H264SpsSummary after = ParseH264Sps(cut);
            ASSERT_TRUE(after.valid);
            ASSERT_FALSE(after.bitstreamRestriction);
            break;
        }
    }
}

DecoderPtr Open(int width, int height) {
    H264CreateParam p{0, 0, uint32_t((width + 15) / 16), uint32_t((height + 15) / 16), 4, 48, 0, 0};
    return DecoderPtr(Hi264DecCreate(&p));
}

// The module's way: each packet, then calls without data until -1 or -2;
// then the drain. Every result is kept.
struct Collected {
    std::vector<Bytes> pictures;
    std::vector<int32_t> results;
};

Collected Decode(void *h, const std::vector<Bytes> &aus) {
    Collected run;
    OutFrame f{};
    for (size_t i = 0; i < aus.size(); ++i) {
        int32_t r = Hi264DecFrame(h, aus[i].data(), uint32_t(aus[i].size()), i + 1, &f, HI264_FLAG_NONE);
        for (int guard = 0;; ++guard) {
            run.results.push_back(r);
            if (r == HI264_PICTURE) run.pictures.push_back(PackPlanes(f));
            if (r == HI264_NEED_DATA || r == HI264_DRAINED || guard > 32) break;
            r = Hi264DecFrame(h, nullptr, 0, i + 1, &f, HI264_FLAG_NONE);
        }
    }
    for (int guard = 0; guard < 64; ++guard) {
        const int32_t r = Hi264DecFrame(h, nullptr, 0, 0, &f, HI264_FLAG_DRAIN);
        run.results.push_back(r);
        if (r == HI264_DRAINED) break;
        if (r == HI264_PICTURE) run.pictures.push_back(PackPlanes(f));
    }
    return run;
}

class ReorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
        const auto path = MakeVideo(kPyramidStream, dir_.Path());
        ASSERT_FALSE(path.empty());
        const Bytes es = ReadFile(path);
        aus_ = streamfile::SplitAccessUnits(es.data(), es.size());
        reference_ = SplitFixed(FfmpegDecodeVideo(path, dir_.Path()), 320 * 240 * 3 / 2);
        ASSERT_EQ(reference_.size(), 30u);
    }
    TempDir dir_;
    std::vector<Bytes> aus_;
    std::vector<Bytes> reference_;
};

// With the VUI's bound, and without it (the depth then comes from
// max_num_ref_frames), every picture comes out as ffmpeg decodes it and
// nothing is said to be lost. A stream that claims Baseline (no B slices)
// but has B-frames makes libavcodec deepen its reordering and drop
// pictures: that is said, and the pictures after it come out.
TEST_F(ReorderTest, DepthFromTheSpsAndLossesSaid) {
    const struct {
        const char *name;
        bool rewrite;
        int profile;
        bool lossless;
    } cases[] = {
        {"as made", false, 0, true},
        {"without VUI", true, 0, true},
        {"claims Baseline", true, 66, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> aus = aus_;
        if (c.rewrite) {
            ASSERT_NO_FATAL_FAILURE(RewriteSps(aus, c.profile));
        }
        auto dec = Open(320, 240);
        ASSERT_TRUE(dec);
        const Collected run = Decode(dec.get(), aus);
        const auto said = std::count(run.results.begin(), run.results.end(), HI264_PICTURES_DROPPED);
        EXPECT_EQ(run.results.back(), HI264_DRAINED);
        if (c.lossless) {
            EXPECT_EQ(said, 0);
            ASSERT_EQ(run.pictures.size(), reference_.size());
            for (size_t i = 0; i < reference_.size(); ++i)
                EXPECT_TRUE(run.pictures[i] == reference_[i]) << "picture " << i;
        } else {
            EXPECT_LT(run.pictures.size(), reference_.size());
            EXPECT_GE(said, 1);
            EXPECT_GT(run.pictures.size(), reference_.size() / 2) << "the pictures after the loss come out";
        }
    }
}

// libavcodec refuses the end of the stream once: the drain's first call
// says so (HI264_NO_MEMORY) and does not end; the next calls hand out every
// picture held back, then -2.
TEST_F(ReorderTest, RefusedFlushIsSaidAndTriedAgain) {
    auto dec = Open(320, 240);
    ASSERT_TRUE(dec);
    std::vector<Bytes> pictures;
    OutFrame f{};
    for (size_t i = 0; i < aus_.size(); ++i) {
        int32_t r = Hi264DecFrame(dec.get(), aus_[i].data(), uint32_t(aus_[i].size()), i + 1, &f, HI264_FLAG_NONE);
        for (; r == HI264_PICTURE; r = Hi264DecFrame(dec.get(), nullptr, 0, i + 1, &f, HI264_FLAG_NONE))
            pictures.push_back(PackPlanes(f));
    }
    ASSERT_LT(pictures.size(), reference_.size()) << "pictures are held back for the drain";
    gRefusedFlushes = 1;
    EXPECT_EQ(Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, HI264_FLAG_DRAIN), HI264_NO_MEMORY);
    EXPECT_EQ(gRefusedFlushes.load(), 0);
    int32_t r = HI264_PICTURE;
    for (int guard = 0; guard < 64 && r != HI264_DRAINED; ++guard) {
        r = Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, HI264_FLAG_DRAIN);
        if (r == HI264_PICTURE) pictures.push_back(PackPlanes(f));
        else EXPECT_EQ(r, HI264_DRAINED);
    }
    ASSERT_EQ(pictures.size(), reference_.size());
    for (size_t i = 0; i < reference_.size(); ++i) EXPECT_TRUE(pictures[i] == reference_[i]) << "picture " << i;
}

}  // namespace
}  // namespace kestrova::test
