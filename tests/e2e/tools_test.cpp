// kestrova-pack and kestrova-decode, run as programs: recordings and raw
// streams packed and decoded again, and what kestrova-decode writes.

#include "tool_run.h"

#include <cmath>
#include <cstring>

namespace kestrova::test {
namespace {

constexpr size_t kFrame176 = 176 * 144 * 3 / 2;

// Seconds of 16-bit audio in a WAV file written by kestrova-decode.
double WavSeconds(const Bytes &wav) {
    if (wav.size() < 44) return -1;
    return double(Le32(wav, 40)) / (double(Le32(wav, 24)) * wav[22] * 2);
}

// Every container with every camera codec: as many frames as the input has,
// each equal to ffmpeg's decoding of the input, and as much audio.
TEST_F(ToolsTest, RecordingsPackAndDecodeWithEveryAudioCodec) {
    const struct {
        const char *codec;
        uint32_t rate;
    } codecs[] = {{"g711a", 8000}, {"g711u", 8000}, {"g726", 8000}, {"adpcm", 8000}, {"aac", 16000}, {"pcm", 8000}};
    for (const char *container : {"rec.mp4", "rec.mkv", "rec.ts"}) {
        SCOPED_TRACE(container);
        const auto recording = MakeRecording(container);
        ASSERT_FALSE(recording.empty());
        const std::vector<Bytes> reference = SplitFixed(FfmpegPictures(recording, dir_.Path()), kFrame176);
        ASSERT_EQ(reference.size(), 50u);
        for (const auto &c : codecs) {
            SCOPED_TRACE(c.codec);
            const Outcome pack = Run(KESTROVA_PACK, P(container) + " -y -o " + P("s.kst") + " --audio " + c.codec);
            ASSERT_EQ(pack.status, 0) << pack.err;
            EXPECT_NE(pack.err.find(" at 25/1 fps from yuv420p,"), std::string::npos) << pack.err;
            const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -y -o " + P("s.y4m") + " --wav " + P("s.wav"));
            ASSERT_EQ(dec.status, 0) << dec.err;
            const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "s.y4m"), kFrame176);
            EXPECT_EQ(pictures.size(), reference.size());
            EXPECT_TRUE(pictures == reference);
            const Bytes wav = ReadFile(dir_ / "s.wav");
            ASSERT_GE(wav.size(), 44u);
            EXPECT_EQ(Le32(wav, 24), c.rate);
            EXPECT_NEAR(WavSeconds(wav), 2.0, 0.15);
        }
    }
}

// Timestamps are presentation times in milliseconds + 1, from the start of
// the recording, whatever time the container starts at.
TEST_F(ToolsTest, PacketsCarryPresentationTimes) {
    ASSERT_FALSE(MakeRecording("rec.ts").empty());
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.ts") + " -o " + P("s.kst") + " --audio none").status, 0);
    const Bytes file = ReadFile(dir_ / "s.kst");
    std::vector<uint32_t> times;
    for (size_t at : PacketOffsets(file)) times.push_back(Le32(file, at + 16));
    ASSERT_EQ(times.size(), 50u);
    std::sort(times.begin(), times.end());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1 + 40 * i) << "frame " << i;
}

// The raw options: an Annex B stream and an encoded audio file with its
// codec id and frame size, as scripts give them.
TEST_F(ToolsTest, RawStreamsRoundTrip) {
    const auto video = MakeVideo(kCavlcStream, dir_.Path());
    ASSERT_FALSE(video.empty());
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), kFrame176);
    for (const char *codec : {"Alaw", "AacMono16k"}) {
        SCOPED_TRACE(codec);
        const AudioStream &a = FindAudioStream(codec);
        std::vector<Bytes> frames;
        Bytes pcm;
        ASSERT_TRUE(MakeAudio(a, dir_.Path(), frames, pcm));
        std::string args = "--video '" + video.string() + "' -y -o " + P("s.kst") + " --audio " + P(a.file) +
                           " --acoder " + std::to_string(a.coder) + " --user-data 3:5:6:hello:there";
        if (a.frameBytes) args += " --aframe-size " + std::to_string(a.frameBytes);
        const Outcome pack = Run(KESTROVA_PACK, args);
        ASSERT_EQ(pack.status, 0) << pack.err;

        const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -y -o " + P("s.y4m") + " -a " + P("s.wav"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_NE(dec.err.find("latest 5, 6, \"hello:there\""), std::string::npos) << dec.err;
        EXPECT_TRUE(Y4mFrames(ReadFile(dir_ / "s.y4m"), kFrame176) == reference);
        const Bytes wav = ReadFile(dir_ / "s.wav");
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(Le32(wav, 24), a.coder == 5 ? 16000u : 8000u) << "sample rate";
        EXPECT_EQ(wav[22], 1) << "channels";
        // ffmpeg reads the WAV file as 16-bit PCM and finds the same samples.
        ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("s.wav") + " -c:a copy -f s16le " + P("s.s16")));
        EXPECT_TRUE(SameAudio(ReadFile(dir_ / "s.s16"), pcm, a.coder));
    }
}

// The drain hands out the last pictures of an interlaced stream as frames
// the module assembled from their fields, so every frame is written.
TEST_F(ToolsTest, InterlacedStreamGivesEveryFrame) {
    const auto video = MakeVideo(kInterlacedStream, dir_.Path());
    ASSERT_FALSE(video.empty());
    const size_t w = 704, h = 576;
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), w * h * 3 / 2);
    ASSERT_EQ(Run(KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("i.kst")).status, 0);
    const Outcome dec = Run(KESTROVA_DECODE, P("i.kst") + " -o " + P("i.y4m"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_NE(dec.err.find("assembled field pairs"), std::string::npos) << dec.err;
    const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "i.y4m"), w * h * 3 / 2);
    ASSERT_EQ(pictures.size(), reference.size());
    for (size_t i = 0; i < pictures.size(); ++i)
        for (size_t y = 0; y < h; y += 2)
            ASSERT_TRUE(std::equal(&pictures[i][y * w], &pictures[i][y * w] + w, &reference[i][y * w]))
                << "frame " << i << " row " << y;
}

// Width and height from a PNG file's IHDR chunk.
std::pair<uint32_t, uint32_t> PngSize(const Bytes &png) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    return {be32(16), be32(20)};
}

// Snapshots show the frame asked for, the contact sheet is a grid, and the
// user-data log has a line for every change of the text.
TEST_F(ToolsTest, SnapshotsContactSheetAndUserLog) {
    ASSERT_FALSE(MakeRecording("rec.mp4").empty());
    ASSERT_EQ(Run(KESTROVA_PACK,
                  P("rec.mp4") + " -o " + P("s.kst") + " --user-text 'Gate {frame}' --user-values 3,4 --user-every 10")
                  .status,
              0);
    const Outcome dec =
        Run(KESTROVA_DECODE, P("s.kst") + " --snapshot " + P("five.png:5") + " --snapshot " + P("middle.png") +
                                 " --contact-sheet " + P("sheet.png") + " --user-log " + P("user.log"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(PngSize(ReadFile(dir_ / "five.png")), std::make_pair(176u, 144u));
    EXPECT_EQ(PngSize(ReadFile(dir_ / "middle.png")), std::make_pair(176u, 144u));
    EXPECT_EQ(PngSize(ReadFile(dir_ / "sheet.png")).first, 8u + 4 * (240 + 8)) << "four columns of 240 pixels";

    // Frame 5 as ffmpeg converts it to RGB: the same picture, up to the
    // rounding of the two conversions.
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("five.png") + " -f rawvideo -pix_fmt rgb24 " +
                      P("five.rgb")));
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("rec.mp4") +
                      " -vf 'select=eq(n\\,5)' -frames:v 1 -f rawvideo -pix_fmt rgb24 " + P("ref.rgb")));
    const Bytes got = ReadFile(dir_ / "five.rgb"), want = ReadFile(dir_ / "ref.rgb");
    ASSERT_EQ(got.size(), want.size());
    double difference = 0;
    for (size_t i = 0; i < got.size(); ++i) difference += std::abs(int(got[i]) - int(want[i]));
    EXPECT_LT(difference / double(got.size()), 3.0);

    const Bytes logFile = ReadFile(dir_ / "user.log");
    const std::vector<std::string> log = Lines(std::string(logFile.begin(), logFile.end()));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "frame 0 time 0:00:00.000 values 3 4 text \"Gate 0\"");
    EXPECT_NE(log[4].find("text \"Gate 40\""), std::string::npos) << log[4];
    EXPECT_NE(dec.err.find("5 change(s)"), std::string::npos) << dec.err;
}

// kestrova-compare lays the enlarged crops out side by side under their
// labels, and refuses a frame or a crop that the files do not have.
TEST_F(ToolsTest, CompareLaysOutCrops) {
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 2 "
              "-pix_fmt yuv420p -f yuv4mpegpipe " +
              P("a.y4m")));
    const std::string files = " A=" + P("a.y4m") + " LONG_LABEL=" + P("a.y4m");
    const Outcome o = Run(KESTROVA_COMPARE, "--frame 1 --crop 8,8,32,16 --zoom 2 -o " + P("c.png") + files);
    ASSERT_EQ(o.status, 0) << o.err;
    // 12-pixel gaps; the second column is as wide as its label (10 letters of 18 pixels less 3).
    EXPECT_EQ(PngSize(ReadFile(dir_ / "c.png")), std::make_pair(12u + 64 + 12 + 177 + 12, 12u + 33 + 32 + 12));
    const struct {
        std::string args;
        int status;
        const char *message;
    } refusals[] = {
        {"--frame 2", 2, "has no frame 2"},
        {"--crop 160,0,32,16", 1, "--crop lies outside"},
        {"--crop 1,2,3", 1, "--crop"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.args);
        const Outcome bad = Run(KESTROVA_COMPARE, r.args + " -y -o " + P("c.png") + files);
        EXPECT_EQ(bad.status, r.status);
        EXPECT_NE(bad.err.find(r.message), std::string::npos) << bad.err;
    }
}

}  // namespace
}  // namespace kestrova::test
