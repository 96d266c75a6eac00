// Every tool's outputs under the same rules: none written over an input or
// another output, whatever the names (compared as they resolve, before
// anything is made), an existing file replaced only with -y, and "-" for
// every option that names a file, standard output given to one of them.

#include "tool_run.h"

namespace kestrova::test {
namespace {

class OutputsTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(PackRecording(1));
        ASSERT_TRUE(
            Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=0.2 "
                  "-pix_fmt yuv420p " +
                  P("in.y4m")));
        WriteFile(dir_ / "old.y4m", Bytes(10, 7));
        WriteFile(dir_ / "old.png", Bytes(10, 7));
        std::filesystem::create_directory(dir_ / "sub");
    }
};

// One row (at least) for every tool.
TEST_F(OutputsTest, NoToolWritesOverItsInputOrAnotherOutput) {
    const std::string in = P("in.y4m"), s = P("s.kst");
    const struct {
        const char *program;
        std::string args;
        const char *message;
        const char *untouched;  // a file that must keep its bytes
        const char *absent;     // a file that must not be made
    } calls[] = {
        {KESTROVA_DEINT, in + " " + in, "is the input", "in.y4m", nullptr},
        {KESTROVA_DEINT, "-y " + in + " " + P("sub/../in.y4m"), "is the input", "in.y4m", nullptr},
        {KESTROVA_DEINT, in + " " + P("old.y4m"), "already exists; -y overwrites it", "old.y4m", nullptr},
        {KESTROVA_DEINT, "-n " + in + " " + P("old.y4m"), "not with -n", "old.y4m", nullptr},
        {KESTROVA_COMPARE, "-y -o " + in + " A=" + in, "is the input", "in.y4m", nullptr},
        {KESTROVA_COMPARE, "-o " + P("old.png") + " A=" + in, "already exists", "old.png", nullptr},
        {KESTROVA_COMPARE, "-o " + P("x.png") + " A=- B=- < " + in, "standard input (-) is named as two inputs",
         nullptr, "x.png"},
        {KESTROVA_PACK, P("rec.mp4") + " -y -o " + P("sub/../rec.mp4"), "is the input", "rec.mp4", nullptr},
        {KESTROVA_DECODE, s + " -q -o " + P("v.y4m") + " --wav " + P("./v.y4m"), "are one file", nullptr, "v.y4m"},
        {KESTROVA_DECODE, s + " -q --frame-log " + P("x.csv") + " --user-log " + P("sub/../x.csv"), "are one file",
         nullptr, "x.csv"},
        {KESTROVA_DECODE, s + " -q -y -o " + P("sub/../s.kst"), "is the input", "s.kst", nullptr},
        {KESTROVA_DECODE, s + " -q -o " + P("v.y4m") + " --module-log " + P("sub/../v.y4m"), "are one file", nullptr,
         "v.y4m"},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.args);
        const Bytes before = c.untouched ? ReadFile(dir_ / c.untouched) : Bytes{};
        const Outcome o = Run(c.program, c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        if (c.untouched) {
            EXPECT_TRUE(ReadFile(dir_ / c.untouched) == before) << c.untouched << " changed";
        }
        if (c.absent) {
            EXPECT_FALSE(std::filesystem::exists(dir_ / c.absent)) << c.absent;
        }
    }
    // -y replaces what exists.
    EXPECT_EQ(Run(KESTROVA_DEINT, "-y " + in + " " + P("old.y4m")).status, 0);
    EXPECT_GT(std::filesystem::file_size(dir_ / "old.y4m"), 1000u);
    EXPECT_EQ(Run(KESTROVA_COMPARE, "-y -o " + P("old.png") + " A=" + in).status, 0);
    EXPECT_GT(std::filesystem::file_size(dir_ / "old.png"), 100u);
}

// Every option that names a file takes "-"; what arrives on standard output
// (or is read from standard input) is what the file would have held.
TEST_F(OutputsTest, EveryFileOptionTakesADash) {
    const std::string s = P("s.kst"), in = P("in.y4m");
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -q -o " + P("u.kst") + " --user-text hi --user-every 1").status, 0);
    ASSERT_TRUE(Shell("ffmpeg -nostdin -loglevel error -i " + P("rec.mp4") + " -c copy " + P("rec.mkv")));
    const std::string png = "\x89PNG", y4m = "YUV4MPEG2", wav = "RIFF";
    const struct {
        const char *program;
        std::string args;
        std::string begins;  // what standard output begins with
    } calls[] = {
        {KESTROVA_DECODE, s + " -q -o -", y4m},
        {KESTROVA_DECODE, s + " -q -o - -f matroska", "\x1a\x45\xdf\xa3"},
        {KESTROVA_DECODE, s + " -q --wav -", wav},
        {KESTROVA_DECODE, s + " -q --snapshot -:3", png},
        {KESTROVA_DECODE, s + " -q --contact-sheet -", png},
        {KESTROVA_DECODE, P("u.kst") + " -q --user-log -", "frame 0 time 0:00:00.000 values 0 0 text \"hi\""},
        {KESTROVA_DECODE, s + " -q --frame-log -", "index,packet,time_ms"},
        {KESTROVA_DECODE, s + " -q --module-log -", "20"},  // the logging library's lines start with the date
        {KESTROVA_DECODE, "- -q --frame-log - < " + s, "index,packet,time_ms"},
        {KESTROVA_DEINT, "- - < " + in, y4m},
        {KESTROVA_COMPARE, "-o - A=- B=" + in + " < " + in, png},
        {KESTROVA_PACK, "- -q -y -o - < " + P("rec.mkv"), "KESTROVA"},
        {KESTROVA_PACK, P("rec.mp4") + " -q -o -", "KESTROVA"},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.args);
        const Outcome o = Run(c.program, c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.compare(0, c.begins.size(), c.begins), 0) << o.out.substr(0, 40);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));
    }
    // Two outputs cannot share standard output: refused before anything is made.
    for (const std::string &args : {s + " -o - --wav -", s + " --frame-log - --user-log -", s + " --snapshot -:1 -o -",
                                    s + " --contact-sheet - --module-log -"}) {
        SCOPED_TRACE(args);
        const Outcome o = Run(KESTROVA_DECODE, args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("two outputs ask for standard output"), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
}

}  // namespace
}  // namespace kestrova::test
