// deint_test_util.h -- states, planes and field contents for the deinterlacer tests.
#ifndef KESTROVA_TESTS_DEINT_TEST_UTIL_H
#define KESTROVA_TESTS_DEINT_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deinterlace/deint_internal.h"
#include "deinterlace/dispatch.h"

namespace deint_test {

struct StateDeleter {
    void operator()(DeintState *s) const { DeintDestroy(s); }
};
using StatePtr = std::unique_ptr<DeintState, StateDeleter>;

struct Geometry {
    int32_t width;
    int32_t fieldHeight;
    int32_t inYStride;
    int32_t inUVStride;
    int32_t outYStride;
    int32_t outUVStride;
};

// Tightly packed planes of the given size.
inline Geometry Packed(int32_t width, int32_t fieldHeight) {
    return {width, fieldHeight, width, width / 2, width, width / 2};
}

// A state that runs the kernel: created under the kernel's CPU flag mask.
inline StatePtr MakeState(const Geometry &g, DeintKernel kernel) {
    DeintState *s = nullptr;
    {
        const DeintScopedCpuMask mask(DeintKernelFlags(kernel));
        EXPECT_EQ(DeintCreate(&s, g.width, g.fieldHeight, g.inYStride, g.inUVStride, g.outYStride, g.outUVStride),
                  DEINT_OK);
    }
    StatePtr state(s);
    if (state) {
        EXPECT_EQ(DeintStateKernel(state.get()), kernel);
    }
    return state;
}

// The kernels this processor can run, reference first.
inline std::vector<DeintKernel> RunnableKernels() {
    std::vector<DeintKernel> kernels;
    for (int32_t k = 0; k < kDeintKernelCount; ++k)
        if (DeintKernelRuns(static_cast<DeintKernel>(k))) kernels.push_back(static_cast<DeintKernel>(k));
    return kernels;
}

// Every kernel this build holds, reference first: the tests of each are listed on every processor, and
// those of a kernel that this processor cannot run skip with SkipReason's words.
inline std::vector<DeintKernel> BuiltKernels() {
    std::vector<DeintKernel> kernels;
    for (int32_t k = 0; k < kDeintKernelCount; ++k)
        if (DeintKernelBuilt(static_cast<DeintKernel>(k))) kernels.push_back(static_cast<DeintKernel>(k));
    return kernels;
}

// "" when this processor runs the kernel, else why its tests skip.
inline std::string SkipReason(DeintKernel kernel) {
    if (DeintKernelRuns(kernel)) return "";
    if (kernel == DeintKernel::Avx512) return "skipped: this processor has no AVX-512";
    return std::string("skipped: this processor cannot run the ") + DeintKernelName(kernel) + " kernel";
}

#define DEINT_SKIP_UNLESS_RUNS(kernel)                                                \
  do {                                                                                \
    if (const std::string reason = deint_test::SkipReason(kernel); !reason.empty()) { \
      std::printf("%s\n", reason.c_str());                                            \
      GTEST_SKIP() << reason;                                                         \
    }                                                                                 \
  } while (0)

inline std::string KernelParamName(const testing::TestParamInfo<DeintKernel> &info) {
    return DeintKernelName(info.param);
}

// One input field: luma fieldHeight rows, chroma floor(fieldHeight/2) rows, at the input pitches.
struct Field {
    std::vector<uint8_t> y, u, v;
    int32_t stride = 0;
    explicit Field(const Geometry &g, uint8_t fill = 0)
        : y(size_t(g.fieldHeight) * g.inYStride, fill),
          u(size_t(g.fieldHeight / 2) * g.inUVStride, fill),
          v(u.size(), fill),
          stride(g.inYStride) {}
    uint8_t &at(int32_t row, int32_t col) { return y[size_t(row) * stride + col]; }
};

inline constexpr uint8_t kUntouched = 0xE7;

// One output frame, every byte starting as kUntouched.
struct Frame {
    std::vector<uint8_t> y, u, v;
    int32_t stride = 0;
    int32_t uvStride = 0;
    explicit Frame(const Geometry &g)
        : y(size_t(2 * g.fieldHeight) * g.outYStride, kUntouched),
          u(size_t(g.fieldHeight) * g.outUVStride, kUntouched),
          v(u.size(), kUntouched),
          stride(g.outYStride),
          uvStride(g.outUVStride) {}
    uint8_t at(int32_t row, int32_t col) const { return y[size_t(row) * stride + col]; }
};

inline int32_t Process(DeintState *s, Frame &out, const Field &in, int32_t parity) {
    return DeintProcess(s, out.y.data(), out.u.data(), out.v.data(), in.y.data(), in.u.data(), in.v.data(), parity);
}

// A parity-1 field and then a parity-2 field; the frame of the second call.
inline void ProcessFrame(DeintState *s, Frame &out, const Field &top, const Field &bottom) {
    ASSERT_EQ(Process(s, out, top, 1), DEINT_OK);
    ASSERT_EQ(Process(s, out, bottom, 2), DEINT_OK);
}

// Every pixel's still counter, row by row over the columns in use (width bytes a row).
inline std::vector<uint8_t> StillCounters(const DeintState *s) {
    std::vector<uint8_t> out;
    for (int32_t r = 0; r < s->fieldHeight; ++r)
        for (int32_t c = 0; c < s->width; ++c) out.push_back(DeintStillCounter(s, r, c));
    return out;
}

inline void Fill(Field &f, uint8_t value) { std::fill(f.y.begin(), f.y.end(), value); }

}  // namespace deint_test

#endif
