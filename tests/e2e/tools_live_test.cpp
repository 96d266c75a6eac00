// A live camera: GStreamer's RTSP server on loopback serving x264 video and
// G.711 A-law audio, recorded by kestrova-pack until Ctrl-C, followed by
// kestrova-decode --follow as it grows, and piped straight into
// kestrova-decode.

#include "tool_run.h"

#include <csignal>
#include <fstream>
#include <thread>

namespace kestrova::test {
namespace {

constexpr size_t kFrame352 = 352 * 288 * 3 / 2;
constexpr const char *kPython = "/usr/bin/python3";  // Debian's, which has GObject introspection

class LiveTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (IsSkipped()) return;
        const std::string check = std::string(kPython) +
                                  " -c 'import gi; gi.require_version(\"Gst\", \"1.0\"); "
                                  "gi.require_version(\"GstRtspServer\", \"1.0\"); "
                                  "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
                                  "import sys; sys.exit(any(Gst.ElementFactory.find(e) is None for e in "
                                  "(\"x264enc\", \"rtph264pay\", \"alawenc\", \"rtppcmapay\")))' "
                                  ">/dev/null 2>&1";
        if (!Shell(check))
            GTEST_SKIP() << "GStreamer's RTSP server is not installed (Debian: gir1.2-gst-rtsp-server-1.0, "
                            "python3-gi, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly); test.sh installs them";
    }

    // Starts the camera; its rtsp:// URL, or empty.
    std::string StartCamera(Background &camera, bool interlaced) {
        const auto out = dir_ / "camera.out";
        std::filesystem::remove(out);
        if (!camera.Start(
                std::string(kPython) + " '" + KESTROVA_RTSP_CAMERA + "'" + (interlaced ? " --interlaced" : ""), out,
                dir_ / "camera.err") ||
            !WaitForSize(out, 6, 20))
            return {};
        std::ifstream in(out);
        std::string word;
        int port = 0;
        in >> word >> port;
        return port > 0 ? "rtsp://127.0.0.1:" + std::to_string(port) + "/cam" : std::string();
    }

    std::string Text(const std::string &name) {
        const Bytes b = ReadFile(dir_ / name);
        return std::string(b.begin(), b.end());
    }
};

// Packed until Ctrl-C: status 0, the file ends on a whole packet, and it
// decodes without damage to pictures and sound; an interlaced camera's
// field pairs go through the deinterlacer. A follower that read the file
// as it grew saw every picture.
TEST_F(LiveTest, ALiveCameraIsRecordedUntilCtrlCAndFollowed) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        Background camera;
        const std::string url = StartCamera(camera, interlaced);
        ASSERT_FALSE(url.empty()) << Text("camera.err");
        std::filesystem::remove(dir_ / "live.kst");

        Background pack, follower;
        ASSERT_TRUE(pack.Start(std::string(KESTROVA_PACK) + " " + url + " --rtsp-transport tcp -y -o " + P("live.kst"),
                               dir_ / "pack.out", dir_ / "pack.err"));
        ASSERT_TRUE(WaitForSize(dir_ / "live.kst", 20000, 20)) << Text("pack.err");
        ASSERT_TRUE(
            follower.Start(std::string(KESTROVA_DECODE) + " --follow " + P("live.kst") + " -q -y -o " + P("follow.y4m"),
                           dir_ / "follow.out", dir_ / "follow.err"));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        pack.Signal(SIGINT);
        EXPECT_EQ(pack.Wait(10), 0) << Text("pack.err");
        EXPECT_NE(Text("pack.err").find("(stopped by Ctrl-C)"), std::string::npos) << Text("pack.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        follower.Signal(SIGINT);
        EXPECT_EQ(follower.Wait(10), 0) << Text("follow.err");

        const Bytes file = ReadFile(dir_ / "live.kst");
        const std::vector<size_t> offsets = PacketOffsets(file);
        ASSERT_GT(offsets.size(), 25u);
        EXPECT_EQ(offsets.back() + Le32(file, offsets.back() + 4), file.size()) << "the last packet is whole";

        const Outcome dec = Run(KESTROVA_DECODE, P("live.kst") + " -y -o " + P("live.y4m") + " --wav " + P("live.wav"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        const size_t pictures = Y4mFrames(ReadFile(dir_ / "live.y4m"), kFrame352).size();
        EXPECT_GE(pictures, offsets.size() / (interlaced ? 2 : 1) - 2);
        EXPECT_NE(dec.err.find(interlaced ? "(0 frames, " : " assembled field pairs"), std::string::npos) << dec.err;
        EXPECT_EQ(dec.err.find(interlaced ? ", 0 assembled field pairs" : "(0 frames, "), std::string::npos) << dec.err;
        const Bytes wav = ReadFile(dir_ / "live.wav");
        ASSERT_GT(wav.size(), 44u);
        EXPECT_GT(double(wav.size() - 44) / 16000, 2.0) << "seconds of sound";
        EXPECT_EQ(Y4mFrames(ReadFile(dir_ / "follow.y4m"), kFrame352).size(), pictures);
    }
}

// The camera piped straight into the decoder, stopped by --duration.
TEST_F(LiveTest, ALiveCameraPipesIntoTheDecoder) {
    Background camera;
    const std::string url = StartCamera(camera, false);
    ASSERT_FALSE(url.empty()) << Text("camera.err");
    const Outcome o =
        Run(KESTROVA_PACK, url + " --duration 2 -q -o - | " + std::string(KESTROVA_DECODE) + " - -q -o -");
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t pictures = Y4mFrames(Bytes(o.out.begin(), o.out.end()), kFrame352).size();
    EXPECT_GE(pictures, 40u);
    EXPECT_LE(pictures, 52u);
}

}  // namespace
}  // namespace kestrova::test
