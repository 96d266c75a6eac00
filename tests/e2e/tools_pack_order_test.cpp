// kestrova-pack on streams whose pictures are shown in another order than
// they are decoded: raw Annex B streams, which carry no timestamps, get
// their pictures' presentation times, and an H.264 SPS that does not bound
// reordering gets the depth that libavformat's probe found, so that the
// module hands out every picture.

#include "streamfile.h"
#include "tools_pack_support.h"

#include <algorithm>

namespace kestrova::test {
namespace {

namespace sf = streamfile;

class PackOrderTest : public ToolsTest {
protected:
    // An x264 or x265 stream with B-pyramids, raw Annex B, 2 s at 25 fps
    // (two GOPs).
    std::filesystem::path MakeRaw(const std::string &name, const std::string &encoder) {
        const auto path = dir_ / name;
        const std::string params = encoder == "libx264" ? " -x264-params bframes=3:b-pyramid=normal"
                                                        : " -x265-params log-level=error:bframes=4:b-pyramid=1";
        if (!Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=2 -c:v " +
                   encoder + params + " -g 25 -pix_fmt yuv420p -f " + (encoder == "libx264" ? "h264" : "hevc") + " '" +
                   path.string() + "'"))
            return {};
        return path;
    }
};

// Packet i carries the time of its picture in presentation order: the
// sorted times are the frame clock, and the first packet's picture is shown
// first although B-frames follow it.
TEST_F(PackOrderTest, RawStreamsGetPresentationTimes) {
    const struct {
        const char *name, *encoder, *args;
    } cases[] = {
        {"H.264 as INPUT", "libx264", "{in}"},
        {"H.264 as --video", "libx264", "--video {in}"},
        {"H.265 as INPUT", "libx265", "{in}"},
        {"H.265 as --video", "libx265", "--video {in}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw =
            MakeRaw(std::string("raw.") + (std::string(c.encoder) == "libx264" ? "264" : "hevc"), c.encoder);
        ASSERT_FALSE(raw.empty());
        std::string args = c.args;
        args.replace(args.find("{in}"), 4, "'" + raw.string() + "'");
        const Outcome pack = Run(KESTROVA_PACK, args + " -y -o " + P("raw.kst"));
        ASSERT_EQ(pack.status, 0) << pack.err;
        const std::vector<uint32_t> times = PacketTimes(ReadFile(dir_ / "raw.kst"));
        ASSERT_EQ(times.size(), 50u);
        std::vector<uint32_t> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], 1 + 40 * i) << "picture " << i;
        // Decode order is not presentation order: B-frames come after the
        // picture they are shown before.
        EXPECT_FALSE(std::is_sorted(times.begin(), times.end()));

        // The packets' video is the stream as it was.
        WriteFile(dir_ / "packed.es", PacketVideo(ReadFile(dir_ / "raw.kst")));
        EXPECT_EQ(FfmpegPictures(dir_ / "packed.es", dir_.Path()), FfmpegPictures(raw, dir_.Path()));
        if (std::string(c.encoder) != "libx264") continue;  // the module's companion decodes H.264
        // Through the module, every picture in order of its time.
        const Outcome decode = Run(KESTROVA_DECODE, P("raw.kst") + " -y -o " + P("raw.y4m"));
        ASSERT_EQ(decode.status, 0) << decode.err;
        EXPECT_EQ(Y4mFrames(ReadFile(dir_ / "raw.y4m"), 176 * 144 * 3 / 2).size(), 50u);
    }
}

// The fault: without a reordering bound in the SPS, libavcodec starts
// with a depth of 0 and drops pictures when the first B-frames come out of
// order. kestrova-pack writes the probed depth into every SPS, keeping
// every other field, and the module gives as many pictures as ffmpeg.
TEST_F(PackOrderTest, AnSpsWithoutAReorderingBoundGetsTheProbedDepth) {
    const auto raw = MakeRaw("bounded.264", "libx264");
    ASSERT_FALSE(raw.empty());
    Bytes es = ReadFile(raw);
    ASSERT_GT(sf::RemoveReorderBound(es), 0);
    EXPECT_EQ(sf::RemoveReorderBound(es), 0);  // nothing left to remove
    WriteFile(dir_ / "unbounded.264", es);
    // The rewrite keeps the stream as it decodes.
    const Bytes reference = FfmpegPictures(raw, dir_.Path());
    ASSERT_FALSE(reference.empty());
    ASSERT_EQ(FfmpegPictures(dir_ / "unbounded.264", dir_.Path()), reference);
    const size_t pictures = reference.size() / (176 * 144 * 3 / 2);
    ASSERT_EQ(pictures, 50u);

    const Outcome pack = Run(KESTROVA_PACK, P("unbounded.264") + " -y -o " + P("packed.kst"));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_NE(pack.err.find("reordering bound of 2"), std::string::npos) << pack.err;
    Bytes video = PacketVideo(ReadFile(dir_ / "packed.kst"));
    WriteFile(dir_ / "packed.264", video);
    EXPECT_EQ(FfmpegPictures(dir_ / "packed.264", dir_.Path()), reference);
    EXPECT_GT(sf::RemoveReorderBound(video), 0);  // it has one again

    const Outcome decode = Run(KESTROVA_DECODE, P("packed.kst") + " -y -o " + P("packed.y4m"));
    ASSERT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(Y4mFrames(ReadFile(dir_ / "packed.y4m"), 176 * 144 * 3 / 2).size(), pictures) << decode.err;
}

}  // namespace
}  // namespace kestrova::test
