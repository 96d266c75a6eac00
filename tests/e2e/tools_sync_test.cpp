// Sound in step with the pictures from every container libavformat reads:
// a flash (one white picture) and a beep recorded at the same moment are
// packed and decoded, and the beep must be heard within 5 ms of the flash,
// in the WAV and in the Matroska file, for every container, source audio
// codec and camera codec, with and without B-frames, and with sound that
// starts with the pictures, later or earlier.

#include "tool_run.h"

#include <cmath>

namespace kestrova::test {
namespace {

constexpr size_t kFrameBytes = 176 * 144 * 3 / 2;

// The time of the first sample louder than a third of full scale in
// 16-bit mono PCM at `rate`, in seconds, or -1.
double Onset(const Bytes &pcm, size_t from, int rate) {
    for (size_t i = from; i + 1 < pcm.size(); i += 2) {
        const int16_t v = int16_t(pcm[i] | (pcm[i + 1] << 8));
        if (std::abs(int(v)) > 10000) return double((i - from) / 2) / rate;
    }
    return -1;
}

struct Clip {
    const char *container;  // the file's extension
    const char *audio;      // ffmpeg's audio encoder and options
    int bFrames;
    double soundAt, videoAt;  // when sound and pictures start, in seconds
};

std::string Name(const Clip &c) {
    return std::string(c.container) + " " + c.audio + " bf" + std::to_string(c.bFrames) +
           (c.soundAt > 0   ? " late sound"
            : c.videoAt > 0 ? " early sound"
                            : "");
}

class SyncTest : public ToolsTest {
protected:
    // 3 s of 25 fps pictures with a white picture 1.2 s in, and a 30 ms beep
    // at the same moment.
    std::filesystem::path Make(const Clip &c) {
        constexpr double kFlash = 1.2;
        const std::string name = std::string("clip.") + c.container;
        const double v0 = kFlash - c.videoAt, a0 = kFlash - c.soundAt;
        const std::string video = "testsrc2=size=176x144:rate=25:duration=" + std::to_string(3 - c.videoAt) +
                                  ",drawbox=c=white:t=fill:enable='between(t," + std::to_string(v0 - 0.001) + "," +
                                  std::to_string(v0 + 0.039) + ")'";
        const std::string audio = "aevalsrc='if(between(t," + std::to_string(a0) + "," + std::to_string(a0 + 0.03) +
                                  "),0.8*sin(2*PI*1000*t),0)':s=44100:d=" + std::to_string(3 - c.soundAt);
        if (!Shell("ffmpeg -nostdin -y -loglevel error -itsoffset " + std::to_string(c.videoAt) + " -f lavfi -i \"" +
                   video + "\" -itsoffset " + std::to_string(c.soundAt) + " -f lavfi -i \"" + audio +
                   "\" -c:v libx264 -g 25 -bf " + std::to_string(c.bFrames) + " -pix_fmt yuv420p " + c.audio +
                   // NUT keeps x264's parameter sets in its header only; the
                   // packer takes them from the stream, as a camera sends them.
                   (std::string(c.container) == "nut" ? " -bsf:v dump_extra" : "") + " " + P(name)))
            return {};
        return dir_ / name;
    }
    // Where the source has the beep against the flash, as ffmpeg reads it
    // (a muxer may move one stream against the other, as Matroska's
    // millisecond times do around Opus's pre-skip): seconds, or NaN.
    double SourceOffset(const std::filesystem::path &clip) {
        const std::string c = "'" + clip.string() + "'";
        const Outcome v =
            Run("ffprobe", "-v error -f lavfi -i \"movie=" + clip.string() +
                               ",signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                               "-of csv=p=0");
        double flash = NAN;
        for (const std::string &line : Lines(v.out)) {
            const size_t comma = line.find(',');
            if (comma != std::string::npos && std::stod(line.substr(comma + 1)) > 200) {
                flash = std::stod(line.substr(0, comma));
                break;
            }
        }
        const Outcome first = Run("ffprobe",
                                  "-v error -select_streams a -show_entries "
                                  "frame=pts_time -of csv=p=0 " +
                                      c);
        const Outcome pcm = Run("ffmpeg", "-nostdin -loglevel error -i " + c + " -map 0:a -ac 1 -ar 48000 -f s16le -");
        if (Lines(first.out).empty()) return NAN;
        return std::stod(Lines(first.out).front()) + Onset(Bytes(pcm.out.begin(), pcm.out.end()), 0, 48000) - flash;
    }
    size_t PictureCount(const std::string &name) {
        return Lines(Run("ffprobe", "-v error -select_streams v -show_entries packet=pts -of csv=p=0 " + P(name)).out)
            .size();
    }
    // The time of the first white picture after the first picture, from the
    // frame log's times (ms) and the pictures.
    double FlashAt(const std::string &y4m, const std::string &log) {
        const std::vector<Bytes> frames = Y4mFrames(ReadFile(dir_ / y4m), kFrameBytes);
        const Bytes csv = ReadFile(dir_ / log);
        std::vector<std::string> lines = Lines(std::string(csv.begin(), csv.end()));
        if (lines.size() != frames.size() + 1) return -1;
        auto timeOf = [&](size_t i) {
            const std::string &l = lines[i + 1];
            const size_t a = l.find(',', l.find(',') + 1);
            return std::stod(l.substr(a + 1, l.find(',', a + 1) - a - 1));
        };
        for (size_t i = 0; i < frames.size(); ++i) {
            uint64_t sum = 0;
            for (size_t k = 0; k < 176 * 144; ++k) sum += frames[i][k];
            if (sum / (176 * 144) > 200) return (timeOf(i) - timeOf(0)) / 1000;
        }
        return -1;
    }
};

TEST_F(SyncTest, TheBeepIsHeardWithTheFlash) {
    const char *aac = "-c:a aac -b:a 96k", *mp3 = "-c:a libmp3lame -b:a 96k", *alaw = "-c:a pcm_alaw -ar 8000",
               *pcm = "-c:a pcm_s16le", *opus = "-c:a libopus -b:a 64k";
    std::vector<Clip> clips;
    for (const int bf : {0, 2}) {
        for (const auto &[container, audio] : std::vector<std::pair<const char *, const char *>>{{"mp4", aac},
                                                                                                 {"mp4", mp3},
                                                                                                 {"mov", aac},
                                                                                                 {"mov", pcm},
                                                                                                 {"mov", alaw},
                                                                                                 {"mkv", aac},
                                                                                                 {"mkv", mp3},
                                                                                                 {"mkv", alaw},
                                                                                                 {"mkv", opus},
                                                                                                 {"ts", aac},
                                                                                                 {"ts", mp3},
                                                                                                 {"flv", aac},
                                                                                                 {"flv", mp3},
                                                                                                 {"nut", aac},
                                                                                                 {"nut", alaw}})
            clips.push_back({container, audio, bf, 0, 0});
        for (const char *container : {"mp4", "mkv", "ts", "flv", "nut"}) {
            clips.push_back({container, aac, bf, 0.5, 0});
            clips.push_back({container, aac, bf, 0, 0.32});
        }
    }
    for (const Clip &c : clips) {
        SCOPED_TRACE(Name(c));
        const auto clip = Make(c);
        ASSERT_FALSE(clip.empty());
        const double source = SourceOffset(clip);
        ASSERT_FALSE(std::isnan(source));
        for (const auto &[codec, rate] : {std::pair{"g711a", 8000}, std::pair{"aac", 16000}}) {
            SCOPED_TRACE(codec);
            const Outcome pack =
                Run(KESTROVA_PACK, "'" + clip.string() + "' -q -y -o " + P("s.kst") + " --audio " + codec);
            ASSERT_EQ(pack.status, 0) << pack.err;
            const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -q -y -o " + P("s.y4m") + " --wav " + P("s.wav") +
                                                         " --frame-log " + P("s.csv"));
            ASSERT_EQ(dec.status, 0) << dec.err;
            ASSERT_EQ(Run(KESTROVA_DECODE, P("s.kst") + " -q -y -o " + P("s.mkv")).status, 0);
            const double flash = FlashAt("s.y4m", "s.csv");
            ASSERT_GT(flash, 0);
            const double wav = Onset(ReadFile(dir_ / "s.wav"), 44, rate);
            const Outcome box = Run("ffmpeg", "-nostdin -loglevel error -i " + P("s.mkv") + " -map 0:a -f s16le -");
            const double mkv = Onset(Bytes(box.out.begin(), box.out.end()), 0, rate);
            std::printf("%-44s %-6s source %+6.1f ms  wav %+6.1f ms  mkv %+6.1f ms\n", Name(c).c_str(), codec,
                        source * 1000, (wav - flash) * 1000, (mkv - flash) * 1000);
            EXPECT_LE(std::abs(wav - flash - source), 0.005) << "WAV";
            EXPECT_LE(std::abs(mkv - flash - source), 0.005) << "Matroska";
        }
    }
}

// Sound that begins after the first picture (a stream file whose first
// packets carry none, as another writer or a camera may make it) reaches a
// Matroska file on a pipe too, silence first, the beep with the flash: the
// container holds its first pictures back until the sound begins.
TEST_F(SyncTest, SoundThatBeginsLateReachesAContainerOnAPipe) {
    const auto clip = Make({"mkv", "-c:a aac -b:a 96k", 0, 0, 0});
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(Run(KESTROVA_PACK, "'" + clip.string() + "' -q -y -o " + P("s.kst") + " --audio g711a").status, 0);
    // The first 10 packets without their audio frames.
    const Bytes packed = ReadFile(dir_ / "s.kst");
    const std::vector<size_t> at = PacketOffsets(packed);
    ASSERT_GT(at.size(), 20u);
    Bytes late(packed.begin(), packed.begin() + 32);
    for (size_t k = 0; k < at.size(); ++k) {
        const size_t end = k + 1 < at.size() ? at[k + 1] : packed.size();
        Bytes p(packed.begin() + ptrdiff_t(at[k]), packed.begin() + ptrdiff_t(end));
        if (k < 10) {
            p.resize(32 + Le32(p, 20));
            p[24] = p[25] = 0;
            for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(p.size() >> (8 * i));
        }
        late.insert(late.end(), p.begin(), p.end());
    }
    WriteFile(dir_ / "late.kst", late);
    const Outcome dec =
        Run(KESTROVA_DECODE, "- -q -y -o " + P("s.y4m") + " --frame-log " + P("s.csv") + " < " + P("late.kst"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    const double flash = FlashAt("s.y4m", "s.csv");
    ASSERT_GT(flash, 0);
    const Outcome pipe = Run(KESTROVA_DECODE, "- -y -o - -f matroska < " + P("late.kst"));
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    WriteFile(dir_ / "p.mkv", Bytes(pipe.out.begin(), pipe.out.end()));
    EXPECT_EQ(pipe.err.find("has no sound"), std::string::npos) << pipe.err;
    EXPECT_NE(pipe.err.find("ms of silence first"), std::string::npos) << pipe.err;
    const Outcome box = Run("ffmpeg", "-nostdin -loglevel error -i " + P("p.mkv") + " -map 0:a -f s16le -");
    const double mkv = Onset(Bytes(box.out.begin(), box.out.end()), 0, 8000);
    EXPECT_LE(std::abs(mkv - flash), 0.005) << mkv << " against " << flash;
    EXPECT_EQ(PictureCount("p.mkv"), Y4mFrames(ReadFile(dir_ / "s.y4m"), kFrameBytes).size());
}

}  // namespace
}  // namespace kestrova::test
