// Sound and pictures on the stream's own times: the WAV and the Matroska
// or NUT output start with the first picture, the sound where its packets
// put it; each picture keeps its timestamp, whatever the frame steps; the
// frame log has a line for every picture.

#include "tool_run.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace kestrova::test {
namespace {

constexpr size_t kFrame176 = 176 * 144 * 3 / 2;

// The time of the first sample louder than a third of full scale in
// 16-bit mono PCM at `rate`, or -1.
double Onset(const std::string &pcm, int rate) {
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const int16_t v = int16_t(uint8_t(pcm[i]) | (uint8_t(pcm[i + 1]) << 8));
        if (std::abs(int(v)) > 10000) return double(i / 2) / rate;
    }
    return -1;
}

class TimingTest : public ToolsTest {
protected:
    // 4 s of pictures at 25 fps with B-frames, and a 50 ms tone at `clickAt`
    // seconds in sound that starts `soundAt` seconds in.
    std::filesystem::path MakeClick(const std::string &name, double soundAt, double clickAt) {
        const std::string from = std::to_string(clickAt - soundAt), to = std::to_string(clickAt - soundAt + 0.05);
        if (!Shell(
                "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=4 -itsoffset " +
                std::to_string(soundAt) + " -f lavfi -i \"aevalsrc='if(between(t," + from + "," + to +
                "),0.8*sin(2*PI*1000*t),0)':s=44100:d=" + std::to_string(4 - soundAt) +
                "\" -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k " + P(name)))
            return {};
        return dir_ / name;
    }
    // The sound of a Matroska or NUT file, as ffmpeg reads it: 16-bit mono.
    std::string ContainerSound(const std::string &name) {
        return Run("ffmpeg", "-nostdin -loglevel error -i " + P(name) + " -map 0:a -f s16le -").out;
    }
    // The presentation times of a file's video packets, in milliseconds, sorted.
    std::vector<long> PictureTimes(const std::string &name) {
        const Outcome o =
            Run("ffprobe", "-v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + P(name));
        std::vector<long> times;
        for (const std::string &line : Lines(o.out)) times.push_back(std::lround(std::stod(line) * 1000));
        std::sort(times.begin(), times.end());
        return times;
    }
};

// The tone is heard when it was recorded, in the WAV and in the Matroska
// file: with the sound starting with the pictures or a second later (then
// the stream file holds silence first), and through AAC, whose encoder's
// priming is left out, as through G.711. (tools_sync_test.cpp holds every
// container and codec to 5 ms.)
TEST_F(TimingTest, SoundIsWhereItWasRecorded) {
    const struct {
        const char *name;
        double soundAt, clickAt;
    } recordings[] = {{"with.mp4", 0, 1.0}, {"late.mp4", 1.0, 1.5}};
    for (const auto &r : recordings) {
        ASSERT_FALSE(MakeClick(r.name, r.soundAt, r.clickAt).empty());
        for (const auto &[codec, rate] : {std::pair{"g711a", 8000}, std::pair{"aac", 16000}}) {
            SCOPED_TRACE(std::string(r.name) + " " + codec);
            ASSERT_EQ(Run(KESTROVA_PACK, P(r.name) + " -q -y -o " + P("s.kst") + " --audio " + codec).status, 0);
            const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -y -o " + P("s.mkv") + " --wav " + P("s.wav"));
            ASSERT_EQ(dec.status, 0) << dec.err;
            const Bytes wav = ReadFile(dir_ / "s.wav");
            ASSERT_GT(wav.size(), 44u);
            EXPECT_NEAR(Onset(std::string(wav.begin() + 44, wav.end()), rate), r.clickAt, 0.025);
            EXPECT_NEAR(Onset(ContainerSound("s.mkv"), rate), r.clickAt, 0.025);
            // Sound that begins later is silence in the stream file from the
            // first packet on, so that the decoder needs to place nothing.
            const Bytes packed = ReadFile(dir_ / "s.kst");
            ASSERT_GT(packed.size(), 64u);
            EXPECT_GT(packed[32 + 24], 0) << "the first packet has no audio frames";
            EXPECT_EQ(dec.err.find("ms of silence first"), std::string::npos) << dec.err;
        }
    }
}

// A recording whose frame step changes from 40 to 80 ms: Matroska, NUT and
// FFV1 keep every picture's time and picture; the Y4M names H.264's
// chroma siting; -f matroska writes to a pipe.
TEST_F(TimingTest, ContainersKeepEachPicturesTime) {
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=2 "
              "-vf \"setpts='if(lt(N,25),N*0.04,1+(N-25)*0.08)/TB'\" -fps_mode passthrough -c:v libx264 -bf 2 "
              "-pix_fmt yuv420p -an " +
              P("vfr.mp4")));
    const std::vector<long> times = PictureTimes("vfr.mp4");
    ASSERT_EQ(times.size(), 50u);
    ASSERT_EQ(times.back(), 1000 + 24 * 80);
    const std::vector<Bytes> reference = SplitFixed(FfmpegPictures(dir_ / "vfr.mp4", dir_.Path()), kFrame176);
    ASSERT_EQ(Run(KESTROVA_PACK, P("vfr.mp4") + " -q -o " + P("v.kst")).status, 0);
    const struct {
        const char *name, *args;
        bool pipe;  // written to standard output
    } outputs[] = {{"v.mkv", "", false},
                   {"v.nut", "", false},
                   {"ffv1.mkv", " --lossless", false},
                   {"pipe.mkv", " -f matroska", true}};
    for (const auto &out : outputs) {
        SCOPED_TRACE(out.name);
        const Outcome dec = out.pipe ? Run("cat", P("v.kst") + " | " + KESTROVA_DECODE + " - -q -o -" + out.args)
                                     : Run(KESTROVA_DECODE, P("v.kst") + " -q -o " + P(out.name) + out.args);
        ASSERT_EQ(dec.status, 0) << dec.err;
        if (out.pipe) WriteFile(dir_ / out.name, Bytes(dec.out.begin(), dec.out.end()));
        EXPECT_EQ(PictureTimes(out.name), times);
        EXPECT_TRUE(SplitFixed(FfmpegPictures(dir_ / out.name, dir_.Path()), kFrame176) == reference);
    }
    ASSERT_EQ(Run(KESTROVA_DECODE, P("v.kst") + " -q -o " + P("v.y4m")).status, 0);
    const Bytes y4m = ReadFile(dir_ / "v.y4m");
    const std::string header(y4m.begin(), std::find(y4m.begin(), y4m.end(), '\n'));
    EXPECT_EQ(header.substr(header.find(" Ip")), " Ip A1:1 C420mpeg2") << header;
    const Outcome refused = Run(KESTROVA_DECODE, P("v.kst") + " -q -o " + P("v.y4m") + " -y --lossless");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--lossless"), std::string::npos) << refused.err;
}

// One line per picture handed out, CSV or JSON: its packet, time and kind,
// the user data that came with it, and a flag after a damaged stretch.
TEST_F(TimingTest, FrameLogHasEveryPicture) {
    ASSERT_FALSE(MakeRecording("rec.mp4").empty());
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -q -o " + P("s.kst") +
                                     " --user-text 'Gate {frame}' --user-every 1 "
                                     "--user-values 7,8")
                  .status,
              0);
    Bytes file = ReadFile(dir_ / "s.kst");
    const std::vector<size_t> offsets = PacketOffsets(file);
    ASSERT_EQ(offsets.size(), 50u);
    file[offsets[20]] = 'X';  // packet 20 loses its sync word
    WriteFile(dir_ / "bad.kst", file);
    const Outcome dec = Run(KESTROVA_DECODE, P("bad.kst") + " --frame-log " + P("f.csv"));
    EXPECT_EQ(dec.status, 3) << dec.err;
    EXPECT_EQ(Run(KESTROVA_DECODE, P("bad.kst") + " -q --frame-log " + P("f.json")).status, 3);
    const size_t at = dec.err.find("pictures   ");
    ASSERT_NE(at, std::string::npos) << dec.err;
    const size_t pictures = std::stoul(dec.err.substr(at + 11));
    const Bytes csvBytes = ReadFile(dir_ / "f.csv");
    const std::vector<std::string> csv = Lines(std::string(csvBytes.begin(), csvBytes.end()));
    ASSERT_EQ(csv.size(), pictures + 1);  // the header and a line for each picture
    EXPECT_EQ(csv[0], "index,packet,time_ms,kind,width,height,bytes,after_damage,user_text,value1,value2");
    EXPECT_EQ(csv[1].substr(csv[1].find(",frame,")), ",frame,176,144,38016,0,\"Gate 0\",7,8") << csv[1];
    EXPECT_EQ(csv[1].substr(0, 6), "0,2,0,") << "picture 0 comes with packet 2, at 0 ms";
    EXPECT_NE(csv.back().find(",drained,"), std::string::npos) << csv.back();
    size_t flagged = 0;
    for (const std::string &line : csv) flagged += line.find(",1,\"Gate") != std::string::npos;
    EXPECT_EQ(flagged, 1u);
    EXPECT_TRUE(
        Shell("/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
              "sys.exit(not (len(d)==" +
              std::to_string(pictures) +
              " and d[0]['user_text']=='Gate 0' and d[0]['kind']=='frame' and "
              "sum(e['after_damage'] for e in d)==1))\" " +
              P("f.json")));
}

}  // namespace
}  // namespace kestrova::test
