// The tools' command lines: one-line messages that name the problem, the
// shared exit statuses, --help and --version, and the progress line that
// only a terminal gets.

#include "tool_run.h"

#include <cctype>
#include <set>

namespace kestrova::test {
namespace {

// Each table entry breaks one thing in an otherwise usable command. Status 1 goes with arguments
// the tool refuses, and status 2 with files it cannot open, read or write. The setup makes a good
// stream file, a raw H.264 stream and a junk file, so that each entry can fail for its own reason
// alone.
TEST_F(ToolsTest, BadCommandLinesAndFilesGiveOneLineAndAStatus) {
    ASSERT_FALSE(MakeRecording("rec.mp4", 1).empty());
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -o " + P("good.kst")).status, 0);
    const auto annexB = MakeVideo(kCavlcStream, dir_.Path());
    ASSERT_FALSE(annexB.empty());
    // A hundred bytes of 0x42 contain neither the zero bytes of an H.264 start code nor the 0xFF
    // that opens an ADTS header, so neither parser finds anything to begin with.
    WriteFile(dir_ / "junk.bin", Bytes(100, 0x42));
    // The output is x.kst and not good.kst, so a packer call in the table cannot overwrite the
    // stream that the later decoder entries read. The leading space in `out` lets it follow any
    // input, or stand alone where the input is left out.
    const std::string rec = P("rec.mp4"), raw = "'" + annexB.string() + "'", out = " -o " + P("x.kst");
    const struct {
        const char *program;
        std::string args;
        int status;
        const char *message;
    } calls[] = {
        {KESTROVA_PACK, rec + out + " --bogus", 1, "--bogus"},
        {KESTROVA_PACK, rec, 1, "--output"},
        {KESTROVA_PACK, out, 1, "INPUT"},
        {KESTROVA_PACK, rec + out + " --audio opus", 1, "unknown codec 'opus'"},
        {KESTROVA_PACK, rec + out + " --audio g711a --audio-rate 16000", 1, "--audio-rate"},
        {KESTROVA_PACK, rec + out + " --audio aac --audio-frame-ms 20", 1, "--audio-frame-ms"},
        {KESTROVA_PACK, rec + out + " --audio-frame-ms 0", 1, "--audio-frame-ms"},
        {KESTROVA_PACK, rec + out + " --size 12", 1, "--size"},
        {KESTROVA_PACK, rec + out + " --user-values 1", 1, "--user-values"},
        {KESTROVA_PACK, rec + out + " --user-data 1:70000:2:x", 1, "16-bit"},
        {KESTROVA_PACK, rec + out + " --user-data 99:1:2:x", 1, "access unit 99"},
        {KESTROVA_PACK, rec + out + " --acoder 2", 1, "--acoder"},
        {KESTROVA_PACK, "--video " + raw + out + " --audio " + P("junk.bin"), 1, "--acoder"},
        {KESTROVA_PACK, "--video " + P("junk.bin") + out, 2, "no H.264 access units"},
        {KESTROVA_PACK, "--video " + raw + out + " --audio " + P("junk.bin") + " --acoder 5", 2, "ADTS"},
        {KESTROVA_PACK, "--video " + raw + out + " --user-data 99:1:2:x", 1, "access unit 99"},
        {KESTROVA_PACK, P("missing.mp4") + out, 2, "missing.mp4"},
        {KESTROVA_PACK, P("junk.bin") + out, 2, "junk.bin"},
        {KESTROVA_DECODE, "", 1, "STREAM"},
        {KESTROVA_DECODE, P("good.kst") + " --size 0x10", 1, "--size"},
        {KESTROVA_DECODE, P("good.kst") + " --snapshot x.jpg", 1, "--snapshot"},
        {KESTROVA_DECODE, P("missing.kst"), 2, "No such file"},
        {KESTROVA_DECODE, P("junk.bin"), 2, "not a Kestrova stream file"},
        {KESTROVA_DECODE, P("good.kst") + " -o /nonexistent/dir/x.y4m", 2, "/nonexistent/dir/x.y4m"},
        {KESTROVA_DEINT, "--kernel altivec " + P("a") + " " + P("b"), 1, "unknown kernel 'altivec'"},
        {KESTROVA_DEINT, P("missing.y4m") + " " + P("b"), 2, "missing.y4m"},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.args);
        // With -q the summary stays off standard error, which leaves the error message as the one
        // line counted below; kestrova-deint is called without it. The std::string makes this a
        // comparison of text, where two char pointers would compare addresses.
        const Outcome o = Run(c.program, c.args + (c.program == std::string(KESTROVA_DEINT) ? "" : " -q"));
        EXPECT_EQ(o.status, c.status) << o.err;
        // Exactly one line rules out a silent failure as well as a message followed by the whole
        // usage text.
        EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

TEST_F(ToolsTest, HelpAndVersion) {
    for (const char *program : {KESTROVA_PACK, KESTROVA_DECODE, KESTROVA_DEINT}) {
        SCOPED_TRACE(program);
        const Outcome help = Run(program, "--help");
        EXPECT_EQ(help.status, 0);
        // The text must be on standard output, so an error that prints its usage on standard error
        // does not pass for help.
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
        const Outcome version = Run(program, "--version");
        EXPECT_EQ(version.status, 0);
        EXPECT_NE(version.out.find(KESTROVA_VERSION), std::string::npos) << version.out;
    }
}

// Every option of --help is in the tool's manual page, and every option
// that the manual page describes is in --help.
TEST_F(ToolsTest, ManualPagesMatchTheHelp) {
    // Collects the long options from the lines that begin with `line`. For example, "  -o,
    // --output FILE" gives "--output", and the short form is ignored. The set drops repeats and
    // order, so the two texts may list options differently.
    auto options = [](const std::string &text, const std::string &line) {
        std::set<std::string> found;
        for (const std::string &l : Lines(text)) {
            if (l.rfind(line, 0) != 0) continue;
            // The search resumes just after the two dashes, so one line can give several options.
            // The single dash inside a name such as --audio-rate does not match again.
            for (size_t at = l.find("--"); at != std::string::npos; at = l.find("--", at + 2)) {
                // The name runs to the first character that is neither alphanumeric nor a dash.
                // The cast to uint8_t is needed because isalnum is undefined for negative char
                // values.
                size_t end = at + 2;
                while (end < l.size() && (std::isalnum(uint8_t(l[end])) || l[end] == '-')) ++end;
                // Two dashes with no name after them are not an option.
                if (end > at + 2) found.insert(l.substr(at, end - at));
            }
        }
        return found;
    };
    for (const char *program : {KESTROVA_PACK, KESTROVA_DECODE, KESTROVA_COMPARE, KESTROVA_DEINT}) {
        const std::string name = std::filesystem::path(program).filename().string();
        SCOPED_TRACE(name);
        const Bytes page = ReadFile(std::filesystem::path(KESTROVA_MAN_DIR) / (name + ".1"));
        std::string man(page.begin(), page.end());
        // Manual pages write a literal dash as "\-", which would hide "--" from the search. Each
        // replacement shortens the text by one character, so the loop ends.
        for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.replace(at, 2, "-");
        // The option lines of --help start with spaces and a dash; the manual
        // page's are the tagged paragraphs after .TP (and .TQ).
        std::string tags;
        const std::vector<std::string> lines = Lines(man);
        // The bound i + 1 leaves room for the tag line after the macro and holds for an empty page
        // too. The tag is cut at the first space before a font escape; without one, find returns
        // npos and substr keeps the whole line.
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == ".TP" || lines[i] == ".TQ")
                tags += lines[i + 1].substr(0, lines[i + 1].find(" \\f")) + "\n";
        const std::set<std::string> help = options(Run(program, "--help").out, "  -"), described = options(tags, ".");
        EXPECT_EQ(help, described);
    }
}

// The module's own log lines stay out of the tool's output: nowhere by
// default, in --module-log FILE, on standard error with -v.
TEST_F(ToolsTest, ModuleLogLinesGoWhereTheyAreSent) {
    ASSERT_TRUE(PackRecording(1));
    // An inherited BRANTEL_LOG_FILE could change where the log goes, so it is removed from the
    // environment. The -q silences the tool's own summary, so that what remains on standard error
    // is the module's.
    const std::string decode = "env -u BRANTEL_LOG_FILE " + std::string(KESTROVA_DECODE) + " " + P("s.kst") + " -q";
    const struct {
        std::string args;
        bool onStderr, inFile;
    } cases[] = {{"", false, false}, {" -v", true, false}, {" --module-log " + P("m.log"), false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // A log left by an earlier case would otherwise count for this one.
        std::filesystem::remove(dir_ / "m.log");
        const Outcome o = Run(decode, c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        // Comparing with the flag checks both directions: lines must appear where they are asked
        // for and be absent elsewhere.
        EXPECT_EQ(!o.err.empty(), c.onStderr) << o.err;
        EXPECT_EQ(std::filesystem::exists(dir_ / "m.log") && !ReadFile(dir_ / "m.log").empty(), c.inFile);
    }
}

// In a pseudo-terminal (script(1)) standard error gets the progress line,
// redrawn in place, and then the summary; redirected to a file only the
// summary; with -q neither.
TEST_F(ToolsTest, ProgressLineOnlyOnATerminal) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is needed";
    ASSERT_FALSE(MakeRecording("rec.mp4").empty());
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -o " + P("s.kst")).status, 0);
    const std::string decode = std::string(KESTROVA_DECODE) + " " + P("s.kst");
    // The -e option makes script return the decoder's status instead of its own, and /dev/null
    // takes the typescript. A pseudo-terminal merges both output streams, so the checks read
    // tty.out and not tty.err.
    const Outcome tty = Run("script", "-qefc \"" + decode + "\" /dev/null");
    EXPECT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\r"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("% "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find(" fps "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("packets    50 decoded"), std::string::npos) << tty.out;

    const Outcome file = Run(KESTROVA_DECODE, P("s.kst"));
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err.find("\r"), std::string::npos) << file.err;
    EXPECT_NE(file.err.find("packets    50 decoded"), std::string::npos) << file.err;
    EXPECT_NE(file.err.find("frames per second"), std::string::npos) << file.err;

    // The inner -q belongs to the decoder and the outer one to script, which would otherwise add
    // its own start and end messages.
    const Outcome quiet = Run("script", "-qefc \"" + decode + " -q\" /dev/null");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    // kestrova-pack's line: packets, seconds, megabytes, audio frames.
    const Outcome pack = Run("script", "-qefc \"" + std::string(KESTROVA_PACK) + " " + P("rec.mp4") + " -y -o " +
                                           P("s.kst") + "\" /dev/null");
    EXPECT_EQ(pack.status, 0) << pack.out;
    EXPECT_NE(pack.out.find("\r"), std::string::npos) << pack.out;
    EXPECT_NE(pack.out.find(" MB  "), std::string::npos) << pack.out;
    // The escape sequence erases the rest of the row, so a shorter redraw leaves no remains of a
    // longer line.
    EXPECT_NE(pack.out.find(" audio frames\033[K"), std::string::npos) << pack.out;
}

}  // namespace
}  // namespace kestrova::test
