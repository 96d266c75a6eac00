// kestrova-pack and kestrova-decode, run as programs.

#include "media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace kestrova::test {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools())
            GTEST_SKIP() << "ffmpeg and x264 are needed";
    }
    Outcome Run(const std::string &program, const std::string &args) {
        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        const int r = std::system((program + " " + args + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
        const Bytes o = ReadFile(out), e = ReadFile(err);
        return {WIFEXITED(r) ? WEXITSTATUS(r) : -1, std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
    }
    std::string P(const std::string &name) const { return "'" + (dir_ / name).string() + "'"; }
    TempDir dir_;
};

// The frames of a YUV4MPEG2 file of one size.
std::vector<Bytes> Y4mFrames(const Bytes &y4m, size_t frameBytes) {
    std::vector<Bytes> frames;
    size_t pos = 0;
    auto line = [&]() {
        const auto nl = std::find(y4m.begin() + static_cast<ptrdiff_t>(pos), y4m.end(), '\n');
        std::string s(y4m.begin() + static_cast<ptrdiff_t>(pos), nl);
        pos = static_cast<size_t>(nl - y4m.begin()) + 1;
        return s;
    };
    if (line().rfind("YUV4MPEG2 ", 0) != 0)
        return frames;
    while (pos < y4m.size() && line() == "FRAME" && pos + frameBytes <= y4m.size()) {
        frames.emplace_back(y4m.begin() + static_cast<ptrdiff_t>(pos),
                            y4m.begin() + static_cast<ptrdiff_t>(pos + frameBytes));
        pos += frameBytes;
    }
    return frames;
}

uint32_t Le32(const Bytes &b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

TEST_F(ToolsTest, PackAndDecodeRoundTrip) {
    const auto video = MakeVideo(kCavlcStream, dir_.Path());
    ASSERT_FALSE(video.empty());
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), 176 * 144 * 3 / 2);
    for (const char *codec : {"Alaw", "AacMono16k"}) {
        SCOPED_TRACE(codec);
        const AudioStream &a = FindAudioStream(codec);
        std::vector<Bytes> frames;
        Bytes pcm;
        ASSERT_TRUE(MakeAudio(a, dir_.Path(), frames, pcm));
        std::string args = "--video '" + video.string() + "' -o " + P("s.kst") + " --audio " + P(a.file) +
                           " --acoder " + std::to_string(a.coder) + " --user-data 3:5:6:hello:there";
        if (a.frameBytes)
            args += " --aframe-size " + std::to_string(a.frameBytes);
        const Outcome pack = Run(KESTROVA_PACK, args);
        ASSERT_EQ(pack.status, 0) << pack.err;

        const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -o " + P("s.y4m") + " -a " + P("s.wav"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_NE(dec.out.find("user data: 5, 6, \"hello:there\""), std::string::npos) << dec.out;
        const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "s.y4m"), 176 * 144 * 3 / 2);
        EXPECT_TRUE(pictures == reference);
        const Bytes wav = ReadFile(dir_ / "s.wav");
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(Le32(wav, 24), a.coder == 5 ? 16000u : 8000u) << "sample rate";
        EXPECT_EQ(wav[22], 1) << "channels";
        // ffmpeg reads the WAV file as 16-bit PCM and finds the same samples.
        ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("s.wav") + " -c:a copy -f s16le " + P("s.s16")));
        EXPECT_TRUE(ReadFile(dir_ / "s.s16") == pcm);
    }
}

// The drain hands out the last pictures of an interlaced stream as single
// fields; the tool weaves them back, so every frame is written.
TEST_F(ToolsTest, InterlacedStreamGivesEveryFrame) {
    const auto video = MakeVideo(kInterlacedStream, dir_.Path());
    ASSERT_FALSE(video.empty());
    const size_t w = 704, h = 576;
    const std::vector<Bytes> reference = SplitFixed(FfmpegDecodeVideo(video, dir_.Path()), w * h * 3 / 2);
    ASSERT_EQ(Run(KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("i.kst")).status, 0);
    const Outcome dec = Run(KESTROVA_DECODE, P("i.kst") + " -o " + P("i.y4m"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "i.y4m"), w * h * 3 / 2);
    ASSERT_EQ(pictures.size(), reference.size());
    for (size_t i = 0; i < pictures.size(); ++i)
        for (size_t y = 0; y < h; y += 2)
            ASSERT_TRUE(std::equal(&pictures[i][y * w], &pictures[i][y * w] + w, &reference[i][y * w]))
                << "frame " << i << " row " << y;
}

// Malformed stream files and inputs end with a message and a non-zero status.
TEST_F(ToolsTest, RefusesMalformedInput) {
    const auto video = MakeVideo(kCavlcStream, dir_.Path());
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(Run(KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("good.kst")).status, 0);
    const Bytes good = ReadFile(dir_ / "good.kst");
    ASSERT_GT(good.size(), 200u);
    const size_t firstPacket = 32;
    const struct {
        const char *name;
        std::function<void(Bytes &)> damage;
        const char *message;
    } files[] = {
        {"not a stream file", [](Bytes &b) { b[0] = 'X'; }, "not a Kestrova stream file"},
        {"cut inside a packet", [](Bytes &b) { b.resize(b.size() - 10); }, "truncated"},
        {"cut inside a packet header", [](Bytes &b) { b.resize(firstPacket + 20); }, "truncated header"},
        {"video longer than the packet", [](Bytes &b) { b[firstPacket + 23] = 0x7F; }, "do not fill"},
        {"packet length too large", [](Bytes &b) { b[firstPacket + 6] = 0x40; }, "bad packet length"},
        {"packet length below a header", [](Bytes &b) { std::memset(&b[firstPacket + 4], 0, 4); }, "bad packet length"},
        {"audio frames beyond the packet", [](Bytes &b) { b[firstPacket + 24] = 3; b[firstPacket + 26] = 9; }, "do not fill"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        Bytes bad = good;
        f.damage(bad);
        WriteFile(dir_ / "bad.kst", bad);
        const Outcome o = Run(KESTROVA_DECODE, P("bad.kst"));
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(f.message), std::string::npos) << o.err;
    }
    WriteFile(dir_ / "junk.264", Bytes(100, 0x42));
    const struct {
        const char *program;
        std::string args;
        const char *message;
    } calls[] = {
        {KESTROVA_DECODE, P("missing.kst"), "No such file"},
        {KESTROVA_PACK, "--video " + P("junk.264") + " -o " + P("x.kst"), "no H.264 access units"},
        {KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("x.kst") + " --user-data 99:1:2:x", "access unit 99"},
        {KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("x.kst") + " --user-data 1:70000:2:x", "16-bit"},
        {KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("x.kst") + " --audio " + P("junk.264"), "--acoder"},
        {KESTROVA_PACK, "--video '" + video.string() + "' -o " + P("x.kst") + " --audio " + P("junk.264") +
                            " --acoder 5", "ADTS"},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.args);
        const Outcome o = Run(c.program, c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

}  // namespace
}  // namespace kestrova::test
