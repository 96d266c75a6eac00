// H.265 recordings the whole way through the tools: libx265 in every
// container and as a raw stream, packed by kestrova-pack and decoded by
// kestrova-decode, against ffmpeg's own decoding; field-coded 576i into
// whole frames.

#include "tools_pack_support.h"

#include <cstring>

namespace kestrova::test {
namespace {

constexpr size_t kW = 320, kH = 240, kFrame = kW * kH * 3 / 2;

class HevcToolsTest : public ToolsTest {
protected:
    // An H.265 recording of 2 s at 25 fps (B-frames, a keyframe every 25
    // frames) with AAC sound, as libx265 writes it into Matroska, and the
    // same stream copied into MP4, MPEG-TS and a raw .hevc file.
    void MakeRecordings(const char *pixels) {
        ASSERT_TRUE(
            Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                  "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v libx265 "
                  "-x265-params log-level=error:bframes=3:keyint=25 -pix_fmt " +
                  std::string(pixels) + " -c:a aac " + P("rec.mkv")));
        for (const char *copy : {"rec.mp4", "rec.ts"})
            ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("rec.mkv") + " -c copy " + P(copy)));
        ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("rec.mkv") + " -an -c copy " + P("rec.hevc")));
    }

    // For each picture in presentation order, its number in decoding order
    // (ffprobe's packets, which come in decoding order, ranked by time).
    std::vector<size_t> DecodeOrder(const std::string &file) {
        const auto out = dir_ / "pts.txt";
        if (!Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + P(file) + " >'" +
                   out.string() + "'"))
            return {};
        const Bytes text = ReadFile(out);
        std::vector<std::pair<long, size_t>> packets;
        for (const std::string &line : Lines(std::string(text.begin(), text.end())))
            packets.emplace_back(std::stol(line), packets.size());
        std::sort(packets.begin(), packets.end());
        std::vector<size_t> order;
        for (const auto &p : packets) order.push_back(p.second);
        return order;
    }

    // The lines of a frame log after its header, each as its fields.
    std::vector<std::vector<std::string>> FrameLog(const std::string &file) {
        const Bytes text = ReadFile(dir_ / file);
        std::vector<std::vector<std::string>> rows;
        for (const std::string &line : Lines(std::string(text.begin(), text.end()))) {
            std::vector<std::string> fields(1);
            for (char c : line)
                if (c == ',') fields.emplace_back();
                else fields.back() += c;
            rows.push_back(std::move(fields));
        }
        if (!rows.empty()) rows.erase(rows.begin());
        return rows;
    }
};

// Progressive H.265 from every container and a raw stream: every picture
// of the Y4M and of the Matroska output byte for byte ffmpeg's; the frame
// log has each picture with the user data of its own access unit (the
// drained ones with the latest), as for H.264; a snapshot shows the
// picture asked for.
TEST_F(HevcToolsTest, ProgressiveRecordingsDecodeAsFfmpegDoes) {
    ASSERT_NO_FATAL_FAILURE(MakeRecordings("yuv420p"));
    const std::vector<Bytes> reference = SplitFixed(FfmpegPictures(dir_ / "rec.mkv", dir_.Path()), kFrame);
    ASSERT_EQ(reference.size(), 50u);
    const std::vector<size_t> decodeOrder = DecodeOrder("rec.mkv");
    ASSERT_EQ(decodeOrder.size(), 50u);
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("rec.mkv") +
                      " -vf 'select=eq(n\\,7)' -frames:v 1 -f rawvideo -pix_fmt rgb24 " + P("seven.ref.rgb")));
    for (const char *container : {"rec.mkv", "rec.mp4", "rec.ts", "rec.hevc"}) {
        SCOPED_TRACE(container);
        const Outcome pack =
            Run(KESTROVA_PACK, P(container) + " -y -o " + P("s.kst") + " --user-text 'cam {frame}' --user-every 1");
        ASSERT_EQ(pack.status, 0) << pack.err;
        EXPECT_NE(pack.err.find("320x240 at 25/1 fps from yuv420p, H.265 Main in "), std::string::npos) << pack.err;
        const Outcome dec = Run(KESTROVA_DECODE, P("s.kst") + " -y -o " + P("s.y4m") + " --frame-log " + P("s.csv") +
                                                     " --snapshot " + P("seven.png:7"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(SummaryPictures(dec.err), 50) << dec.err;
        const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "s.y4m"), kFrame);
        ASSERT_EQ(pictures.size(), reference.size());
        for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i] == reference[i]) << "picture " << i;

        const auto log = FrameLog("s.csv");
        ASSERT_EQ(log.size(), 50u);
        for (size_t i = 0; i < log.size(); ++i) {
            ASSERT_GE(log[i].size(), 9u) << "picture " << i;
            EXPECT_EQ(log[i][5], "240") << "picture " << i;
            // The drain takes no user data: its pictures show the latest.
            if (log[i][3] == "drained") EXPECT_EQ(log[i][8], log[i - 1][8]) << "picture " << i;
            else EXPECT_EQ(log[i][8], "\"cam " + std::to_string(decodeOrder[i]) + "\"") << "picture " << i;
        }

        // The snapshot as ffmpeg converts it to RGB, against ffmpeg's own
        // conversion: up to the rounding of the two conversions.
        ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("seven.png") + " -f rawvideo -pix_fmt rgb24 " +
                          P("seven.rgb")));
        const Bytes got = ReadFile(dir_ / "seven.rgb"), want = ReadFile(dir_ / "seven.ref.rgb");
        ASSERT_EQ(got.size(), want.size());
        double difference = 0;
        for (size_t i = 0; i < got.size(); ++i) difference += std::abs(int(got[i]) - int(want[i]));
        EXPECT_LT(difference / double(got.size()), 3.0);
    }
    // Matroska output (from the last stream file): the same pictures.
    const Outcome mkv = Run(KESTROVA_DECODE, P("s.kst") + " -q -y -o " + P("out.mkv"));
    ASSERT_EQ(mkv.status, 0) << mkv.err;
    EXPECT_TRUE(SplitFixed(FfmpegPictures(dir_ / "out.mkv", dir_.Path()), kFrame) == reference);
}

// Main 10 in Matroska: within 40 dB of ffmpeg's conversion to 8 bits.
TEST_F(HevcToolsTest, Main10RecordingIsCloseToFfmpegsConversion) {
    ASSERT_NO_FATAL_FAILURE(MakeRecordings("yuv420p10le"));
    const std::vector<Bytes> reference = SplitFixed(FfmpegPictures(dir_ / "rec.mkv", dir_.Path()), kFrame);
    ASSERT_EQ(reference.size(), 50u);
    const Outcome pack = Run(KESTROVA_PACK, P("rec.mkv") + " -y -o " + P("s.kst"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_NE(pack.err.find("H.265 Main 10 in matroska"), std::string::npos) << pack.err;
    ASSERT_EQ(Run(KESTROVA_DECODE, P("s.kst") + " -q -y -o " + P("s.y4m")).status, 0);
    const std::vector<Bytes> pictures = Y4mFrames(ReadFile(dir_ / "s.y4m"), kFrame);
    ASSERT_EQ(pictures.size(), reference.size());
    for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_GE(LumaPsnr(pictures[i], reference[i], kFrame), 40.0) << "picture " << i;
}

// Field-coded 576i H.265 (704x288 fields as pictures, with picture-timing
// SEI) from every container, as a recording and as a raw stream: the file
// header gives the frames (704x576 at 25 fps, not the fields' size and
// rate that libavformat reports), and the decoding is one deinterlaced
// frame per field pair, none combed. The copies out of Matroska carry the
// first field's timing SEI in front of the parameter sets, where a
// decoder cannot read it, and the raw copy starts with it.
TEST_F(HevcToolsTest, FieldCodedRecordingsBecomeWholeFrames) {
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=704x576:rate=50 -vf "
              "tinterlace=mode=interleave_top,setfield=tff,separatefields -frames:v 16 -pix_fmt yuv420p "
              "-preset fast -c:v libx265 -x265-params log-level=error:interlace=tff:bframes=2 " +
              P("fields.mkv")));
    for (const char *copy : {"fields.mp4", "fields.ts", "fields.hevc"})
        ASSERT_TRUE(Shell("ffmpeg -nostdin -y -loglevel error -i " + P("fields.mkv") + " -c copy " + P(copy)));
    const size_t w = 704, h = 576, luma = w * h;
    const std::vector<Bytes> fields = SplitFixed(FfmpegPictures(dir_ / "fields.mkv", dir_.Path()), luma / 2 * 3 / 2);
    ASSERT_EQ(fields.size(), 16u);
    const struct {
        const char *args, *summary;
    } cases[] = {
        {"fields.mkv", "704x576 at 25/1 fps from yuv420p"},      {"fields.mp4", "704x576 at 25/1 fps from yuv420p"},
        {"fields.ts", "704x576 at 25/1 fps from yuv420p"},       {"fields.hevc", "704x576 at 25/1 fps from yuv420p"},
        {"--video fields.hevc", "16 packets of H.265, 704x576"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        args.insert(args.rfind(' ') + 1, (dir_.Path() / "").string());
        const Outcome pack = Run(KESTROVA_PACK, args + " -y -o " + P("f.kst"));
        ASSERT_EQ(pack.status, 0) << pack.err;
        EXPECT_NE(pack.err.find(c.summary), std::string::npos) << pack.err;
        const Bytes file = ReadFile(dir_ / "f.kst");
        ASSERT_GE(file.size(), 32u);
        EXPECT_EQ(Le32(file, 12), w);
        EXPECT_EQ(Le32(file, 16), h);
        EXPECT_EQ(Le32(file, 20), 25u);
        EXPECT_EQ(Le32(file, 24), 1u);
        const Outcome dec = Run(KESTROVA_DECODE, P("f.kst") + " -y -o " + P("f.y4m") + " --frame-log " + P("f.csv"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        const Bytes y4m = ReadFile(dir_ / "f.y4m");
        EXPECT_EQ(std::string(y4m.begin(), y4m.begin() + 26), "YUV4MPEG2 W704 H576 F25:1 ");
        const std::vector<Bytes> pictures = Y4mFrames(y4m, luma * 3 / 2);
        ASSERT_EQ(pictures.size(), 8u) << dec.err;
        const auto log = FrameLog("f.csv");
        ASSERT_EQ(log.size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            ASSERT_GE(log[i].size(), 6u);
            EXPECT_NE(log[i][3], "frame") << "a field alone, shown as a frame";
            EXPECT_EQ(log[i][5], "576");
            // The two fields woven as they are show the comb; the frame the
            // module made of them does not.
            Bytes woven(luma);
            for (size_t y = 0; y < h; ++y) std::memcpy(&woven[y * w], &fields[2 * i + y % 2][(y / 2) * w], w);
            const size_t wovenComb = CombedPixels(woven, w, h);
            ASSERT_GT(wovenComb, 2000u);
            EXPECT_LT(CombedPixels(pictures[i], w, h), wovenComb / 10);
        }
    }
}

}  // namespace
}  // namespace kestrova::test
