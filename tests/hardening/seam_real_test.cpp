// The test build of the module (its allocations counted, a chosen one
// failing) on the real companions and real streams: an interlaced x264
// stream whose fields go through the deinterlacer, and ffmpeg's AAC and
// G.711 audio.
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

std::vector<uint8_t> Joined(const std::vector<Bytes> &frames) {
    std::vector<uint8_t> all;
    for (const Bytes &f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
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

// A packet holding one AAC frame that decodes and then zero frames of the
// same size: the block holds what decodes, never what the header announces.
struct GarbageCase {
    const char *name;
    const char *source;   // ffmpeg lavfi source
    const char *options;  // ffmpeg output options for ADTS
    size_t packetBytes;
};

void PrintTo(const GarbageCase &c, std::ostream *os) { *os << c.name; }

class RealAudioBlock : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(RealAudioBlock, FramesThatDoNotDecodeReserveNothing) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg is needed";
    const GarbageCase &c = GetParam();
    TempDir dir;
    const auto aac = dir / "a.aac";
    ASSERT_TRUE(Shell(std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i ") + c.source + " " + c.options +
                      " -f adts '" + aac.string() + "'"));
    const std::vector<Bytes> frames = SplitAdts(ReadFile(aac));
    ASSERT_GT(frames.size(), 4u);
    const Bytes &frame = frames[frames.size() / 2];
    const size_t count = std::min<size_t>(65535, (c.packetBytes - 32) / frame.size());
    PacketFields fields;
    fields.audioFrames = static_cast<uint16_t>(count);
    fields.audioFrameSize = static_cast<uint16_t>(frame.size());
    fields.coder = TONIVALE_AAC_ADTS;
    fields.audio.assign(count * frame.size(), 0);
    std::copy(frame.begin(), frame.end(), fields.audio.begin());
    const std::vector<uint8_t> packet = MakePacket(fields);

    constexpr uint64_t kLimit = 4u << 20;
    ModuleEnv env(RealSeamLayout());
    ASSERT_TRUE(env.loaded()) << env.error();
    const Exports &api = env.api();
    ASSERT_EQ(api.Initial(), 0);
    for (int instance = 0; instance < 4; ++instance) {
        SCOPED_TRACE("instance " + std::to_string(instance));
        const int32_t size[2] = {352, 288};
        int32_t handle = -1;
        ASSERT_EQ(api.Create(&handle, size), 0);
        api.SeamReset();
        api.SeamFailAbove(kLimit);  // an attempt beyond it is not taken up
        DecodeOutput out{};
        api.Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
        uint64_t reserved = 0;
        for (int64_t k = 1; k <= api.SeamCount(); ++k) reserved += api.SeamSize(k);
        EXPECT_LT(reserved, kLimit);
        // The first frame's audio: 1024 samples of every channel, 16 bits each.
        EXPECT_GT(out.s32AudioLen, 0);
        EXPECT_EQ(out.s32AudioLen % 2048, 0);
        api.SeamFailAbove(0);
    }
    api.Cleanup();
}

INSTANTIATE_TEST_SUITE_P(Audio, RealAudioBlock,
                         ::testing::Values(GarbageCase{"Surround71", "anullsrc=r=48000:cl=7.1", "-t 0.5 -c:a aac -ac 8",
                                                       1900000},
                                           GarbageCase{"Mono", "anoisesrc=d=0.5:c=pink:r=16000:a=0.3:seed=3",
                                                       "-c:a aac -b:a 32k -ac 1", 660000}),
                         [](const auto &info) { return std::string(info.param.name); });

// On a real stream the block stops growing after the first packet: no
// allocation per packet in the steady state. (ADTS frames differ in size,
// and a packet's frames share one: one AAC frame per packet.)
struct SteadyCase {
    const char *stream;
    size_t framesPerPacket;
};

void PrintTo(const SteadyCase &c, std::ostream *os) { *os << c.stream; }

class RealAudioSteady : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(RealAudioSteady, PacketsAllocateNothingOnceTheBlockHasGrown) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg is needed";
    const SteadyCase &c = GetParam();
    const AudioStream &s = FindAudioStream(c.stream);
    TempDir dir;
    std::vector<Bytes> frames;
    Bytes reference;
    ASSERT_TRUE(MakeAudio(s, dir.Path(), frames, reference));
    ModuleEnv env(RealSeamLayout());
    ASSERT_TRUE(env.loaded()) << env.error();
    const Exports &api = env.api();
    ASSERT_EQ(api.Initial(), 0);
    const int32_t size[2] = {352, 288};
    int32_t handle = -1;
    ASSERT_EQ(api.Create(&handle, size), 0);
    std::vector<uint8_t> decoded;
    std::vector<int64_t> allocations;
    for (size_t first = 0; first + c.framesPerPacket <= frames.size(); first += c.framesPerPacket) {
        const std::vector<Bytes> group(frames.begin() + static_cast<long>(first),
                                       frames.begin() + static_cast<long>(first + c.framesPerPacket));
        PacketFields fields;
        fields.audioFrames = static_cast<uint16_t>(group.size());
        fields.audioFrameSize = static_cast<uint16_t>(group[0].size());
        fields.coder = static_cast<uint8_t>(s.coder);
        fields.audio = Joined(group);
        const std::vector<uint8_t> packet = MakePacket(fields);
        api.SeamReset();
        DecodeOutput out{};
        api.Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
        allocations.push_back(api.SeamCount());
        if (out.s32AudioLen > 0) decoded.insert(decoded.end(), out.pucAudio, out.pucAudio + out.s32AudioLen);
    }
    ASSERT_GT(allocations.size(), 6u);
    // The first packet makes the three audio buffers; later ones make none.
    EXPECT_LE(allocations[0], 3);
    EXPECT_EQ(std::vector<int64_t>(allocations.begin() + 1, allocations.end()),
              std::vector<int64_t>(allocations.size() - 1, 0));
    // Every packet's audio is there, as ffmpeg decodes it.
    ASSERT_GT(decoded.size(), reference.size() / 2);
    ASSERT_LE(decoded.size(), reference.size());
    EXPECT_TRUE(
        SameAudio(decoded, Bytes(reference.begin(), reference.begin() + static_cast<long>(decoded.size())), s.coder));
    api.Release(handle);
    api.Cleanup();
}

INSTANTIATE_TEST_SUITE_P(Audio, RealAudioSteady, ::testing::Values(SteadyCase{"AacMono16k", 1}, SteadyCase{"Alaw", 2}),
                         [](const auto &info) { return std::string(info.param.stream); });

}  // namespace
}  // namespace kestrova::test
