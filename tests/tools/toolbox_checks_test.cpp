// The checks that keep the tools' outputs and messages safe: outputs
// compared by the names they resolve to before anything exists, one
// standard stream each way, text from a stream escaped for printing, and
// the video codec told by its parameter sets.

#include "outputs.h"
#include "text.h"
#include "videocodec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace kt = kestrova::tools;

TEST(CheckOutputs, ComparesTheNamesFilesResolveTo) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kestrova-checks-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir / "sub");
    // Wine has no directory links: there the row through a link is left out.
    std::error_code noLink;
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link", noLink);
    const std::string d = dir.string() + "/";
    const struct {
        std::vector<std::string> inputs, outputs;
        const char *message;  // nullptr: accepted
    } cases[] = {
        // None of these files exists: only their names can tell.
        {{d + "in.kst"}, {d + "v.y4m", d + "./v.y4m"}, "are one file"},
        {{d + "in.kst"}, {d + "v.y4m", d + "sub/../v.y4m"}, "are one file"},
        {{d + "in.kst"}, {d + "sub/x.csv", d + "link/x.csv"}, "are one file"},
        {{d + "in.kst"}, {d + "sub/../in.kst"}, "is the input"},
        {{d + "in.kst"}, {d + "v.y4m", d + "v.y4m"}, "is named as two outputs"},
        {{d + "in.kst"}, {"-", "-"}, "two outputs ask for standard output"},
        {{d + "in.kst"}, {"-", "/dev/stdout"}, "two outputs ask for standard output"},
        {{"-", "-"}, {d + "x.png"}, "standard input (-) is named as two inputs"},
        {{"-"}, {"-", d + "v.y4m", d + "a.wav"}, nullptr},
        {{d + "in.kst"}, {d + "sub/v.y4m", d + "v.y4m"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outputs.front() + " " + c.outputs.back());
        if (noLink && c.outputs.back().find("link/") != std::string::npos) continue;
        const kt::Status s = kt::CheckOutputs(c.inputs, c.outputs, kt::Overwrite::No);
        if (c.message == nullptr) {
            EXPECT_TRUE(s.Ok()) << s.Message();
        } else {
            EXPECT_EQ(s.Code(), kt::kExitUsage);
            EXPECT_NE(s.Message().find(c.message), std::string::npos) << s.Message();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(EscapedText, ControlCharactersAndQuotesCannotReachATerminalOrBreakALine) {
    const struct {
        std::string text, printed;
    } cases[] = {
        {"Gate 3", "Gate 3"},
        {"a\nb", "a\\x0Ab"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        {"\x1b[2J\x1b[31mred", "\\x1B[2J\\x1B[31mred"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\x7f\t\r", "\\x7F\\x09\\x0D"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays readable
    };
    for (const auto &c : cases) EXPECT_EQ(kt::EscapedText(c.text), c.printed);
}

TEST(FindVideoCodec, ParameterSetsTellTheCodec) {
    using V = kt::VideoCodec;
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        V codec;
    } cases[] = {
        {"H.264 SPS", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f}, V::H264},
        {"H.264 SPS, nal_ref_idc 0", {0, 0, 1, 0x07, 0x42, 0x00}, V::H264},
        {"H.264 PPS after an AUD", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x68, 0xce}, V::H264},
        {"H.265 VPS", {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01}, V::H265},
        {"H.265 SPS", {0, 0, 1, 0x42, 0x01, 0x01, 0x01}, V::H265},
        {"H.265 AUD then PPS", {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x44, 0x01, 0xc1}, V::H265},
        // An H.264 data partition A (type 2, byte 0x42) is no H.265 SPS
        // unless the next byte is 0x01; and neither is a parameter set.
        {"H.264 partition A", {0, 0, 1, 0x42, 0x9a, 0x00, 0x00}, V::Unknown},
        {"slices only", {0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41, 0x9a}, V::Unknown},
        {"no start code", {0x67, 0x64, 0x00, 0x1f, 0x40, 0x01}, V::Unknown},
        {"forbidden bit", {0, 0, 1, 0xe7, 0x64, 0x00}, V::Unknown},
    };
    for (const auto &c : cases) EXPECT_EQ(kt::FindVideoCodec(c.bytes.data(), c.bytes.size()), c.codec) << c.what;
}

}  // namespace
