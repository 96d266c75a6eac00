// Running the tools as programs in the tests: exit status and output, a
// scratch directory, and stream files taken apart.
#ifndef KESTROVA_TESTS_TOOL_RUN_H
#define KESTROVA_TESTS_TOOL_RUN_H

#include "media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs `program args` through the shell; the module's log lines go to a
// file of their own, so that err holds only what the tool says.
Outcome RunTool(const std::string &program, const std::string &args, const std::filesystem::path &dir);

// A program that runs beside the test (through the shell's exec, so that a
// signal reaches the program itself), its output and errors to files.
class Background {
public:
    Background() = default;
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background();  // a program still running is killed
    bool Start(const std::string &command, const std::filesystem::path &out, const std::filesystem::path &err);
    void Signal(int signal);
    // Its exit status once it ends; -1 when it ends by a signal or is killed
    // for taking longer than `seconds`.
    int Wait(double seconds);

private:
    int pid_ = -1;
};

// Waits up to `seconds` for a file to reach `bytes` bytes.
bool WaitForSize(const std::filesystem::path &file, uintmax_t bytes, double seconds);

// The lines of a text, without empty ones.
std::vector<std::string> Lines(const std::string &text);

// The frames of a YUV4MPEG2 file of one size.
std::vector<Bytes> Y4mFrames(const Bytes &y4m, size_t frameBytes);

// The file offsets of the packets of a well-formed stream file.
std::vector<size_t> PacketOffsets(const Bytes &file);

uint32_t Le32(const Bytes &b, size_t at);

// Every picture of the first video stream of a file as ffmpeg decodes it,
// none dropped or repeated: packed yuv420p frames.
Bytes FfmpegPictures(const std::filesystem::path &file, const std::filesystem::path &work);

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    }
    Outcome Run(const std::string &program, const std::string &args) { return RunTool(program, args, dir_.Path()); }
    // A quoted path in the scratch directory.
    std::string P(const std::string &name) const { return "'" + (dir_ / name).string() + "'"; }
    // A recording made by ffmpeg: 176x144 H.264 (x264, B-frames) at 25 fps
    // and AAC audio, `seconds` long, in the container that `name` ends in.
    std::filesystem::path MakeRecording(const std::string &name, int seconds = 2);
    // MakeRecording's rec.mp4 of `seconds`, packed quietly into s.kst.
    ::testing::AssertionResult PackRecording(int seconds = 2);
    TempDir dir_;
};

}  // namespace kestrova::test

#endif
