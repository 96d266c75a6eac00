// kestrova-pack on H.265 recordings: from every container and from a raw
// stream, parameter sets before every random-access picture, the user data
// as prefix SEI, and the codec and profile in the summary. The packets'
// video bytes back to back decode with ffmpeg as the source does.

#include "tools_pack_support.h"

namespace kestrova::test {
namespace {

// The H.265 NAL unit types of an Annex B buffer.
std::vector<int> HevcNalTypes(const Bytes &b) {
    std::vector<int> types;
    for (size_t i = 0; i + 4 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) types.push_back((b[i + 3] >> 1) & 0x3F);
    return types;
}

bool Has(const std::vector<int> &types, int type) { return std::find(types.begin(), types.end(), type) != types.end(); }

// How many user-data-unregistered SEI messages ffprobe finds on the frames.
int FramesWithUserData(const std::filesystem::path &file, const std::filesystem::path &work) {
    const auto out = work / "side_data.txt";
    if (!Shell("ffprobe -loglevel error -show_frames -show_entries frame=side_data_list '" + file.string() + "' >'" +
               out.string() + "'"))
        return -1;
    const Bytes text = ReadFile(out);
    int n = 0;
    for (const std::string &line : Lines(std::string(text.begin(), text.end())))
        if (line.find("User Data Unregistered") != std::string::npos) ++n;
    return n;
}

TEST_F(ToolsTest, H265RecordingsPackFromEveryContainer) {
    const struct {
        const char *file, *pixels, *profile;
    } cases[] = {
        {"h265.mkv", "yuv420p", "H.265 Main in matroska"},
        {"h265.mp4", "yuv420p", "H.265 Main in mov"},
        {"h265.ts", "yuv420p", "H.265 Main in mpegts"},
        {"h265.hevc", "yuv420p", "H.265 Main in hevc"},
        {"main10.mkv", "yuv420p10le", "H.265 Main 10 in matroska"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto source = dir_ / c.file;
        ASSERT_TRUE(
            Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=2 "
                  "-c:v libx265 -x265-params log-level=error:bframes=3:keyint=25 -pix_fmt " +
                  std::string(c.pixels) + " '" + source.string() + "'"));
        const Outcome pack = Run(KESTROVA_PACK, "'" + source.string() + "' -y -o " + P("h265.kst") +
                                                    " --user-text 'camera {frame}' --user-every 5");
        ASSERT_EQ(pack.status, 0) << pack.err;
        EXPECT_NE(pack.err.find(std::string("fps from ") + c.pixels + ", " + c.profile), std::string::npos) << pack.err;

        const Bytes file = ReadFile(dir_ / "h265.kst");
        const std::vector<size_t> at = PacketOffsets(file);
        ASSERT_EQ(at.size(), 50u);
        // User data where it was asked for; every random-access picture has
        // the parameter sets before it.
        int irap = 0;
        for (size_t i = 0; i < at.size(); ++i) {
            const auto begin = file.begin() + static_cast<ptrdiff_t>(at[i] + 32);
            const Bytes video(begin, begin + Le32(file, at[i] + 20));
            const std::string text(video.begin(), video.end());
            EXPECT_EQ(text.find("KestrovaUserData") != std::string::npos, i % 5 == 0) << "packet " << i;
            EXPECT_EQ(text.find("camera " + std::to_string(i)) != std::string::npos, i % 5 == 0) << "packet " << i;
            const std::vector<int> types = HevcNalTypes(video);
            const bool random = std::any_of(types.begin(), types.end(), [](int t) { return t >= 16 && t <= 21; });
            if (!random) continue;
            ++irap;
            EXPECT_TRUE(Has(types, 32) && Has(types, 33) && Has(types, 34)) << "packet " << i;
        }
        EXPECT_GE(irap, 2);

        WriteFile(dir_ / "h265.es", PacketVideo(file));
        EXPECT_EQ(FfmpegPictures(dir_ / "h265.es", dir_.Path()), FfmpegPictures(source, dir_.Path()));
        // Ours in access units 0, 5, ... 45, as ffmpeg reads them, beside
        // x265's own.
        EXPECT_GE(FramesWithUserData(dir_ / "h265.es", dir_.Path()), FramesWithUserData(source, dir_.Path()) + 10);
    }
}

}  // namespace
}  // namespace kestrova::test
