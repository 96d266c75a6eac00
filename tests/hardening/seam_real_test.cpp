// The test build of the module (its allocations counted, a chosen one
// failing) on the real companions and real streams: an interlaced x264
// stream whose fields go through the deinterlacer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "annexb.h"
#include "media.h"
#include "module_env.h"
#include "tonivale.h"

namespace kestrova::test {
namespace {

constexpr char kNoMemoryLine[] = "[CLS_H264Decoder::DecodePacket] Decoder out of memory, pictures lost!";

// The seam build with libLumacorde and libTonivale beside it.
Layout RealSeamLayout() {
    Layout layout;
    layout.companions = {KESTROVA_LUMACORDE_FILE, KESTROVA_TONIVALE_FILE};
    layout.seam = true;
    return layout;
}

// One instance's run: per packet, then per drained picture, the result and
// the picture (empty without one).
struct RunTrace {
    std::vector<int32_t> results;
    std::vector<Bytes> pictures;
    std::vector<int64_t> countBefore;  // seam allocations before each packet
    std::string log;
    bool created = false;
};

RunTrace Decode(const std::vector<std::vector<uint8_t>> &packets, int32_t width, int32_t height, int64_t failAt) {
    RunTrace run;
    ModuleEnv env(RealSeamLayout());
    if (!env.loaded()) return run;
    const Exports &api = env.api();
    if (api.Initial() != 0) return run;
    const int32_t size[2] = {width, height};
    int32_t handle = -1;
    if (api.Create(&handle, size) != 0) return run;
    run.created = true;
    api.SeamReset();
    api.SeamFailNth(failAt);
    auto note = [&](int32_t result, const DecodeOutput &out) {
        run.results.push_back(result);
        run.pictures.push_back(result == 0 ? Bytes(out.pucPicture, out.pucPicture + out.u32PicSize) : Bytes{});
    };
    for (const auto &p : packets) {
        run.countBefore.push_back(api.SeamCount());
        DecodeOutput out{};
        note(api.Decode(handle, p.data(), static_cast<int32_t>(p.size()), &out), out);
    }
    run.countBefore.push_back(api.SeamCount());
    for (int guard = 0; guard < 64; ++guard) {
        DecodeOutput out{};
        const int32_t r = api.Decode(handle, nullptr, 0, &out);
        if (r != 0) break;
        note(r, out);
    }
    api.Release(handle);
    api.Cleanup();
    run.log = env.Log();
    return run;
}

// The packet that allocation k (1-based, counted from after Create) came in;
// packets.size() for the drain.
size_t PacketOf(const RunTrace &clean, int64_t k) {
    size_t p = 0;
    while (p + 1 < clean.countBefore.size() && clean.countBefore[p + 1] < k) ++p;
    return p;
}

// The PSNR of a picture against another of the same size, in dB (99 for
// equal ones).
double Psnr(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        squares += d * d;
    }
    if (squares == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / squares);
}

// Every allocation the module makes while it decodes an interlaced stream
// fails once, the deinterlacer's included: each loses at most the pictures
// of the packet it came in (a deinterlacer that could not be made is made
// again with the next field, in step with its pair), and a deinterlacer
// that lacked memory is logged. The pictures after such a packet are the
// clean run's but for the deinterlacer's history, which lacks the lost
// fields: they stay close to the clean ones (a frame woven from fields of
// two pairs, or another frame, would be far off).
TEST(DeinterlacerMemory, EachFailedAllocationLosesOnlyThatPacketsPictures) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    TempDir dir;
    const auto stream = MakeVideo(kInterlacedStream, dir.Path());
    ASSERT_FALSE(stream.empty());
    std::vector<Bytes> alaw;
    Bytes reference;
    ASSERT_TRUE(MakeAudio(FindAudioStream("Alaw"), dir.Path(), alaw, reference));
    const Bytes es = ReadFile(stream);
    const std::vector<Bytes> units = streamfile::SplitAccessUnits(es.data(), es.size());
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < units.size(); ++i) {
        PacketFields fields;
        fields.timestamp = 90000 + 3600 * static_cast<uint32_t>(i);
        fields.video = units[i];
        fields.audioFrames = 1;
        fields.audioFrameSize = 320;
        fields.coder = TONIVALE_G711_ALAW;
        fields.audio = alaw[i % alaw.size()];
        packets.push_back(MakePacket(fields));
    }
    const int32_t width = kInterlacedStream.width, height = kInterlacedStream.height;

    const RunTrace clean = Decode(packets, width, height, 0);
    ASSERT_TRUE(clean.created);
    const size_t shown = static_cast<size_t>(std::count(clean.results.begin(), clean.results.end(), 0));
    ASSERT_EQ(shown, units.size()) << "one deinterlaced frame per access unit";
    const int64_t total = clean.countBefore.back();
    ASSERT_GT(total, 0);

    int picturesLost = 0;
    double lowest = 99;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        const RunTrace failed = Decode(packets, width, height, k);
        ASSERT_TRUE(failed.created);
        ASSERT_EQ(failed.results.size(), failed.pictures.size());
        const size_t at = PacketOf(clean, k);
        bool lost = false;
        for (size_t s = 0; s < failed.pictures.size() && s < clean.pictures.size(); ++s) {
            if (s < packets.size()) {
                EXPECT_TRUE(failed.results[s] == 0 || failed.results[s] == -1) << "packet " << s;
            }
            if (failed.pictures[s] == clean.pictures[s]) continue;
            if (failed.pictures[s].empty()) {
                EXPECT_EQ(s, at) << "a picture lost at step " << s;
                lost = true;
            } else {
                const double psnr = Psnr(failed.pictures[s], clean.pictures[s]);
                lowest = std::min(lowest, psnr);
                EXPECT_GE(psnr, 35.0) << "step " << s;
            }
        }
        // The drain hands out as many pictures as in the clean run.
        EXPECT_EQ(failed.pictures.size(), clean.pictures.size());
        if (lost) {
            ++picturesLost;
            EXPECT_EQ(failed.log.find(kNoMemoryLine) == std::string::npos, false) << failed.log;
        }
    }
    // The deinterlacer's own allocations are among those that failed.
    EXPECT_GT(picturesLost, 0);
    std::printf("%lld allocations, %d of them lost a packet's pictures; later pictures at %.1f dB or more\n",
                static_cast<long long>(total), picturesLost, lowest);
}

}  // namespace
}  // namespace kestrova::test
