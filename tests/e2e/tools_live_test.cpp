// A live camera: GStreamer's RTSP server on loopback serving x264 (or
// x265) video and G.711 A-law audio, recorded by kestrova-pack, followed by
// kestrova-decode --follow as it grows, and piped straight into
// kestrova-decode; a camera that goes away, freezes or comes back.

#include "streamfile.h"
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace kestrova::test {
namespace {

constexpr size_t kFrame352 = 352 * 288 * 3 / 2;
constexpr const char *kPython = "/usr/bin/python3";  // Debian's, which has GObject introspection
constexpr const char *kNeedsH265 = "needs H.265 in kestrova-pack and Lumacorde";

// True when Debian's python3 has GStreamer's RTSP server and these elements.
bool HaveGstreamer(const std::string &elements) {
    return Shell(std::string(kPython) +
                 " -c 'import gi; gi.require_version(\"Gst\", \"1.0\"); "
                 "gi.require_version(\"GstRtspServer\", \"1.0\"); "
                 "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
                 "import sys; sys.exit(any(Gst.ElementFactory.find(e) is None for e in (" +
                 elements + ")))' >/dev/null 2>&1");
}

// The timestamps of a stream file's packets.
std::vector<uint32_t> Timestamps(const Bytes &file) {
    std::vector<uint32_t> times;
    for (const size_t at : PacketOffsets(file)) times.push_back(Le32(file, at + 16));
    return times;
}

class LiveTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (IsSkipped()) return;
        if (!HaveGstreamer("\"x264enc\", \"rtph264pay\", \"alawenc\", \"rtppcmapay\""))
            GTEST_SKIP() << "GStreamer's RTSP server is not installed (Debian: gir1.2-gst-rtsp-server-1.0, "
                            "python3-gi, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly); test.sh installs them";
    }

    // Starts the camera with the options of rtsp_camera.py; its rtsp:// URL,
    // or empty.
    std::string StartCamera(Background &camera, const std::string &options = "") {
        const auto out = dir_ / "camera.out";
        std::filesystem::remove(out);
        if (!camera.Start(std::string(kPython) + " '" + KESTROVA_RTSP_CAMERA + "' " + options, out,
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

    // Starts kestrova-pack on the camera into `file`, its messages in pack.err.
    bool StartPack(Background &pack, const std::string &url, const std::string &file, const std::string &options = "") {
        return pack.Start(
            std::string(KESTROVA_PACK) + " " + url + " --rtsp-transport tcp -y " + options + " -o " + P(file),
            dir_ / "pack.out", dir_ / "pack.err");
    }
};

// The README's first recipe as pasted: the follower starts before the
// packer has made the file and waits for it. Packed until Ctrl-C: status 0,
// the file ends on a whole packet, every packet has a time of its own, and
// it decodes without damage to pictures and sound; an interlaced camera's
// field pairs go through the deinterlacer. The follower saw every picture.
TEST_F(LiveTest, ALiveCameraIsRecordedUntilCtrlCAndFollowed) {
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        Background camera;
        const std::string url = StartCamera(camera, interlaced ? "--interlaced" : "");
        ASSERT_FALSE(url.empty()) << Text("camera.err");
        std::filesystem::remove(dir_ / "live.kst");

        Background pack, follower;
        ASSERT_TRUE(
            follower.Start(std::string(KESTROVA_DECODE) + " --follow " + P("live.kst") + " -y -o " + P("follow.y4m"),
                           dir_ / "follow.out", dir_ / "follow.err"));
        ASSERT_TRUE(StartPack(pack, url, "live.kst"));
        ASSERT_TRUE(WaitForSize(dir_ / "live.kst", 20000, 20)) << Text("pack.err");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        pack.Signal(SIGINT);
        EXPECT_EQ(pack.Wait(10), 0) << Text("pack.err");
        EXPECT_NE(Text("pack.err").find("(stopped by Ctrl-C)"), std::string::npos) << Text("pack.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        follower.Signal(SIGINT);
        EXPECT_EQ(follower.Wait(10), 0) << Text("follow.err");
        EXPECT_NE(Text("follow.err").find("waiting for"), std::string::npos) << Text("follow.err");

        const Bytes file = ReadFile(dir_ / "live.kst");
        const std::vector<size_t> offsets = PacketOffsets(file);
        ASSERT_GT(offsets.size(), 25u);
        EXPECT_EQ(offsets.back() + Le32(file, offsets.back() + 4), file.size()) << "the last packet is whole";
        const std::vector<uint32_t> times = Timestamps(file);
        // A field pair shares its frame's time; frames follow each other.
        for (size_t i = interlaced ? 2 : 1; i < times.size(); i += interlaced ? 2 : 1)
            EXPECT_GT(times[i], times[i - (interlaced ? 2 : 1)]) << "packet " << i << " has the time of the one before";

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
    const std::string url = StartCamera(camera);
    ASSERT_FALSE(url.empty()) << Text("camera.err");
    const Outcome o =
        Run(KESTROVA_PACK, url + " --duration 2 -q -o - | " + std::string(KESTROVA_DECODE) + " - -q -o -");
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t pictures = Y4mFrames(Bytes(o.out.begin(), o.out.end()), kFrame352).size();
    EXPECT_GE(pictures, 40u);
    EXPECT_LE(pictures, 52u);
}

// A camera that goes away or freezes ends the recording with the reason
// and status 3 (also when --reconnect gives up); what came before is a
// whole, undamaged stream file.
TEST_F(LiveTest, ACameraThatGoesAwayOrFreezesEndsTheRecordingWithTheReason) {
    const struct {
        const char *name;
        int signal;
        const char *options;
        const char *reason;
    } cases[] = {
        {"stopped", SIGTERM, "", "the camera ended the stream"},
        {"killed", SIGKILL, "", "the camera "},
        {"frozen", SIGSTOP, "", "the camera sent nothing for 10 s"},
        {"stopped, not back", SIGTERM, "--reconnect 0.2,2",
         "the camera ended the stream, and 2 attempt(s) to connect again failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Background camera, pack;
        const std::string url = StartCamera(camera);
        ASSERT_FALSE(url.empty()) << Text("camera.err");
        std::filesystem::remove(dir_ / "gone.kst");
        ASSERT_TRUE(StartPack(pack, url, "gone.kst", c.options));
        ASSERT_TRUE(WaitForSize(dir_ / "gone.kst", 20000, 20)) << Text("pack.err");
        camera.Signal(c.signal);
        EXPECT_EQ(pack.Wait(30), 3) << Text("pack.err");
        const std::string err = Text("pack.err");
        EXPECT_NE(err.find("the recording ended early: " + std::string(c.reason)), std::string::npos) << err;
        EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
        camera.Signal(SIGCONT);
        const Outcome dec = Run(KESTROVA_DECODE, P("gone.kst") + " -y -o " + P("gone.y4m"));
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_GT(Y4mFrames(ReadFile(dir_ / "gone.y4m"), kFrame352).size(), 10u);
    }
}

// --reconnect: a camera that is stopped and comes back on its port, or
// freezes and thaws, is recorded on into the same file, its times
// continuing; the recording says what is missing (status 3), counting the
// time the camera was away. The file decodes without damage.
TEST_F(LiveTest, ACameraThatComesBackIsRecordedOnWithReconnect) {
    const struct {
        const char *name;
        bool frozen;
        int awaySeconds;
        const char *reason;
    } cases[] = {
        {"stopped and restarted", false, 2, "the camera ended the stream; connecting again in 0.5 s"},
        {"frozen and thawed", true, 12, "the camera sent nothing for 10 s; connecting again in 0.5 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Background first, second;
        const std::string url = StartCamera(first);
        ASSERT_FALSE(url.empty()) << Text("camera.err");
        const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
        std::filesystem::remove(dir_ / "again.kst");
        Background pack;
        ASSERT_TRUE(StartPack(pack, url, "again.kst", "--reconnect 0.5,40"));
        ASSERT_TRUE(WaitForSize(dir_ / "again.kst", 20000, 20)) << Text("pack.err");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        first.Signal(c.frozen ? SIGSTOP : SIGTERM);
        if (!c.frozen) {
            EXPECT_EQ(first.Wait(10), 0);
        }
        const size_t before = PacketOffsets(ReadFile(dir_ / "again.kst")).size();
        std::this_thread::sleep_for(std::chrono::seconds(c.awaySeconds));
        if (c.frozen) {
            first.Signal(SIGCONT);
        } else {
            ASSERT_FALSE(StartCamera(second, "--port " + port).empty()) << Text("camera.err");
        }
        // Recorded on: 2 s more of the camera's pictures.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (PacketOffsets(ReadFile(dir_ / "again.kst")).size() < before + 50 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pack.Signal(SIGINT);
        EXPECT_EQ(pack.Wait(10), 3) << Text("pack.err");
        const std::string err = Text("pack.err");
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        const size_t again = err.find("connected again 1 time(s), ");
        ASSERT_NE(again, std::string::npos) << err;
        EXPECT_GE(std::stod(err.substr(again + 27)), c.awaySeconds) << "seconds missing: " << err;

        const Bytes file = ReadFile(dir_ / "again.kst");
        const std::vector<uint32_t> times = Timestamps(file);
        ASSERT_GE(times.size(), before + 50);
        // One time line: each packet after the one before, by about a frame
        // step, also across the reconnection.
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
            EXPECT_LE(times[i], times[i - 1] + 200) << "packet " << i;
        }
        const Outcome dec =
            Run(KESTROVA_DECODE, P("again.kst") + " -y -o " + P("again.y4m") + " --wav " + P("again.wav"));
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_GE(Y4mFrames(ReadFile(dir_ / "again.y4m"), kFrame352).size(), before + 40);
    }
}

// A camera that goes away while it sends an access unit's parameter sets,
// before its slices: libavformat hands out the unit cut short when the
// connection ends. It gives no picture, so it is left out of the recording,
// which decodes with every picture it has (a raw stream over tcp:// here, as
// a camera that cannot be stopped at that instant).
TEST_F(ToolsTest, AnAccessUnitCutShortBeforeItsSlicesIsLeftOut) {
    for (const VideoStream *s : {&kCavlcStream, &kH265SmallStream}) {
        SCOPED_TRACE(s->name);
        const auto video = MakeVideo(*s, dir_.Path());
        ASSERT_FALSE(video.empty());
        Bytes es = ReadFile(video);
        const bool h265 = s == &kH265SmallStream;
        const size_t units =
            h265 ? SplitH265AccessUnits(es).size() : streamfile::SplitAccessUnits(es.data(), es.size()).size();
        // The stream, then its first access unit again up to its first slice.
        size_t slice = 0;
        for (size_t i = 0; i + 3 < es.size() && slice == 0; ++i)
            if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
                const int type = h265 ? (es[i + 3] >> 1) & 0x3f : es[i + 3] & 0x1f;
                if (h265 ? type < 32 : type >= 1 && type <= 5) slice = i;
            }
        ASSERT_GT(slice, 0u);
        es.insert(es.end(), es.begin(), es.begin() + ptrdiff_t(slice));
        WriteFile(dir_ / "cut.es", es);

        Background camera, pack;
        const auto port = dir_ / "port.out";
        std::filesystem::remove(port);
        ASSERT_TRUE(camera.Start(std::string(kPython) +
                                     " -c 'import socket, sys; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                                     "s.listen(1); print(s.getsockname()[1], flush=True); c, _ = s.accept(); "
                                     "c.sendall(open(sys.argv[1], \"rb\").read()); c.close()' " +
                                     P("cut.es"),
                                 port, dir_ / "camera.err"));
        ASSERT_TRUE(WaitForSize(port, 2, 20));
        int number = 0;
        std::ifstream(port) >> number;
        ASSERT_GT(number, 0);
        const Outcome o = Run(KESTROVA_PACK, "tcp://127.0.0.1:" + std::to_string(number) + " -y -o " + P("cut.kst"));
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_NE(o.err.find("the recording ended early: the camera ended the stream"), std::string::npos) << o.err;
        EXPECT_EQ(PacketOffsets(ReadFile(dir_ / "cut.kst")).size(), units);
        const Outcome dec = Run(KESTROVA_DECODE, P("cut.kst") + " -y -o " + P("cut.y4m"));
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.err.find("lost"), std::string::npos) << dec.err;
    }
}

// --reconnect takes SECONDS[,TIMES] and goes with a live camera alone;
// what it refuses is status 1, before anything is opened.
TEST_F(ToolsTest, ReconnectIsForALiveCamera) {
    const struct {
        std::string args;
        const char *message;
    } cases[] = {
        {P("rec.mp4") + " --reconnect 1", "--reconnect is for a live camera"},
        {"--video " + P("v.264") + " --reconnect 1", "--reconnect are for a recording"},
        {"rtsp://127.0.0.1:9/cam --reconnect soon", "wants SECONDS[,TIMES]"},
        {"rtsp://127.0.0.1:9/cam --reconnect -1", "wants SECONDS[,TIMES]"},
        {"rtsp://127.0.0.1:9/cam --reconnect 1,x", "wants SECONDS[,TIMES]"},
        {"rtsp://127.0.0.1:9/cam --reconnect 7200", "wants SECONDS[,TIMES]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = Run(KESTROVA_PACK, c.args + " -y -o " + P("r.kst"));
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "r.kst"));
    }
}

// An H.265 camera through the README's two recipes. This needs the
// packer and the decoder library to take H.265; until they do, the packer
// refuses the camera (or no picture comes out) and the test is skipped.
TEST_F(LiveTest, AnH265CameraThroughTheReadmeRecipes) {
    if (!HaveGstreamer("\"x265enc\", \"rtph265pay\""))
        GTEST_SKIP() << "GStreamer's x265enc is not installed (Debian: gstreamer1.0-plugins-bad); test.sh installs it";
    Background camera;
    const std::string url = StartCamera(camera, "--h265");
    ASSERT_FALSE(url.empty()) << Text("camera.err");
    const Outcome probe = Run(KESTROVA_PACK, url + " --rtsp-transport tcp --duration 1 -y -o " + P("probe.kst"));
    if (probe.status == 2 && probe.err.find("H.264") != std::string::npos)
        GTEST_SKIP() << kNeedsH265 << ": " << probe.err;
    ASSERT_EQ(probe.status, 0) << probe.err;
    const Outcome probeDecode = Run(KESTROVA_DECODE, P("probe.kst") + " -q -y -o " + P("probe.y4m"));
    if (probeDecode.status == 2 && probeDecode.err.find("gave no picture") != std::string::npos)
        GTEST_SKIP() << kNeedsH265 << ": " << probeDecode.err;

    // Through a stream file, followed as it grows.
    std::filesystem::remove(dir_ / "live.kst");
    Background pack, follower;
    ASSERT_TRUE(follower.Start(std::string(KESTROVA_DECODE) + " --follow " + P("live.kst") + " -q -y -o -",
                               dir_ / "follow.y4m", dir_ / "follow.err"));
    ASSERT_TRUE(StartPack(pack, url, "live.kst"));
    ASSERT_TRUE(WaitForSize(dir_ / "live.kst", 20000, 20)) << Text("pack.err");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pack.Signal(SIGINT);
    EXPECT_EQ(pack.Wait(10), 0) << Text("pack.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    follower.Signal(SIGINT);
    EXPECT_EQ(follower.Wait(10), 0) << Text("follow.err");
    const size_t packets = PacketOffsets(ReadFile(dir_ / "live.kst")).size();
    EXPECT_GE(Y4mFrames(ReadFile(dir_ / "follow.y4m"), kFrame352).size() + 2, packets);

    // Straight through a pipe.
    const Outcome piped =
        Run(KESTROVA_PACK, url + " --duration 2 -q -o - | " + std::string(KESTROVA_DECODE) + " - -q -o -");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_GE(Y4mFrames(Bytes(piped.out.begin(), piped.out.end()), kFrame352).size(), 40u);
}

// How old each picture is when it comes out of a recipe: the camera writes
// the wall-clock time into each picture (rtsp_camera.py --clock), and the
// test reads the recipe's standard output as it comes. The median and the
// largest age go into the test's output and docs/tools.md; nothing here is
// a timed assertion.
class LatencyTest : public LiveTest {
protected:
    // The ages in milliseconds of the pictures that `command` (whose last
    // program writes Y4M to standard output) gives within `seconds`.
    std::vector<int64_t> Ages(const std::string &command, double seconds) {
        std::vector<int64_t> ages;
        std::FILE *out = popen(("exec " + command + " 2>" + P("latency.err")).c_str(), "r");
        if (!out) return ages;
        char line[256];
        if (!std::fgets(line, sizeof line, out)) {
            pclose(out);
            return ages;
        }
        Bytes frame(kFrame352);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until && std::fgets(line, sizeof line, out) &&
               std::fread(frame.data(), 1, frame.size(), out) == frame.size()) {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            int64_t made = 0;
            for (size_t bit = 0; bit < 44; ++bit)
                made = made * 2 + (frame[(8 + 16 * (bit / 22)) * 352 + 8 + 16 * (bit % 22)] > 128);
            ages.push_back(now - made);
        }
        pclose(out);
        return ages;
    }

    static std::string Figures(std::vector<int64_t> ages) {
        std::sort(ages.begin(), ages.end());
        return "median " + std::to_string(ages[ages.size() / 2]) + " ms, largest " + std::to_string(ages.back()) +
               " ms over " + std::to_string(ages.size()) + " pictures";
    }
};

TEST_F(LatencyTest, ThePipeRecipeIsAsQuickAsTheFollowRecipe) {
    Background camera;
    const std::string url = StartCamera(camera, "--clock");
    ASSERT_FALSE(url.empty()) << Text("camera.err");
    const std::string decode = std::string(KESTROVA_DECODE);

    const std::vector<int64_t> piped =
        Ages(std::string(KESTROVA_PACK) + " " + url + " --rtsp-transport tcp -q -o - | " + decode + " - -q -o -", 6);
    ASSERT_GE(piped.size(), 75u) << Text("latency.err");

    std::filesystem::remove(dir_ / "live.kst");
    Background pack;
    ASSERT_TRUE(StartPack(pack, url, "live.kst", "-q"));
    const std::vector<int64_t> followed = Ages(decode + " --follow " + P("live.kst") + " -q -o -", 6);
    pack.Signal(SIGINT);
    EXPECT_EQ(pack.Wait(10), 0) << Text("pack.err");
    ASSERT_GE(followed.size(), 75u) << Text("latency.err");

    // The first pictures wait for the camera's first random-access point;
    // the ages that count are those once the stream runs.
    const std::vector<int64_t> pipedRunning(piped.begin() + 50, piped.end()),
        followedRunning(followed.begin() + 50, followed.end());
    for (const int64_t age : pipedRunning) EXPECT_GT(age, -1000) << "a clock that was misread";
    RecordProperty("pipe", Figures(pipedRunning));
    RecordProperty("follow", Figures(followedRunning));
    std::printf("camera to picture: pipe recipe %s; --follow recipe %s\n", Figures(pipedRunning).c_str(),
                Figures(followedRunning).c_str());
}

}  // namespace
}  // namespace kestrova::test
