// kestrova-decode's session without the program or the module: output
// records as the module fills them, for packets and from the drain, into
// the y4m file, the frame log, the counts and the run's result.

#include "session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace kd = kestrova::decode;
namespace fs = std::filesystem;

constexpr uint32_t kWidth = 16, kRows = 16;

std::string ReadText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DecodeSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrova-session-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        o_.input = (dir_ / "in.kst").string();
        o_.videoPath = (dir_ / "out.y4m").string();
        o_.frameLog = (dir_ / "frames.csv").string();
        o_.userLog = (dir_ / "user.txt").string();
        o_.quiet = true;
        o_.overwrite = kestrova::tools::Overwrite::Yes;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A record as the module fills it: a picture of width x height whose
    // bytes are all `fill`, announcing `size` bytes.
    DecodeOutput Record(uint32_t width, uint32_t height, uint32_t size, uint8_t fill, const char *text = "") {
        pictures_.emplace_back(size, fill);
        DecodeOutput out{};
        out.pucPicture = pictures_.back().data();
        out.u32PicSize = size;
        out.u32PicWidth = width;
        out.u32PicHeight = height;
        out.u32TimeStamp = 1 + 40 * static_cast<uint32_t>(pictures_.size());
        std::strncpy(out.szUserText, text, sizeof out.szUserText - 1);
        return out;
    }

    fs::path dir_;
    kd::Options o_;
    std::vector<std::vector<uint8_t>> pictures_;
};

// Packets' frames and field pairs, then the drain: the module's assembled
// frames are written as they are, a single drained field (the module hands
// out none, but a picture of another size all the same) is not woven with
// the next one but counted as of another size.
TEST_F(DecodeSession, PacketsAndTheDrainIntoTheOutputs) {
    kd::Session session(o_, kd::FindMuxer(o_.format, o_.videoPath), {kWidth, kRows, 25, 1}, 0);
    ASSERT_TRUE(session.Open(nullptr).Ok());
    const kestrova::streamfile::Packet packet;
    const uint32_t frameBytes = kWidth * kRows * 3 / 2;

    ASSERT_TRUE(session.Packet(packet, false, Record(kWidth, kRows, frameBytes, 1, "a"), true, 0).Ok());
    DecodeOutput firstField{};  // a first field: no picture, the same user data
    std::strncpy(firstField.szUserText, "a", sizeof firstField.szUserText - 1);
    ASSERT_TRUE(session.Packet(packet, false, firstField, false, 0).Ok());
    ASSERT_TRUE(session.Packet(packet, true, Record(kWidth, kRows / 2, frameBytes, 2, "a"), true, 0).Ok());
    ASSERT_TRUE(session.DrainedPicture(Record(kWidth, kRows / 2, frameBytes, 3, "b")).Ok());
    const uint32_t fieldBytes = kWidth * (kRows / 2) * 3 / 2;
    ASSERT_TRUE(session.DrainedPicture(Record(kWidth, kRows / 2, fieldBytes, 4, "b")).Ok());
    ASSERT_TRUE(session.DrainedPicture(Record(kWidth, kRows / 2, fieldBytes, 5, "b")).Ok());
    ASSERT_TRUE(session.CloseOutputs().Ok());
    EXPECT_TRUE(session.Summary(2, "").Ok());

    const kd::Counts &c = session.Counted();
    EXPECT_EQ(c.packets, 3u);
    EXPECT_EQ(c.pictures, 3u);
    EXPECT_EQ(c.frames, 1u);
    EXPECT_EQ(c.assembled, 1u);
    EXPECT_EQ(c.drained, 1u);
    EXPECT_EQ(c.otherSize, 2u);
    EXPECT_EQ(c.userChanges, 2u);

    const std::string y4m = ReadText(o_.videoPath);
    const std::string header = y4m.substr(0, y4m.find('\n') + 1);
    EXPECT_NE(header.find("W16 H16"), std::string::npos) << header;
    std::string expected = header;
    for (char fill : {1, 2, 3}) expected += "FRAME\n" + std::string(frameBytes, fill);
    EXPECT_EQ(y4m, expected) << "the three whole frames, as handed out, in order";

    const std::string log = ReadText(o_.frameLog);
    const std::vector<std::string> kinds = {",frame,", ",field pair,", ",drained,"};
    size_t at = 0;
    for (const std::string &kind : kinds) {
        at = log.find(kind, at);
        EXPECT_NE(at, std::string::npos) << kind << " in\n" << log;
    }
    EXPECT_NE(log.find("1,2,80,field pair,16,16,384,1,"), std::string::npos) << "the damage before packet 2\n" << log;
}

// A run that gives no picture fails, and says how many packets it decoded.
TEST_F(DecodeSession, NoPictureIsAFailure) {
    kd::Session session(o_, kd::FindMuxer(o_.format, o_.videoPath), {kWidth, kRows, 25, 1}, 0);
    ASSERT_TRUE(session.Open(nullptr).Ok());
    ASSERT_TRUE(session.Packet({}, false, DecodeOutput{}, false, 0).Ok());
    ASSERT_TRUE(session.CloseOutputs().Ok());
    const kestrova::tools::Status s = session.Summary(2, "");
    EXPECT_FALSE(s.Ok());
    EXPECT_NE(s.Message().find("no picture (1 packet(s) decoded)"), std::string::npos) << s.Message();
}

}  // namespace
