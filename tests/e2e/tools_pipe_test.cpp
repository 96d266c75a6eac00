// "-" for standard input and output wherever a file is named: recordings
// that cannot be seeked packed from a pipe, stream files decoded from one.

#include "tool_run.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace kestrova::test {
namespace {

constexpr size_t kFrame176 = 176 * 144 * 3 / 2;

// Each container that a pipe can carry, packed from stdin to stdout and
// decoded from stdin to stdout: every picture as ffmpeg decodes it.
TEST_F(ToolsTest, PipesCarryRecordingsAndStreamFiles) {
    const auto recording = MakeRecording("rec.mp4");
    ASSERT_FALSE(recording.empty());
    const std::vector<Bytes> reference = SplitFixed(FfmpegPictures(recording, dir_.Path()), kFrame176);
    ASSERT_EQ(reference.size(), 50u);
    // Run() goes through the shell, so a command line may hold pipes; out
    // is what the last program writes.
    const std::string pack = std::string(KESTROVA_PACK) + " - -q -o -", decode = std::string(KESTROVA_DECODE);
    for (const char *format : {"mpegts", "flv", "matroska", "h264"}) {
        SCOPED_TRACE(format);
        const std::string bsf = std::string(format) == "h264" ? " -an -bsf:v h264_mp4toannexb" : "";
        const Outcome o = Run("ffmpeg", "-nostdin -loglevel error -i " + P("rec.mp4") + " -c copy" + bsf + " -f " +
                                            format + " - | " + pack + " | " + decode + " - -q -o -");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(Y4mFrames(Bytes(o.out.begin(), o.out.end()), kFrame176) == reference);
    }
    // The sound through a pipe as WAV, and raw video from stdin.
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -q -o " + P("s.kst")).status, 0);
    const Outcome wav =
        Run("cat", P("s.kst") + " | " + decode + " - -q --wav - | ffmpeg -nostdin -loglevel error -i - -f s16le -");
    ASSERT_EQ(wav.status, 0) << wav.err;
    EXPECT_NEAR(double(wav.out.size()) / 16000, 2.0, 0.1);
    ASSERT_TRUE(Shell("ffmpeg -nostdin -loglevel error -i " + P("rec.mp4") +
                      " -c:v copy -bsf:v h264_mp4toannexb -f h264 " + P("v.264")));
    const Outcome raw = Run(KESTROVA_PACK, "--video - -o " + P("raw.kst") + " < " + P("v.264"));
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(PacketOffsets(ReadFile(dir_ / "raw.kst")).size(), 50u);
    // The middle picture needs to know where the middle is.
    const Outcome middle = Run("cat", P("s.kst") + " | " + decode + " - -q --snapshot " + P("m.png"));
    EXPECT_EQ(middle.status, 1);
    EXPECT_NE(middle.err.find("give FILE.png:FRAME"), std::string::npos) << middle.err;
}

// --follow waits at the end of a file for more, and says so when the file
// under it is cut, written anew from its start, or replaced by another
// renamed over it, instead of growing: status 3, and what was read before
// is decoded.
TEST_F(ToolsTest, FollowingAFileThatIsReplaced) {
    ASSERT_FALSE(MakeRecording("rec.mp4", 1).empty());
    ASSERT_FALSE(MakeRecording("other.mp4", 2).empty());
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -q -o " + P("s.kst")).status, 0);
    // Another recording, larger than the first, with other packets.
    ASSERT_EQ(Run(KESTROVA_PACK, P("other.mp4") + " -q --audio g711u -o " + P("big.kst")).status, 0);
    const struct {
        const char *name;
        std::function<void(const std::filesystem::path &)> replace;
        const char *message;
    } cases[] = {
        {"cut", [](const std::filesystem::path &f) { std::filesystem::resize_file(f, 0); },
         "became shorter while it was followed"},
        {"overwritten in place",
         [this](const std::filesystem::path &f) {
             // Written over from its start without being cut first (a copy
             // that truncates would be seen as a file that became shorter).
             const Bytes big = ReadFile(dir_ / "big.kst");
             std::fstream over(f, std::ios::binary | std::ios::in | std::ios::out);
             over.write(reinterpret_cast<const char *>(big.data()), std::streamsize(big.size()));
         },
         "was overwritten from its start while it was followed"},
        {"renamed over",
         [this](const std::filesystem::path &f) {
             std::filesystem::copy_file(dir_ / "big.kst", dir_ / "new.kst",
                                        std::filesystem::copy_options::overwrite_existing);
             std::filesystem::rename(dir_ / "new.kst", f);
         },
         "was replaced by another file under its name while it was followed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(dir_ / "s.kst", dir_ / "f.kst", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(dir_ / "f.y4m");
        Background follower;
        ASSERT_TRUE(follower.Start(std::string(KESTROVA_DECODE) + " --follow " + P("f.kst") + " -o " + P("f.y4m"),
                                   dir_ / "out", dir_ / "err"));
        ASSERT_TRUE(WaitForSize(dir_ / "f.y4m", 20 * kFrame176, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // at the end, waiting for more
        c.replace(dir_ / "f.kst");
        EXPECT_EQ(follower.Wait(10), 3);
        const Bytes err = ReadFile(dir_ / "err");
        const std::string text(err.begin(), err.end());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("0 damaged stretch(es) and 0 refused"), std::string::npos) << text;
        EXPECT_EQ(Y4mFrames(ReadFile(dir_ / "f.y4m"), kFrame176).size(), 25u) << "the first file's pictures alone";
    }
}

// --follow on a file that is not there yet waits for it and for its
// header, as tail -F does, and then follows it as it grows.
TEST_F(ToolsTest, FollowingWaitsForTheFileToAppear) {
    ASSERT_TRUE(PackRecording(1));
    const Bytes whole = ReadFile(dir_ / "s.kst");
    Background follower;
    ASSERT_TRUE(follower.Start(std::string(KESTROVA_DECODE) + " --follow " + P("late.kst") + " -o " + P("late.y4m"),
                               dir_ / "out", dir_ / "err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        // Created with half a header first, as a writer that has just begun.
        std::ofstream late(dir_ / "late.kst", std::ios::binary);
        late.write(reinterpret_cast<const char *>(whole.data()), 16);
        late.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        late.write(reinterpret_cast<const char *>(whole.data()) + 16, std::streamsize(whole.size() - 16));
    }
    EXPECT_TRUE(WaitForSize(dir_ / "late.y4m", 20 * kFrame176, 10));  // the last come with the drain
    follower.Signal(SIGINT);
    EXPECT_EQ(follower.Wait(10), 0);
    const Bytes err = ReadFile(dir_ / "err");
    EXPECT_NE(std::string(err.begin(), err.end()).find("waiting for"), std::string::npos)
        << std::string(err.begin(), err.end());
    EXPECT_EQ(Y4mFrames(ReadFile(dir_ / "late.y4m"), kFrame176).size(), 25u);
}

// A pipe is read packet by packet: the pictures of what has come out while
// the writer still holds the pipe open, instead of once a 64 KiB block has
// filled or the pipe has closed.
TEST_F(ToolsTest, APipeIsDecodedAsItsPacketsCome) {
    ASSERT_TRUE(PackRecording(1));
    const Bytes file = ReadFile(dir_ / "s.kst");
    const std::vector<size_t> offsets = PacketOffsets(file);
    ASSERT_GT(offsets.size(), 12u);
    ASSERT_LT(offsets[12], 60000u) << "the first packets must be less than a block";
    Background decode;
    // The first 12 packets, then a writer that holds the pipe open for 8 s.
    ASSERT_TRUE(decode.Start("sh -c 'head -c " + std::to_string(offsets[12]) + " " + P("s.kst") + "; sleep 8' | " +
                                 KESTROVA_DECODE + " - -q -o -",
                             dir_ / "piped.y4m", dir_ / "err"));
    EXPECT_TRUE(WaitForSize(dir_ / "piped.y4m", 6 * kFrame176, 6)) << "no pictures before the pipe closed";
    EXPECT_EQ(decode.Wait(20), 0);
}

// A viewer that is closed ends the run as Ctrl-C does: status 0, and the
// outputs that are files are closed whole.
TEST_F(ToolsTest, AReaderThatGoesAwayEndsTheRunCleanly) {
    ASSERT_TRUE(PackRecording());
    const struct {
        std::string command;
        const char *message;
    } runs[] = {
        {std::string(KESTROVA_DECODE) + " " + P("s.kst") + " -y -o - --wav " + P("w.wav"),
         "as the reader of standard output went away"},
        {std::string(KESTROVA_DECODE) + " " + P("s.kst") + " -y -o - -f matroska --wav " + P("w.wav"),
         "as the reader of standard output went away"},
        {std::string(KESTROVA_PACK) + " " + P("rec.mp4") + " -o -", "which went away"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.command);
        // head takes a little and goes; the status is the tool's, from the subshell.
        ASSERT_TRUE(
            Shell("(" + r.command + " 2>" + P("err") + "; echo $? >" + P("status") + ") | head -c 1000 >/dev/null"));
        const Bytes status = ReadFile(dir_ / "status"), err = ReadFile(dir_ / "err");
        EXPECT_EQ(std::string(status.begin(), status.end()), "0\n") << std::string(err.begin(), err.end());
        EXPECT_NE(std::string(err.begin(), err.end()).find(r.message), std::string::npos)
            << std::string(err.begin(), err.end());
        if (r.command.find("w.wav") != std::string::npos) {
            const Bytes wav = ReadFile(dir_ / "w.wav");
            ASSERT_GE(wav.size(), 44u);
            EXPECT_EQ(Le32(wav, 40), wav.size() - 44) << "the WAV header has its sizes";
        }
    }
}

}  // namespace
}  // namespace kestrova::test
