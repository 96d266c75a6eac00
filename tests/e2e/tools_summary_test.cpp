// What kestrova-decode says about a run: text from the stream escaped
// wherever it is printed, the codec, the pictures that access units did
// not give, the sound that went into a container, pictures larger than the
// decoder was opened for, timestamps squeezed into a container, and an
// output whose name gives no format.

#include "tool_run.h"

namespace kestrova::test {
namespace {

// Each test gets a freshly packed recording, its bytes and its packet offsets. Tests change copies
// of file_ and write them under other names, so s.kst stays a good file to compare against.
class SummaryTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        // A skip in the base's SetUp returns only from that function, so it has to be asked for
        // again here before anything is packed.
        if (IsSkipped()) return;
        ASSERT_TRUE(PackRecording(2));
        file_ = ReadFile(dir_ / "s.kst");
        at_ = PacketOffsets(file_);
        // The tests index packets up to 49 and expect counts of 50, so any other length must stop
        // here.
        ASSERT_EQ(at_.size(), 50u);
    }
    // The slices of packet k made NAL units that no decoder reads (type 12,
    // filler data): a well-formed packet whose access unit gives no picture.
    void Unslice(Bytes &b, size_t k) const {
        const size_t video = at_[k] + 32, end = video + Le32(b, at_[k] + 20);
        // Only the NAL type in the low five bits changes and the top three stay: 0x65 becomes
        // 0x6c. No byte is added or removed, so the packet's length fields and at_ stay right. The
        // bound keeps the search inside the video, away from any sound behind it.
        for (size_t i = video; i + 3 < end; ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && ((b[i + 3] & 0x1f) == 1 || (b[i + 3] & 0x1f) == 5))
                b[i + 3] = uint8_t((b[i + 3] & 0xe0) | 12);
    }
    Bytes file_;
    // Offsets into file_, good for a copy too as long as no edit changes a packet's length.
    std::vector<size_t> at_;
};

TEST_F(SummaryTest, TheUserTextIsEscapedWhereverItIsPrinted) {
    // A newline, a "set title" and a "clear screen" sequence, quotes.
    ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -q -y -o " + P("u.kst") +
                                     " --user-every 1 --user-text \"$(printf 'a\\nb\\033]0;pwn\\007\\033[2J \"q\"')\"")
                  .status,
              0);
    // Run without -q, as the summary on standard error is checked as well as the log.
    const Outcome o = Run(KESTROVA_DECODE, P("u.kst") + " --user-log " + P("u.txt"));
    ASSERT_EQ(o.status, 0) << o.err;
    // Here \\x0A is four printed characters, a backslash and x0A, not a newline.
    const std::string escaped = "a\\x0Ab\\x1B]0;pwn\\x07\\x1B[2J \\\"q\\\"";
    EXPECT_NE(o.err.find("latest 0, 0, \"" + escaped + "\""), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    const Bytes log = ReadFile(dir_ / "u.txt");
    const std::string text(log.begin(), log.end());
    // The whole log is compared, so a raw newline that split the entry would fail.
    EXPECT_EQ(text, "frame 0 time 0:00:00.000 values 0 0 text \"" + escaped + "\"\n");
}

TEST_F(SummaryTest, AccessUnitsThatGaveNoPictureAreCountedAsMissing) {
    const Outcome whole = Run(KESTROVA_DECODE, P("s.kst"));
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_NE(whole.err.find("version 2 stream file, H.264, 176x144"), std::string::npos) << whole.err;
    EXPECT_EQ(whole.err.find("lost"), std::string::npos) << whole.err;
    // The last packet, with nothing after it to show a gap, and one in the middle of the stream.
    for (const size_t k : {size_t{49}, size_t{20}}) {
        SCOPED_TRACE(k);
        Bytes b = file_;
        Unslice(b, k);
        WriteFile(dir_ / "lost.kst", b);
        const Outcome o = Run(KESTROVA_DECODE, P("lost.kst") + " -y -o " + P("lost.y4m"));
        EXPECT_EQ(o.status, 3) << o.err;
        // The emptied packet still counts as an access unit, hence 50 against 49. The count is
        // part of the match because the file's own name contains "lost".
        EXPECT_NE(o.err.find("lost       1 picture(s): 50 access unit(s) gave pictures for 49"), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("decoded, but 1 access unit(s) gave no picture"), std::string::npos) << o.err;
    }
}

TEST_F(SummaryTest, TheSummaryNamesTheVideoCodec) {
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=1 "
              "-c:v libx265 -x265-params log-level=error " +
              P("h.mp4")));
    ASSERT_EQ(Run(KESTROVA_PACK, P("h.mp4") + " -q -o " + P("h.kst")).status, 0);
    for (const auto &[file, codec] : {std::pair{"h.kst", "H.265"}, std::pair{"s.kst", "H.264"}}) {
        const Outcome o = Run(KESTROVA_DECODE, P(file));
        EXPECT_NE(o.err.find(std::string("version 2 stream file, ") + codec + ", 176x144"), std::string::npos) << o.err;
    }
}

// A field-coded stream: one assembled frame accounts for two access units.
TEST_F(SummaryTest, FieldPairsAccountForTwoAccessUnits) {
    const auto stream = MakeVideo(kHigh422InterlacedStream, dir_.Path());
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(Run(KESTROVA_PACK, "--video '" + stream.string() + "' -q -o " + P("i.kst")).status, 0);
    const Outcome o = Run(KESTROVA_DECODE, P("i.kst"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("lost"), std::string::npos) << o.err;
    // The leading space keeps a count such as 10 from matching as 0.
    EXPECT_EQ(o.err.find(" 0 assembled field pairs"), std::string::npos) << o.err;
}

TEST_F(SummaryTest, SaysWhatItCannotDo) {
    // Pictures of backwards times into Matroska: 10 is 1 ms before 9.
    Bytes back = file_;
    const uint32_t t9 = Le32(back, at_[9] + 16);
    // The time is stored low byte first: if t9 were 360, packet 10 would get 359, the bytes 67 01
    // 00 00.
    for (int i = 0; i < 4; ++i) back[at_[10] + 16 + i] = uint8_t((t9 - 1) >> (8 * i));
    WriteFile(dir_ / "back.kst", back);
    const struct {
        std::string args;
        int status;
        const char *says;
        // Text that must not appear, or null for no such check. The backwards times go unmentioned
        // in Y4M, which stores no time per picture.
        const char *saysNot;
    } cases[] = {
        {P("s.kst") + " -y -o " + P("s.mkv"), 0, "audio      2.0", "audio      0.00"},
        {P("back.kst") + " -y -o " + P("b.mkv"), 0, "warning: 1 picture(s) had a timestamp not after the one before",
         nullptr},
        {P("back.kst") + " -y -o " + P("b.y4m"), 0, "pictures   50", "warning"},
        {P("s.kst") + " --size 64x48", 2, "its pictures are 176x144, larger than the 64x48 the decoder was opened for",
         nullptr},
        {P("s.kst") + " -o " + P("v.mp4"), 1, "name it .mkv, .nut, .y4m or .yuv", nullptr},
        {P("s.kst") + " -y -o " + P("v.raw") + " -f raw", 0, "pictures   50", nullptr},
        {P("s.kst") + " -y -o " + P("v.yuv"), 0, "pictures   50", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = Run(KESTROVA_DECODE, c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        if (c.saysNot) {
            EXPECT_EQ(o.err.find(c.saysNot), std::string::npos) << o.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "v.mp4"));
    // Raw output is bare 4:2:0 pictures with no headers: 38016 bytes each, 1900800 for 50.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "v.raw"), 50u * 176 * 144 * 3 / 2);
}

// The bash completion: the options of the option column only, and the
// values of the options that have a fixed set of them.
TEST_F(ToolsTest, TheCompletionOffersOptionsAndValues) {
    if (!HaveProgram("bash")) GTEST_SKIP() << "bash is needed";
    const std::string script = std::string(KESTROVA_MAN_DIR) + "/../../tools/common/kestrova-completion.bash";
    const std::string bin = std::filesystem::path(KESTROVA_DECODE).parent_path().string();
    // Fills in by hand what bash sets on a Tab press, with the last word as the one being
    // completed: three words give COMP_CWORD 2. The single quotes leave the $ expansions to the
    // inner bash.
    auto complete = [&](const std::string &words) {
        const Outcome o =
            Run("bash", "-c 'source \"" + script + "\"; PATH=\"" + bin + "\":$PATH; COMP_WORDS=(" + words +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrova_tool "
                            "${COMP_WORDS[0]}; echo \"${COMPREPLY[*]}\"'");
        return Lines(o.out).empty() ? std::string() : Lines(o.out).front();
    };
    const struct {
        // A trailing "" keeps an empty last word in the array; without it the option itself would
        // be completed instead of its value.
        std::string words, expected;
    } cases[] = {
        {"kestrova-pack --audio a\"\"", "adpcm aac"},
        {"kestrova-pack --rtsp-transport \"\"", "tcp udp"},
        {"kestrova-decode -f \"\"", "matroska nut y4m raw"},
        {"kestrova-deint --kernel av", "avx2 avx512"},
        {"kestrova-decode --f", "--follow --format --frame-log"},
    };
    for (const auto &c : cases) EXPECT_EQ(complete(c.words), c.expected) << c.words;
    for (const char *tool : {"kestrova-pack", "kestrova-decode", "kestrova-deint", "kestrova-compare"}) {
        // Spaces at both ends let the first and last words match as whole words too.
        const std::string offered = " " + complete(std::string(tool) + " -") + " ";
        for (const char *word : {" -C ", " -bit ", " -data "}) EXPECT_EQ(offered.find(word), std::string::npos) << tool;
        // Without this, an empty list would pass the checks above.
        EXPECT_NE(offered.find(" --help "), std::string::npos) << tool << offered;
    }
}

}  // namespace
}  // namespace kestrova::test
