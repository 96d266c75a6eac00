// The drain on real streams, with the real companions: kestrova-decode on a
// stream file whose last packet is cut short, the drained frames of an
// interlaced stream, and a stream that goes on after a drain in its middle.

#include "kestrova/kestrova.h"
#include "media.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace kestrova::test {
namespace {

namespace sf = streamfile;

constexpr size_t kPacketHeaderBytes = sizeof(FrameHeader);
constexpr size_t kFrameLenAt = offsetof(FrameHeader, s32FrameLen);
constexpr size_t kVideoLenAt = offsetof(FrameHeader, u32VFrameLen);

uint32_t Le32(const Bytes &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

void SetLe32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, sizeof v); }

// Streams made by ffmpeg and x264 in a scratch folder.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    }
    TempDir dir_;
};

// ---- a last packet cut short ----

// A recording that stopped mid-frame: the cut picture comes out concealed or
// not at all, and kestrova-decode must never write the picture before it again.

// Keeps keepPercent of the last packet's H.264 bytes, with the packet's
// lengths set to match, so the file stays well formed. false when the file
// has no packet or its packets do not fill it.
bool CutLastPacket(Bytes &file, uint32_t keepPercent) {
    size_t pos = sf::kFileHeaderBytes, last = 0;
    while (pos + kPacketHeaderBytes <= file.size()) {
        const uint32_t frameLen = Le32(file, pos + kFrameLenAt);
        if (frameLen < kPacketHeaderBytes) return false;
        last = pos;
        pos += frameLen;
    }
    if (last == 0 || pos != file.size()) return false;
    const uint32_t frameLen = Le32(file, last + kFrameLenAt);
    const uint32_t videoLen = Le32(file, last + kVideoLenAt);
    const uint32_t kept = videoLen * keepPercent / 100;
    const auto videoStart = file.begin() + static_cast<std::ptrdiff_t>(last + kPacketHeaderBytes);
    file.erase(videoStart + kept, videoStart + videoLen);
    SetLe32(file, last + kFrameLenAt, frameLen - (videoLen - kept));
    SetLe32(file, last + kVideoLenAt, kept);
    return true;
}

struct CutCase {
    const VideoStream *stream;
    uint32_t keepPercent;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.stream->name << " keeping " << c.keepPercent << "%"; }

class CutStream : public MediaTest, public ::testing::WithParamInterface<CutCase> {
protected:
    std::string P(const std::string &name) const { return "'" + (dir_ / name).string() + "'"; }
};

TEST_P(CutStream, LastPacketCutWritesNoPictureTwice) {
    const VideoStream &s = *GetParam().stream;
    const auto video = MakeVideo(s, dir_.Path());
    ASSERT_FALSE(video.empty());
    const size_t frameBytes = size_t(s.width) * s.height * 3 / 2;
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), frameBytes);
    ASSERT_GE(reference.size(), 2u);
    for (size_t i = 1; i < reference.size(); ++i)
        ASSERT_NE(reference[i], reference[i - 1]) << "the test source repeats a picture at " << i;

    ASSERT_TRUE(Shell(std::string(KESTROVA_PACK) + " --video '" + video.string() + "' -o " + P("whole.kst")));
    Bytes file = ReadFile(dir_ / "whole.kst");
    ASSERT_TRUE(CutLastPacket(file, GetParam().keepPercent));
    WriteFile(dir_ / "cut.kst", file);
    ASSERT_TRUE(Shell(std::string(KESTROVA_DECODE) + " " + P("cut.kst") + " -o " + P("cut.yuv") + " -q"));
    const Bytes written = ReadFile(dir_ / "cut.yuv");
    ASSERT_EQ(written.size() % frameBytes, 0u);
    const std::vector<Bytes> pictures = SplitFixed(written, frameBytes);

    // Every picture written is one of ffmpeg's for the whole stream, in
    // display order, none twice. The cut picture may be missing, or come out
    // concealed (then it is none of ffmpeg's, and not the picture before it).
    size_t next = 0, concealed = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        size_t at = next;
        while (at < reference.size() && pictures[i] != reference[at]) ++at;
        if (at < reference.size()) {
            next = at + 1;
            continue;
        }
        ++concealed;
        ASSERT_TRUE(i == 0 || pictures[i] != pictures[i - 1]) << "picture " << i << " repeats the one before";
    }
    EXPECT_LE(concealed, 1u) << "only the cut picture may differ from ffmpeg's";
    EXPECT_GE(pictures.size() + 1, reference.size());
    EXPECT_LE(pictures.size(), reference.size());
}

// The baseline stream gives its cut picture back within the packet; the
// B-frame stream holds it until the drain.
INSTANTIATE_TEST_SUITE_P(E2e, CutStream,
                         ::testing::Values(CutCase{&kCavlcStream, 40}, CutCase{&kCabacStream, 40},
                                           CutCase{&kCabacStream, 10}),
                         [](const auto &info) {
                             return std::string(info.param.stream->name) + "Keeping" +
                                    std::to_string(info.param.keepPercent);
                         });

// ---- the module with one instance, fed through its exports ----

class ExportsTest : public MediaTest {
protected:
    // The module initialised, with one instance; both go with the fixture.
    struct Session {
        int32_t handle = -1;
        ~Session() {
            if (handle >= 0) Release(handle);
            Cleanup();
        }
    };

    void Open(const VideoStream &s) {
        ASSERT_EQ(Initial(), 0) << "the module did not find libLumacorde.so and libTonivale.so";
        const int32_t size[2] = {s.width, s.height};
        ASSERT_EQ(Create(&session_.handle, size), 0);
    }

    // One packet; true when it handed out a picture, copied to *picture.
    bool Feed(const Bytes &unit, uint32_t timestamp, Bytes *picture) {
        sf::Packet p;
        p.timestamp = timestamp;
        p.video = unit;
        Bytes raw;
        std::string error;
        EXPECT_TRUE(sf::EncodePacket(p, raw, error)) << error;
        DecodeOutput out{};
        if (Decode(session_.handle, raw.data(), static_cast<int32_t>(raw.size()), &out) != 0) return false;
        picture->assign(out.pucPicture, out.pucPicture + out.u32PicSize);
        return true;
    }

    // One drain call; true when it handed out a picture, copied to *picture.
    bool Drain(Bytes *picture) {
        DecodeOutput out{};
        if (Decode(session_.handle, nullptr, 0, &out) != 0) return false;
        picture->assign(out.pucPicture, out.pucPicture + out.u32PicSize);
        return true;
    }

    Session session_;
};

// ---- the drained frames of an interlaced stream ----

// 24 frames of a truly interlaced recording with B-frames: a bright bar
// sweeps across ffmpeg's test picture at 50 images a second and each frame
// takes one field from each of two images, so a woven frame shows a comb
// at every edge of the bar.
const VideoStream kSweepStream = {
    "sweep", 704, 576, true,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=704x576:rate=50 "
    "-f lavfi -i color=white:size=40x340:rate=50 "
    "-filter_complex \"[0:v][1:v]overlay=x='mod(t*720,660)':y=120:shortest=1,interlace=scan=tff[v]\" "
    "-map \"[v]\" -frames:v 24 -c:v libx264 -bf 2 -flags +ildct+ilme -top 1 -pix_fmt yuv420p -f h264 {out}"};

using InterlacedDrain = ExportsTest;

// Every frame is handed out once, deinterlaced, whether a packet or the
// drain hands it out: 24 pictures, none combed.
TEST_F(InterlacedDrain, EveryFrameOnceAndNoneCombed) {
    const VideoStream &s = kSweepStream;
    const auto video = MakeVideo(s, dir_.Path());
    ASSERT_FALSE(video.empty());
    const size_t w = size_t(s.width), h = size_t(s.height);
    const std::vector<Bytes> woven = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), w * h * 3 / 2);
    ASSERT_EQ(woven.size(), 24u);
    const Bytes es = ReadFile(video);
    const std::vector<Bytes> units = sf::SplitAccessUnits(es.data(), es.size());
    ASSERT_NO_FATAL_FAILURE(Open(s));

    std::vector<Bytes> pictures;
    Bytes picture;
    uint32_t timestamp = 1;
    for (const Bytes &unit : units)
        if (Feed(unit, timestamp++, &picture)) pictures.push_back(picture);
    const size_t fromPackets = pictures.size();
    for (int guard = 0; guard < 64 && Drain(&picture); ++guard) pictures.push_back(picture);
    ASSERT_LT(fromPackets, pictures.size()) << "the B-frames leave pictures for the drain";
    ASSERT_EQ(pictures.size(), woven.size());

    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i) + (i < fromPackets ? " from a packet" : " from the drain"));
        ASSERT_EQ(pictures[i].size(), w * h * 3 / 2) << "a whole frame";
        const size_t wovenComb = CombedPixels(woven[i], w, h);
        ASSERT_GT(wovenComb, 2000u) << "the woven frame shows the comb";
        EXPECT_LT(CombedPixels(pictures[i], w, h), wovenComb / 10);
        // The top field is the frame's even rows, as ffmpeg decodes it.
        for (size_t y = 0; y < h; y += 2)
            ASSERT_TRUE(std::equal(&pictures[i][y * w], &pictures[i][y * w] + w, &woven[i][y * w])) << "row " << y;
    }
}

// ---- a drain in the middle of an interlaced stream ----

// A client that drains part of what the decoder holds (one drain call per
// "is there still a picture?") and then goes on with the stream, as after a
// seek: the frames after it still have a top field on their even rows.
class DrainMidStream : public ExportsTest, public ::testing::WithParamInterface<int> {};

TEST_P(DrainMidStream, FramesAfterTheDrainKeepTheirTopField) {
    const VideoStream &s = kInterlacedStream;
    const auto video = MakeVideo(s, dir_.Path());
    ASSERT_FALSE(video.empty());
    const size_t w = size_t(s.width), h = size_t(s.height);
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), w * h * 3 / 2);
    const Bytes es = ReadFile(video);
    const std::vector<Bytes> units = sf::SplitAccessUnits(es.data(), es.size());
    ASSERT_GE(units.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(Open(s));

    Bytes picture;
    uint32_t timestamp = 1;
    for (size_t i = 0; i < units.size() / 2; ++i) Feed(units[i], timestamp++, &picture);
    for (int k = 0; k < GetParam(); ++k) {
        ASSERT_TRUE(Drain(&picture)) << "drain " << k << ": the decoder holds frames";
        ASSERT_EQ(picture.size(), w * h * 3 / 2) << "drain " << k << " hands out a whole frame";
    }

    // The stream again from its start: the frames still held, then the new stream's.
    std::vector<Bytes> frames;
    for (const Bytes &unit : units)
        if (Feed(unit, timestamp++, &picture)) frames.push_back(picture);
    ASSERT_GE(frames.size(), units.size() / 2);
    auto evenRowsOf = [&](const Bytes &frame, const Bytes &ref) {
        for (size_t y = 0; y < h; y += 2)
            if (!std::equal(&frame[y * w], &frame[y * w] + w, &ref[y * w])) return false;
        return true;
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), w * h * 3 / 2) << "frame " << i;
        bool found = false;
        for (const Bytes &ref : reference) found = found || evenRowsOf(frames[i], ref);
        EXPECT_TRUE(found) << "frame " << i << " after the drain does not show a top field on its even rows";
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, DrainMidStream, ::testing::Values(1, 2),
                         [](const auto &info) { return "Drains" + std::to_string(info.param); });

}  // namespace
}  // namespace kestrova::test
