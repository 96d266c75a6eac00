// Nothing of the user's is lost: an output that names an input or another
// output is refused, an existing file is replaced only with -y (or a yes on
// the terminal), and usage errors found late leave no half-made output and
// keep the others.

#include "tool_run.h"

namespace kestrova::test {
namespace {

class SafetyTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(PackRecording(2));
        std::filesystem::create_hard_link(dir_ / "s.kst", dir_ / "hard.kst");
        WriteFile(dir_ / "old.kst", Bytes(10, 7));
        // A well-formed stream file whose one packet holds no H.264 at all.
        Bytes nothing = ReadFile(dir_ / "s.kst");
        nothing.resize(32 + 32 + 64);
        const uint8_t header[32] = {'K', 'P', 'K', 'T', 32 + 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 64};
        std::copy(std::begin(header), std::end(header), nothing.begin() + 32);
        std::fill(nothing.begin() + 64, nothing.end(), 0x55);
        WriteFile(dir_ / "nopicture.kst", nothing);
    }
};

TEST_F(SafetyTest, OutputsThatWouldDestroySomethingAreRefused) {
    const std::string rec = P("rec.mp4"), s = P("s.kst");
    const struct {
        const char *program;
        std::string args;
        int status;
        const char *message;
        const char *untouched;  // a file that must keep its bytes
    } calls[] = {
        {KESTROVA_PACK, rec + " -o " + rec, 1, "is the input", "rec.mp4"},
        {KESTROVA_PACK, rec + " -y -o " + rec, 1, "is the input", "rec.mp4"},
        {KESTROVA_DECODE, s + " -y -o " + s, 1, "is the input", "s.kst"},
        {KESTROVA_DECODE, s + " -y --wav " + P("hard.kst"), 1, "is the input", "s.kst"},
        {KESTROVA_DECODE, "- -y -o " + s + " < " + s, 1, "is the input -", "s.kst"},
        {KESTROVA_PACK, rec + " -o " + P("old.kst"), 1, "already exists; -y overwrites it", "old.kst"},
        {KESTROVA_PACK, rec + " -n -o " + P("old.kst"), 1, "not with -n", "old.kst"},
        {KESTROVA_DECODE, s + " --user-log " + P("old.kst"), 1, "already exists", "old.kst"},
        {KESTROVA_DECODE, s + " -y -o " + P("a.y4m") + " --wav " + P("a.y4m"), 1, "two outputs", nullptr},
        {KESTROVA_DECODE, s + " -o - --wav -", 1, "standard output", nullptr},
        {KESTROVA_PACK, rec + " -o " + P("x.kst") + " --audio-rate 16000", 1, "--audio-rate: g711a (the default)",
         nullptr},
        {KESTROVA_PACK, rec + " -o " + P("x.kst") + " --audio none --audio-frame-ms 20", 1, "need audio", nullptr},
        {KESTROVA_PACK, rec + " -o " + P("x.kst") + " --user-data 99:1:2:x", 1, "x.kst is not written", nullptr},
        {KESTROVA_PACK, rec + " -o " + P("x.kst") + " --rtsp-transport tcp", 1, "for an rtsp:// input", nullptr},
        {KESTROVA_DECODE, "- -o " + P("x.y4m") + " --follow < " + s, 1, "a pipe needs no --follow", nullptr},
        {KESTROVA_DECODE, P("nopicture.kst") + " -o " + P("x.y4m") + " -y", 2, "the stream gave no picture", nullptr},
        {KESTROVA_DECODE, "--bogus", 1, "--bogus", nullptr},
        {KESTROVA_PACK, "--bogus -o", 1, "--bogus", nullptr},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.args);
        const Bytes before = c.untouched ? ReadFile(dir_ / c.untouched) : Bytes{};
        const Outcome o = Run(c.program, c.args + " -q");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        if (c.untouched) {
            EXPECT_TRUE(ReadFile(dir_ / c.untouched) == before) << c.untouched << " changed";
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ / "x.kst"));
    }
    // -y replaces what exists; so does a yes on the terminal, once asked.
    EXPECT_EQ(Run(KESTROVA_PACK, rec + " -q -y -o " + P("old.kst")).status, 0);
    EXPECT_GT(std::filesystem::file_size(dir_ / "old.kst"), 1000u);
}

TEST_F(SafetyTest, ATerminalIsAskedOnce) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is needed";
    const std::string pack = std::string(KESTROVA_PACK) + " " + P("rec.mp4") + " -q -o " + P("old.kst");
    for (const char *answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        const Outcome o = Run("printf '" + std::string(answer) + "\\n' | script -qefc \"" + pack + "\" /dev/null", "");
        EXPECT_NE(o.out.find("File '" + (dir_ / "old.kst").string() + "' already exists. Overwrite? [y/N]"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.status, answer[0] == 'y' ? 0 : 1) << o.out;
        EXPECT_EQ(std::filesystem::file_size(dir_ / "old.kst") > 1000u, answer[0] == 'y');
    }
}

// A snapshot past the last picture is a warning that names the last one;
// every other output is written, and the status says something is missing.
TEST_F(SafetyTest, ASnapshotPastTheEndKeepsTheOtherOutputs) {
    const Outcome o = Run(KESTROVA_DECODE, P("s.kst") + " -q -o " + P("v.y4m") + " --snapshot " + P("late.png:999") +
                                               " --snapshot " + P("three.png:3") + " --contact-sheet " + P("c.png"));
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(
        o.err.find("warning: " + (dir_ / "late.png").string() + ": the stream has no picture 999; the last is 49"),
        std::string::npos)
        << o.err;
    for (const char *f : {"v.y4m", "three.png", "c.png"}) EXPECT_TRUE(std::filesystem::exists(dir_ / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "late.png"));
}

}  // namespace
}  // namespace kestrova::test
