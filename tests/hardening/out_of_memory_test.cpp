// An H.264 library that runs out of memory says so with HI264_NO_MEMORY;
// the module goes on asking for pictures and logs it once per instance.
#include <gtest/gtest.h>

#include <string>

#include "kestrova/companion/h264dec.h"
#include "module_env.h"

namespace kestrova::test {
namespace {

constexpr char kNoMemoryLine[] = "[CLS_H264Decoder::DecodePacket] Decoder out of memory, pictures lost!";

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DecoderOutOfMemory, IsLoggedOncePerInstanceAndThePacketGoesOn) {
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
    const FakePicture lost = Picture(352, 288, 352, 176, 1, 0, HI264_NO_MEMORY);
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

    EXPECT_EQ(Occurrences(env.Log(), kNoMemoryLine), 2u) << env.Log();
    api.Release(first);
    api.Release(second);
    api.Cleanup();
}

}  // namespace
}  // namespace kestrova::test
