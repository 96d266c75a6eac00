// Many whole lifecycles with the real companions: Initial, Create, a short
// stream with audio, the drain, Release, Cleanup. Every cycle must decode
// as the first did, and resident memory must stay flat after the first
// cycles; the AddressSanitizer build checks for leaks at exit.
// KESTROVA_LIFECYCLES sets the number of cycles (1000 by default).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "real_stream.h"

#if defined(__SANITIZE_ADDRESS__)
#  define KESTROVA_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define KESTROVA_UNDER_ASAN 1
#  endif
#endif

namespace kestrova::test {
namespace {

int Cycles() {
    const char *v = std::getenv("KESTROVA_LIFECYCLES");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 1000;
}

bool Cycle(const std::vector<Bytes> &packets, int32_t width, int32_t height, Outcome &out) {
    if (Initial() != 0) return false;
    const int32_t size[2] = {width, height};
    int32_t handle = -1;
    bool ok = Create(&handle, size) == 0 && DecodeAll(handle, packets, out);
    if (handle >= 0) Release(handle);
    Cleanup();
    return ok;
}

TEST(Lifecycles, ManyCyclesDecodeAlikeAndKeepMemoryFlat) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    TempDir dir;
    PackedStream stream;
    ASSERT_TRUE(MakePackedStream(dir.Path(), 176, 144, 12, 6, 3, stream));
    const int cycles = Cycles();
    constexpr int kWarmUp = 50;

    Outcome first;
    ASSERT_TRUE(Cycle(stream.packets, stream.width, stream.height, first));
    ASSERT_EQ(first.pictures.size(), stream.units.size());
    uint64_t settled = 0;
    for (int c = 1; c < cycles; ++c) {
        Outcome o;
        ASSERT_TRUE(Cycle(stream.packets, stream.width, stream.height, o)) << "cycle " << c;
        ASSERT_EQ(o, first) << "cycle " << c;
        if (c == std::min(kWarmUp, cycles - 1)) settled = ResidentBytes();
    }
    const uint64_t last = ResidentBytes();
    std::printf("lifecycle: %d cycles; resident %.1f MiB after %d cycles, %.1f MiB at the end\n", cycles,
                double(settled) / 1048576, std::min(kWarmUp, cycles - 1), double(last) / 1048576);
#if !defined(KESTROVA_UNDER_ASAN)
    // A leak of even one picture buffer (38 KB) per cycle would add 36 MiB over 1000 cycles.
    EXPECT_LE(last, settled + (1u << 20)) << "resident memory grows";
#endif
}

}  // namespace
}  // namespace kestrova::test
