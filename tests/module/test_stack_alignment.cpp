// A 32-bit Windows client may call the exports with the stack aligned to 4
// bytes only (the Windows x86 convention; MSVC keeps no more). Every export
// that reaches the deinterlacer's SSE paths must still work then.
#include <gtest/gtest.h>

#include "test_video_fixture.h"

#if defined(_WIN32) && defined(__i386__)

namespace kestrova::test {
namespace {

struct DecodeCall {
    const Exports *api;
    int32_t handle;
    const std::vector<uint8_t> *packet;
    DecodeOutput *out;
};

extern "C" int32_t DecodeThunk(void *argument) {
    const DecodeCall &call = *static_cast<const DecodeCall *>(argument);
    return call.api->Decode(call.handle, call.packet->data(), static_cast<int32_t>(call.packet->size()), call.out);
}

// Calls fn(argument) with the stack pointer at misalign bytes (0, 4, 8 or 12)
// below a 16-byte boundary at the call.
int32_t CallWithStackOffset(int32_t (*fn)(void *), void *argument, uint32_t misalign) {
    uintptr_t target = reinterpret_cast<uintptr_t>(fn);
    uintptr_t offset = misalign;
    __asm__ volatile(
        "mov %%esp, %%esi\n\t"
        "and $-16, %%esp\n\t"
        "sub %%ecx, %%esp\n\t"
        "sub $12, %%esp\n\t"
        "push %%edi\n\t"
        "call *%%eax\n\t"
        "mov %%esi, %%esp\n\t"
        : "+a"(target), "+c"(offset)
        : "D"(argument)
        : "esi", "edx", "memory", "cc");
    return static_cast<int32_t>(target);
}

class StackAlignment : public VideoFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StackAlignment, FieldPairsDeinterlaceWhateverTheCallersAlignment) {
    const int32_t handle = Open(704, 576);
    ASSERT_GE(handle, 0);
    DecodeOutput out{};
    DecodeCall call{&api, handle, &packet, &out};
    for (uint32_t pair = 0; pair < 2; ++pair) {
        Push(Picture(704, 288, 768, 384, 20 + 2 * pair, 1));
        packet = MakePacket(Video());
        EXPECT_EQ(CallWithStackOffset(DecodeThunk, &call, GetParam()), -1);
        Push(Picture(704, 288, 768, 384, 21 + 2 * pair, 2));
        packet = MakePacket(Video());
        ASSERT_EQ(CallWithStackOffset(DecodeThunk, &call, GetParam()), 0);
        EXPECT_EQ(out.u32PicSize, 3u * 704 * 288);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, StackAlignment, ::testing::Values(0u, 4u, 8u, 12u),
                         [](const auto &info) { return "Below16By" + std::to_string(info.param); });

}  // namespace
}  // namespace kestrova::test

#endif
