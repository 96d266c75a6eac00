// Every kernel this processor runs against the scalar reference, in the
// manner of checkasm: the same field sequence into one state per kernel,
// and after every call the output planes and the still counters compared
// byte for byte. The contents aim at the decisions: exact block-sum
// differences around both thresholds, details around the switch, still
// stretches long enough for the temporal value, and small palettes that
// make the direction differences tie.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

// Runs a scalar state and a state of the tested kernel side by side on one generated stream of
// fields and stops at the first byte that differs. FieldSequence keeps the last field of each
// parity and derives the next from it, so motion between successive fields is controlled.
// CompareKernel alternates the parities and hands the same field to both states before it
// compares. Both states carry history, so checking after every call places a difference at the
// call where it first appears.
enum class Texture { Noise, Palette, Stripes44, Stripes45, Flat };

class FieldSequence {
public:
    FieldSequence(const Geometry &g, uint32_t seed) : g_(g), rng_(seed), last_{Field(g), Field(g)} {
        for (auto &f : last_) Paint(f);
    }

    // The next field of the given parity: repeated, perturbed by exact block-sum steps, or new.
    const Field &Next(int32_t parity) {
        // parity must be 1 or 2. The returned reference is to this stored field, so the next call
        // with the same parity overwrites it.
        Field &f = last_[parity - 1];
        // 10 in 100 draws repaint the field, 35 perturb it and 55 leave the luma as it was, which
        // yields the still runs that the temporal value needs.
        const int action = Uniform(0, 99);
        if (action < 10) {
            Paint(f);
        } else if (action < 45) {
            for (int n = Uniform(1, 6); n > 0; --n) AddBlockStep(f);
        }
        for (auto &c : f.u) c = uint8_t(Uniform(0, 255));
        for (auto &c : f.v) c = uint8_t(Uniform(0, 255));
        return f;
    }

private:
    // The standard does not fix the algorithm of this distribution, so a seed may give other
    // fields with another library.
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void Paint(Field &f) {
        // The bound 4 must follow the number of Texture values.
        const auto texture = Texture(Uniform(0, 4));
        const int base = Uniform(20, 140);
        const int step = Uniform(1, 12);
        for (int32_t r = 0; r < g_.fieldHeight; ++r) {
            for (int32_t c = 0; c < g_.inYStride; ++c) {
                int v = base;
                switch (texture) {
                case Texture::Noise: v = Uniform(0, 255); break;
                // Three levels make the direction differences 0, step or 2 * step, so ties are
                // frequent.
                case Texture::Palette: v = base + step * Uniform(0, 2); break;
                case Texture::Stripes44: v = base + ((c & 1) ? 44 : 0); break;
                case Texture::Stripes45: v = base + ((c & 1) ? 45 : 0); break;
                case Texture::Flat: break;
                }
                f.at(r, c) = uint8_t(v);
            }
        }
    }

    // Raises a rectangle so that every block inside it sums a chosen amount higher.
    void AddBlockStep(Field &f) {
        static constexpr int kSteps[] = {39, 40, 129, 130, 1, 80};
        const int total = kSteps[Uniform(0, 5)];
        int add[4];
        // The remainder goes to the first classes: 129 becomes 33, 32, 32, 32.
        for (int k = 0; k < 4; ++k) add[k] = total / 4 + (k < total % 4 ? 1 : 0);
        const int32_t r0 = Uniform(0, g_.fieldHeight - 2);
        const int32_t r1 = std::min(g_.fieldHeight, r0 + Uniform(2, 12));
        // An even start below the last pair leaves room for at least two columns, even with an odd
        // width.
        const int32_t c0 = 2 * Uniform(0, g_.width / 2 - 1);
        const int32_t c1 = std::min(g_.width, c0 + 2 * Uniform(1, 40));
        // Blocks that straddle the rectangle's edge get only part of the step, and so do those
        // with a pixel clamped at 255.
        for (int32_t r = r0; r < r1; ++r)
            for (int32_t c = c0; c < c1; ++c)
                f.at(r, c) = uint8_t(std::min(255, f.at(r, c) + add[(r & 1) * 2 + (c & 1)]));
    }

    Geometry g_;
    std::mt19937 rng_;
    Field last_[2];
};

struct KernelCase {
    Geometry geometry;
    uint32_t seed;
    int frames;
};

std::string Describe(const KernelCase &c) {
    const Geometry &g = c.geometry;
    return std::to_string(g.width) + "x" + std::to_string(g.fieldHeight) + " pitch " + std::to_string(g.inYStride) +
           " seed " + std::to_string(c.seed);
}

// First differing byte of two planes of rows x pitch, as "row r column c", or "" when equal.
std::string FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t pitch) {
    // Both planes must have the same size, as mismatch does not check the end of b. Pitch bytes
    // are compared too; offset 300 with pitch 128 reads as row 2 column 44.
    const auto m = std::mismatch(a.begin(), a.end(), b.begin());
    if (m.first == a.end()) return "";
    const auto at = int32_t(m.first - a.begin());
    return "row " + std::to_string(at / pitch) + " column " + std::to_string(at % pitch) + ": " +
           std::to_string(*m.first) + " vs reference " + std::to_string(*m.second);
}

void CompareKernel(DeintKernel kernel, const KernelCase &c) {
    const Geometry &g = c.geometry;
    StatePtr reference = MakeState(g, DeintKernel::Scalar);
    StatePtr tested = MakeState(g, kernel);
    ASSERT_TRUE(reference && tested);

    std::mt19937 regionRng(c.seed);
    // Every third seed weaves a region. y is at most 3 and the height is 2 * fieldHeight - 4, so
    // the region stays inside the frame.
    if (c.seed % 3 == 0) {
        const int32_t x = int32_t(regionRng() % uint32_t(g.width / 2));
        const DeintRegion region{x, int32_t(regionRng() % 4), g.width - x - int32_t(regionRng() % 3),
                                 2 * g.fieldHeight - 4};
        ASSERT_EQ(DeintSetRegions(reference.get(), &region, 1), DEINT_OK);
        ASSERT_EQ(DeintSetRegions(tested.get(), &region, 1), DEINT_OK);
    }

    FieldSequence source(g, c.seed);
    Frame expected(g);
    Frame actual(g);
    for (int call = 0; call < 2 * c.frames; ++call) {
        const int32_t parity = 1 + call % 2;
        const Field &field = source.Next(parity);
        ASSERT_EQ(Process(reference.get(), expected, field, parity), DEINT_OK);
        ASSERT_EQ(Process(tested.get(), actual, field, parity), DEINT_OK);
        const std::string where = Describe(c) + ", call " + std::to_string(call) + ": ";
        ASSERT_EQ(FirstDifference(actual.y, expected.y, g.outYStride), "") << where << "luma";
        ASSERT_EQ(FirstDifference(actual.u, expected.u, g.outUVStride), "") << where << "U";
        ASSERT_EQ(FirstDifference(actual.v, expected.v, g.outUVStride), "") << where << "V";
        // A wrong counter may not touch the pixels until a later frame, so it is caught here
        // first.
        ASSERT_EQ(FirstDifference(StillCounters(tested.get()), StillCounters(reference.get()), g.width), "")
            << where << "still counters";
    }
}

std::vector<KernelCase> Cases() {
    // Widths with and without a tail past the last group of 8, odd widths and heights, and tight
    // and padded pitches; large frames get fewer rounds.
    std::vector<KernelCase> cases = {
        {{128, 4, 128, 64, 128, 64}, 1, 16},        {{128, 5, 131, 67, 133, 64}, 2, 16},
        {{130, 6, 130, 65, 130, 65}, 3, 16},        {{136, 7, 144, 72, 136, 68}, 4, 16},
        {{129, 9, 135, 70, 129, 64}, 5, 16},        {{255, 8, 256, 128, 255, 127}, 6, 16},
        {{200, 100, 208, 100, 200, 100}, 7, 10},    {{384, 16, 400, 200, 384, 192}, 8, 16},
        {{720, 288, 736, 368, 720, 360}, 9, 8},     {{1000, 37, 1003, 501, 1000, 500}, 10, 10},
        {{1912, 11, 1913, 960, 1912, 956}, 11, 10}, {{1918, 33, 1920, 960, 1918, 959}, 12, 8},
        {{1920, 540, 1920, 960, 1920, 960}, 13, 6},
    };
    std::mt19937 rng(2024);
    // These seeds do not overlap the fixed ones, so the seed in a failure message names one case.
    for (uint32_t seed = 100; seed < 124; ++seed) {
        const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const int32_t w = pick(128, 1920);
        const int32_t fh = pick(4, 48);
        const int32_t inY = w + pick(0, 40);
        cases.push_back({{w, fh, inY, w / 2 + pick(0, 20), w + pick(0, 40), w / 2 + pick(0, 20)}, seed, 12});
    }
    return cases;
}

class KernelMatchesReference : public testing::TestWithParam<DeintKernel> {};

TEST_P(KernelMatchesReference, OverFieldSequences) {
    DEINT_SKIP_UNLESS_RUNS(GetParam());
    for (const KernelCase &c : Cases()) {
        CompareKernel(GetParam(), c);
        // An ASSERT inside CompareKernel returns only from that function; without this check the
        // loop would go on to the next case.
        if (HasFatalFailure()) return;
    }
}

std::vector<DeintKernel> OptimisedKernels() {
    std::vector<DeintKernel> kernels = BuiltKernels();
    // Relies on BuiltKernels listing the scalar kernel first and never being empty.
    kernels.erase(kernels.begin());  // the reference itself
    return kernels;
}

INSTANTIATE_TEST_SUITE_P(Built, KernelMatchesReference, testing::ValuesIn(OptimisedKernels()), KernelParamName);
// With only the scalar kernel built the list is empty, which GoogleTest would otherwise report as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelMatchesReference);

}  // namespace
