// kestrova-deint run as a program: the frames it writes and the inputs it refuses.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

// Files carry the running test's name, so tests don't share them, while two calls with one name
// inside a test give the same path. It needs a running test: current_test_info() is null outside
// one.
std::string TempPath(const std::string &name) {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "kestrova_deint_" + info->name() + "_" + name;
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// command reads them.
void WriteFile(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that can't be opened reads as "", so an output that was never created has size 0.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Where two byte strings first differ, or "" when they are equal (keeps failures short).
std::string FirstDifference(const std::string &a, const std::string &b) {
    if (a == b) return "";
    // The bound is the shorter length, so a string that is a prefix of the other differs at its
    // own end: "abc" and "abcd" give sizes 3 and 4, byte 3.
    const auto m = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(m.first - a.begin());
}

// Exit status of the tool on `input`, its output file in *output.
int RunTool(const std::string &args, const std::string &input, std::string *output) {
    const std::string in = TempPath("in.y4m"), out = TempPath("out.y4m"), err = TempPath("err.txt");
    WriteFile(in, input);
    // The path is the same for each run of a test; without this, a run that writes nothing would
    // hand back the frames of the run before.
    std::remove(out.c_str());
    // The shell splits args into words, so one string can carry several options. The error text
    // stays in err.txt until the next run.
    const std::string command = std::string(KESTROVA_DEINT_TOOL) + " " + args + " " + in + " " + out + " 2>" + err;
    const int status = std::system(command.c_str());
    *output = ReadFile(out);
    // std::system returns a wait status, from which the exit code must be extracted.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Stream {
    int32_t width, height;
    std::string header;
    std::vector<std::string> frames;  // planes of each frame
    // The header brings its own newline; each frame adds the 6 bytes of "FRAME\n" before its
    // planes.
    std::string Bytes() const {
        std::string s = header;
        for (const auto &f : frames) s += "FRAME\n" + f;
        return s;
    }
};

Stream RandomStream(int32_t width, int32_t height, int frames, const std::string &tags = " F25:1 It A1:1 C420jpeg") {
    Stream s{width, height, "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + tags + "\n", {}};
    // Seeded by the size alone, so a failure repeats with the same bytes.
    std::mt19937 rng(uint32_t(width * 31 + height));
    // Chroma is rounded up both ways: 131x12 has 1572 luma bytes and two planes of 66 * 6 = 396,
    // 2364 in all.
    const size_t bytes = size_t(width) * height + 2 * size_t((width + 1) / 2) * ((height + 1) / 2);
    for (int k = 0; k < frames; ++k) {
        std::string f(bytes, '\0');
        for (auto &c : f) c = char(rng() & 0xFF);
        s.frames.push_back(f);
    }
    return s;
}

// The frames the library makes of the stream's fields, split into packed planes here.
std::vector<std::string> LibraryFrames(const Stream &s, const DeintRegion *region) {
    // For the even heights used here, fh is both the rows of a luma field and the chroma rows of a
    // whole frame.
    const int32_t w = s.width, cw = (w + 1) / 2, fh = s.height / 2;
    const Geometry g{w, fh, w, cw, w, cw};
    // One state serves the whole stream, since a frame's result can depend on the fields before
    // it.
    StatePtr state = MakeState(g, RunnableKernels().back());
    if (region != nullptr) {
        EXPECT_EQ(DeintSetRegions(state.get(), region, 1), DEINT_OK);
    }
    std::vector<std::string> frames;
    for (const std::string &bytes : s.frames) {
        const auto *y = reinterpret_cast<const uint8_t *>(bytes.data());
        const uint8_t *u = y + size_t(w) * s.height, *v = u + size_t(cw) * fh;
        Field fields[2] = {Field(g), Field(g)};
        // p = 0 takes rows 0, 2, 4 and so on, p = 1 the rows between; ProcessFrame then hands them
        // over as parity 1 and 2.
        for (int p = 0; p < 2; ++p) {
            for (int32_t r = 0; r < fh; ++r) std::copy_n(y + size_t(2 * r + p) * w, w, &fields[p].at(r, 0));
            // With fh = 7 each field gets 3 chroma rows, which covers rows 0 to 5 of the frame and
            // leaves row 6 out of both.
            for (int32_t r = 0; r < fh / 2; ++r) {
                std::copy_n(u + size_t(2 * r + p) * cw, cw, fields[p].u.data() + size_t(r) * cw);
                std::copy_n(v + size_t(2 * r + p) * cw, cw, fields[p].v.data() + size_t(r) * cw);
            }
        }
        Frame out(g);
        std::copy_n(y, out.y.size(), out.y.data());  // what the tool leaves of the input
        std::copy_n(u, out.u.size(), out.u.data());
        std::copy_n(v, out.v.size(), out.v.data());
        ProcessFrame(state.get(), out, fields[0], fields[1]);
        std::string f(out.y.begin(), out.y.end());
        f.append(out.u.begin(), out.u.end());
        f.append(out.v.begin(), out.v.end());
        frames.push_back(f);
    }
    return frames;
}

TEST(KestrovaDeintTool, WritesTheFrameOfEachParityTwoCall) {
    // Field height 7 leaves the last chroma row to the input, an odd width its last chroma column.
    for (const auto &[w, h] : {std::pair{136, 14}, std::pair{131, 12}}) {
        const Stream s = RandomStream(w, h, 4);
        std::string out;
        ASSERT_EQ(RunTool("", s.Bytes(), &out), 0);
        // The input's It becomes Ip in its place; the other tags pass through in their order.
        const std::string header =
            "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n";
        Stream expected{s.width, s.height, header, LibraryFrames(s, nullptr)};
        EXPECT_EQ(FirstDifference(out, expected.Bytes()), "") << w << "x" << h;
    }
}

// The input header has no interlacing tag to replace, so Ip is expected at its end. The region's
// four numbers go to the tool and to the library in the same order.
TEST(KestrovaDeintTool, AddsTheProgressiveTagAndPassesRegions) {
    const Stream s = RandomStream(128, 8, 2, "");
    const DeintRegion region{5, 0, 100, 8};
    std::string out;
    ASSERT_EQ(RunTool("--region 5,0,100,8", s.Bytes(), &out), 0);
    Stream expected{s.width, s.height, "YUV4MPEG2 W128 H8 Ip\n", LibraryFrames(s, &region)};
    EXPECT_EQ(FirstDifference(out, expected.Bytes()), "");
}

TEST(KestrovaDeintTool, EveryKernelWritesTheSameStream) {
    const Stream s = RandomStream(256, 20, 6);
    std::string reference;
    // The scalar output is held in memory because the runs below overwrite the file.
    ASSERT_EQ(RunTool("--kernel scalar", s.Bytes(), &reference), 0);
    for (DeintKernel k : RunnableKernels()) {
        std::string out;
        ASSERT_EQ(RunTool(std::string("--kernel ") + DeintKernelName(k), s.Bytes(), &out), 0);
        EXPECT_EQ(FirstDifference(out, reference), "") << DeintKernelName(k);
    }
}

// --help names the kernels of this build and no other; a kernel left out of the build is refused as such,
// not as one this processor cannot run.
TEST(KestrovaDeintTool, KnowsTheKernelsOfThisBuild) {
    const Stream s = RandomStream(128, 8, 1);
    const std::string helpPath = TempPath("help.txt");
    // Run directly, since RunTool adds file names and captures only the error text.
    ASSERT_EQ(std::system((std::string(KESTROVA_DEINT_TOOL) + " --help >" + helpPath).c_str()), 0);
    const std::string help = ReadFile(helpPath);
    std::string out;
    std::string built;
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        const auto kernel = static_cast<DeintKernel>(k);
        if (!DeintKernelBuilt(kernel)) {
            EXPECT_NE(RunTool(std::string("--kernel ") + DeintKernelName(kernel), s.Bytes(), &out), 0);
            // Reads the error text of the RunTool call just above; another run in between would
            // replace it.
            EXPECT_NE(ReadFile(TempPath("err.txt")).find("is not built in this build"), std::string::npos)
                << DeintKernelName(kernel);
            continue;
        }
        built += std::string(built.empty() ? "" : ", ") + DeintKernelName(kernel);
    }
    // The newline closes the list, so a further kernel named after the last built one fails the
    // search.
    EXPECT_NE(help.find("this build has " + built + "\n"), std::string::npos) << help;
}

struct Refusal {
    const char *name;
    std::string args;
    std::string input;
    size_t outputBytes;  // what may be written before the failure
};

TEST(KestrovaDeintTool, RefusesWithoutWritingAPartialFrame) {
    const Stream good = RandomStream(128, 8, 2);
    const std::string goodHeader = "YUV4MPEG2 W128 H8 F25:1 Ip A1:1 C420jpeg\n";
    // "FRAME\n" is 6 bytes and a 128x8 frame 1024 + 2 * 256 = 1536, so 1542.
    const size_t frame = 6 + good.frames[0].size();
    // The truncated stream lacks one byte of its second frame: the 41-byte header and the first
    // frame may be written, 1583 bytes, and nothing of the second. The other cases must fail
    // before the header.
    const Refusal cases[] = {
        {"narrow", "", RandomStream(120, 8, 1).Bytes(), 0},
        {"too few rows", "", RandomStream(128, 6, 1).Bytes(), 0},
        {"odd height", "", RandomStream(128, 13, 1).Bytes(), 0},
        {"4:4:4", "", "YUV4MPEG2 W128 H8 C444\nFRAME\n", 0},
        {"10-bit", "", "YUV4MPEG2 W128 H8 C420p10\nFRAME\n", 0},
        {"not y4m", "", "RIFF....", 0},
        {"truncated frame", "", good.Bytes().substr(0, good.Bytes().size() - 1), goodHeader.size() + frame},
        {"region outside", "--region 0,0,129,8", good.Bytes(), 0},
        {"bad region text", "--region 0,0,8", good.Bytes(), 0},
        {"five regions", "--region 0,0,8,2 --region 0,0,8,2 --region 0,0,8,2 --region 0,0,8,2 --region 0,0,8,2",
         good.Bytes(), 0},
        {"unknown kernel", "--kernel altivec", good.Bytes(), 0},
    };
    for (const Refusal &c : cases) {
        // Non-fatal checks let the remaining cases run after one fails.
        std::string out;
        EXPECT_NE(RunTool(c.args, c.input, &out), 0) << c.name;
        EXPECT_EQ(out.size(), c.outputBytes) << c.name;
        if (c.outputBytes > 0) {
            EXPECT_EQ(out.substr(0, goodHeader.size()), goodHeader) << c.name;
        }
    }
}

}  // namespace
