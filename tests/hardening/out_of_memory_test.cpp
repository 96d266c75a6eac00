// An H.264 library that lost pictures says so: HI264_NO_MEMORY when it
// lacked the memory, HI264_PICTURES_DROPPED when the stream reordered
// deeper than it was told. The module goes on asking for pictures, on the
// packet path and in the drain, and logs each once per instance.
#include <gtest/gtest.h>

#include <string>

#include "kestrova/companion/h264dec.h"
#include "module_env.h"

namespace kestrova::test {
namespace {

struct LostCase {
    const char *name;
    int32_t result;
    const char *line;
    const char *otherLine;  // the line of the other cause, never written here
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

constexpr char kNoMemoryLine[] = "[CLS_H264Decoder::DecodePacket] Decoder out of memory, pictures lost!";
constexpr char kDroppedLine[] =
    "[CLS_H264Decoder::DecodePacket] Decoder dropped pictures, stream reorders deeper than announced!";

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DecoderLostPictures : public ::testing::TestWithParam<LostCase> {};

TEST_P(DecoderLostPictures, IsLoggedOncePerInstanceAndThePacketGoesOn) {
    const LostCase &c = GetParam();
    ModuleEnv env;
    ASSERT_TRUE(env.loaded()) << env.error();
    const Exports &api = env.api();
    fakectl_reset();
    ASSERT_EQ(api.Initial(), 0);
    const int32_t cif[2] = {352, 288};
    int32_t first = -1, second = -1;
    ASSERT_EQ(api.Create(&first, cif), 0);
    ASSERT_EQ(api.Create(&second, cif), 0);

    PacketFields fields;
    fields.video = {0, 0, 0, 1, 0x65};
    const std::vector<uint8_t> packet = MakePacket(fields);
    auto decode = [&](int32_t handle) {
        DecodeOutput out{};
        return api.Decode(handle, packet.data(), int32_t(packet.size()), &out);
    };
    const FakePicture lost = Picture(352, 288, 352, 176, 1, 0, c.result);
    const FakePicture shown = Picture(352, 288, 352, 176, 2);

    // A lost picture, then one handed out: the packet still gives it.
    fakectl_h264_push(&lost);
    fakectl_h264_push(&shown);
    EXPECT_EQ(decode(first), 0);
    fakectl_h264_push(&lost);
    EXPECT_EQ(decode(first), -1);
    fakectl_h264_push(&lost);
    fakectl_h264_push(&lost);
    EXPECT_EQ(decode(second), -1);

    // The drain asks again after the answer, and hands out what follows; a
    // library that answers with the result alone leaves the record as it was.
    fakectl_h264_push_result(c.result);
    fakectl_h264_push(&shown);
    DecodeOutput drained{};
    EXPECT_EQ(api.Decode(second, nullptr, 0, &drained), 0);
    EXPECT_EQ(drained.u32PicWidth, 352u);

    EXPECT_EQ(Occurrences(env.Log(), c.line), 2u) << env.Log();
    EXPECT_EQ(Occurrences(env.Log(), c.otherLine), 0u) << env.Log();
    api.Release(first);
    api.Release(second);
    api.Cleanup();
}

INSTANTIATE_TEST_SUITE_P(Results, DecoderLostPictures,
                         ::testing::Values(LostCase{"NoMemory", HI264_NO_MEMORY, kNoMemoryLine, kDroppedLine},
                                           LostCase{"Dropped", HI264_PICTURES_DROPPED, kDroppedLine, kNoMemoryLine}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
