/*
 * Runs programs through the shell and takes the files they write apart for checks. RunTool blocks
 * until its program ends, while Background forks and keeps one child in pid_, which is positive
 * only while that child is still to be reaped. The frame and packet scanners stop at the first
 * header that does not fit instead of reporting an error. MakeRecording and PackRecording produce
 * the input for tests of the tools.
 */
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrova::test {

// program and args go to the shell as they are, so callers quote their paths. Each run in the same
// dir overwrites the output of the one before.
Outcome RunTool(const std::string &program, const std::string &args, const std::filesystem::path &dir) {
    const auto out = dir / "stdout", err = dir / "stderr", log = dir / "module.log";
    const std::string command = "BRANTEL_LOG_FILE='" + log.string() + "' " + program + " " + args + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int r = std::system(command.c_str());
    const Bytes o = ReadFile(out), e = ReadFile(err);
    return {WIFEXITED(r) ? WEXITSTATUS(r) : -1, std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
}

Background::~Background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // SIGKILL only ends the child; without this wait it would remain as a zombie.
        waitpid(pid_, nullptr, 0);
    }
}

// True means only that the fork worked: a command the shell cannot find shows up as status 127 in
// Wait. pid_ holds a single child, so Wait must come before another Start.
bool Background::Start(const std::string &command, const std::filesystem::path &out, const std::filesystem::path &err) {
    const std::string line = "exec " + command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    pid_ = fork();
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the test program's
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    return pid_ > 0;
}

void Background::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

int Background::Wait(double seconds) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 20 ms until
    // it ends or the time is up.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is reaped and its number may be reused, so pid_ is reset to keep Signal and the
    // destructor from hitting another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForSize(const std::filesystem::path &file, uintmax_t bytes, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::error_code e;
    while (!std::filesystem::exists(file, e) || std::filesystem::file_size(file, e) < bytes) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<Bytes> Y4mFrames(const Bytes &y4m, size_t frameBytes) {
    std::vector<Bytes> frames;
    size_t pos = 0;
    auto line = [&]() {
        const auto nl = std::find(y4m.begin() + static_cast<ptrdiff_t>(pos), y4m.end(), '\n');
        std::string s(y4m.begin() + static_cast<ptrdiff_t>(pos), nl);
        // Steps past the newline. With no newline left, pos ends up beyond the data, and the
        // bounds check in the loop below then stops the scan.
        pos = static_cast<size_t>(nl - y4m.begin()) + 1;
        return s;
    };
    if (line().rfind("YUV4MPEG2 ", 0) != 0) return frames;
    // The checks run in this order because line() moves pos to the frame's first byte, from which
    // the room left is measured. A last frame that is cut short is dropped.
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

std::vector<size_t> PacketOffsets(const Bytes &file) {
    std::vector<size_t> offsets;
    // The first packet starts at 32, and the length at offset 4 counts from the packet's own
    // start: lengths 100 and 60 give offsets 32 and 132. Refusing lengths under 32 also keeps a
    // zero from looping forever.
    for (size_t at = 32; at + 32 <= file.size() && Le32(file, at + 4) >= 32; at += Le32(file, at + 4))
        offsets.push_back(at);
    return offsets;
}

Bytes FfmpegPictures(const std::filesystem::path &file, const std::filesystem::path &work) {
    const auto out = work / (file.filename().string() + ".pictures.yuv");
    if (!Shell("ffmpeg -nostdin -y -loglevel error -i '" + file.string() +
               "' -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p '" + out.string() + "'"))
        return {};
    return ReadFile(out);
}

std::filesystem::path ToolsTest::MakeRecording(const std::string &name, int seconds) {
    const auto path = dir_ / name;
    const std::string t = std::to_string(seconds);
    // Two seconds at 25 fps make 50 pictures, with a keyframe at least every 25.
    if (!Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=" + t +
               " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + t + " -t " + t +
               " -c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k '" + path.string() + "'"))
        return {};
    return path;
}

::testing::AssertionResult ToolsTest::PackRecording(int seconds) {
    if (MakeRecording("rec.mp4", seconds).empty()) return ::testing::AssertionFailure() << "ffmpeg made no rec.mp4";
    const Outcome packed = Run(KESTROVA_PACK, P("rec.mp4") + " -q -o " + P("s.kst"));
    if (packed.status != 0)
        return ::testing::AssertionFailure() << "kestrova-pack ended with " << packed.status << ": " << packed.err;
    return ::testing::AssertionSuccess();
}

}  // namespace kestrova::test
