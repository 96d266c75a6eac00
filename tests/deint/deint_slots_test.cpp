// Each slot of each kernel's table called on its own against the scalar
// slot, in the manner of checkasm: random offsets and lengths inside a row,
// the output rows (even, odd, still counters) with guard bytes on both
// sides, so that a byte written outside the span fails as surely as a wrong
// value inside it. The input rows end at the last byte the slot may read,
// so a sanitizer build also catches a read too far.
//
// On 32-bit x86, where the MMX kernel and the 8-pixel slots of the wider
// ones work in MMX registers, every call must also leave the MMX state
// empty (EMMS), as checkasm's declare_func_emms checks.
//
// The seed is random and printed; KESTROVA_SLOT_SEED=N repeats a run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

constexpr int32_t kGuard = 32;
constexpr int kRounds = 300;
constexpr int32_t kSlotCount = int32_t(std::size(kDeintSlots));

uint32_t Seed() {
    static const uint32_t seed = [] {
        const char *given = std::getenv("KESTROVA_SLOT_SEED");
        const uint32_t s =
            given != nullptr && *given != '\0' ? uint32_t(std::strtoul(given, nullptr, 0)) : std::random_device{}();
        std::printf("slot tests: seed %u (KESTROVA_SLOT_SEED=%u repeats it)\n", s, s);
        return s;
    }();
    return seed;
}

// One call's rows: the inputs as the slot may read them, the outputs with their guards.
struct SlotRows {
    std::vector<uint8_t> field[4];   // one byte before column 0, row i, row i + 1 up to its last readable byte
    std::vector<uint8_t> even, odd;  // kGuard + width + kGuard
    std::vector<uint8_t> still;      // kGuard + width / 2 + kGuard: one counter per pixel pair
    int32_t stride = 0;

    DeintRows View(std::vector<uint8_t> &stillRow, std::vector<uint8_t> &evenRow, std::vector<uint8_t> &oddRow) const {
        DeintRows rows{};
        for (int f = 0; f < 4; ++f) rows.field[f] = field[f].data() + 1;
        rows.stride = stride;
        rows.still = stillRow.data() + kGuard;
        rows.even = evenRow.data() + kGuard;
        rows.odd = oddRow.data() + kGuard;
        return rows;
    }
};

struct Span {
    int32_t x;
    int32_t n;
    int32_t width;
};

class RoundMaker {
public:
    explicit RoundMaker(uint32_t seed) : rng_(seed) {}

    // A span of the slot's kind: x and n multiples of 8, n of the slot's step, the right
    // neighbour column inside the row, or, for an edge slot, the group ending the row.
    Span PickSpan(const DeintSlot &slot) {
        const int32_t x = 8 * Uniform(0, 16);
        const int32_t n = slot.edge ? slot.step : slot.step * Uniform(1, 256 / slot.step);
        const int32_t width = slot.edge ? x + n : x + n + Uniform(1, 24);
        return {x, n, width};
    }

    SlotRows Fill(const Span &s, bool edge) {
        SlotRows r;
        r.stride = s.width + Uniform(0, 16);
        const int mode = Uniform(0, 2);
        const int base = Uniform(0, 200);
        for (int f = 0; f < 4; ++f) {
            // Field 1 gives the neighbours: column x - 1, and x + n unless the group ends the row.
            const int32_t lastRead = f == 1 && !edge ? s.x + s.n : s.x + s.n - 1;
            r.field[f].resize(size_t(1 + r.stride + lastRead + 1));
            for (auto &b : r.field[f]) b = Pixel(mode, base);
        }
        if (mode == 2) {
            // The fields of a frame earlier repeated nearly: still pixels, the temporal value.
            for (int f = 2; f < 4; ++f)
                for (size_t k = 0; k < r.field[f].size(); ++k)
                    r.field[f][k] = uint8_t(r.field[f - 2][k] + Uniform(0, 3));
        }
        const size_t rowBytes = size_t(kGuard + s.width + kGuard);
        r.still.resize(size_t(kGuard + s.width / 2 + kGuard));
        r.even.resize(rowBytes);
        r.odd.resize(rowBytes);
        for (auto &b : r.still) b = uint8_t(Uniform(0, 3));
        for (auto &b : r.even) b = uint8_t(Uniform(0, 255));
        for (auto &b : r.odd) b = uint8_t(Uniform(0, 255));
        return r;
    }

private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    uint8_t Pixel(int mode, int base) {
        if (mode == 0) return uint8_t(Uniform(0, 255));
        return uint8_t(base + 9 * Uniform(0, 5));  // small palette: tied directions, thresholds near
    }

    std::mt19937 rng_;
};

// "" when equal, else the first differing byte as a column relative to the row, inside or outside the span.
std::string Compare(const char *row, const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected,
                    const Span &s) {
    for (size_t k = 0; k < actual.size(); ++k) {
        if (actual[k] == expected[k]) continue;
        const int32_t column = int32_t(k) - kGuard;
        const bool inside = column >= s.x && column < s.x + s.n;
        return std::string(row) + " column " + std::to_string(column) + (inside ? " (inside" : " (OUTSIDE") +
               " the span " + std::to_string(s.x) + ".." + std::to_string(s.x + s.n - 1) + " of a row of " +
               std::to_string(s.width) + "): " + std::to_string(actual[k]) + ", expected " +
               std::to_string(expected[k]);
    }
    return "";
}

// The row as it was, with the reference's bytes over the span: all a slot may change.
std::vector<uint8_t> Expected(const std::vector<uint8_t> &before, const std::vector<uint8_t> &reference,
                              const Span &s) {
    std::vector<uint8_t> expected = before;
    std::copy_n(reference.begin() + kGuard + s.x, s.n, expected.begin() + kGuard + s.x);
    return expected;
}

#if defined(__i386__)
// The x87 tag word: 0xFFFF when every register is empty, as EMMS leaves them; an MMX instruction marks
// them all in use. FNSTENV masks the floating-point exceptions, so FLDENV puts the environment back.
uint16_t X87TagWord() {
    struct {
        uint16_t control, unused0, status, unused1, tag, unused2;
        uint32_t pointers[4];
    } env;
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
    return env.tag;
}
#endif

// "" when the call left the MMX state empty (or off 32-bit x86, where no slot uses MMX registers).
std::string MmxStateAfterCall() {
#if defined(__i386__)
    if (const uint16_t tag = X87TagWord(); tag != 0xFFFF)
        return "MMX state left in use (x87 tag word " + std::to_string(tag) + "): no EMMS";
#endif
    return "";
}

using SlotParam = std::tuple<DeintKernel, int32_t>;

class KernelSlot : public testing::TestWithParam<SlotParam> {};

TEST_P(KernelSlot, MatchesScalarAndWritesOnlyItsSpan) {
    const auto [kernel, slotIndex] = GetParam();
    DEINT_SKIP_UNLESS_RUNS(kernel);
    const DeintSlot &slot = kDeintSlots[slotIndex];
    DeintDsp reference{};
    DeintDsp tested{};
    DeintDspInit(&reference, 0);
    ASSERT_EQ(DeintDspInit(&tested, DeintKernelFlags(kernel)), kernel);
    const DeintSpanFn referenceFn = reference.*slot.fn;
    const DeintSpanFn testedFn = tested.*slot.fn;

    const uint32_t seed = Seed() ^ (static_cast<uint32_t>(kernel) << 8) ^ uint32_t(slotIndex);
    RoundMaker maker(seed);
    for (int round = 0; round < kRounds; ++round) {
        const Span s = maker.PickSpan(slot);
        SlotRows r = maker.Fill(s, slot.edge);
        std::vector<uint8_t> stillA = r.still, evenA = r.even, oddA = r.odd;
        std::vector<uint8_t> stillB = r.still, evenB = r.even, oddB = r.odd;
        const DeintRows a = r.View(stillA, evenA, oddA);
        const DeintRows b = r.View(stillB, evenB, oddB);
        referenceFn(&a, s.x, s.n);
        testedFn(&b, s.x, s.n);
        const std::string mmxState = MmxStateAfterCall();
        const std::string where = "seed " + std::to_string(Seed()) + ", round " + std::to_string(round) + ": ";
        ASSERT_EQ(mmxState, "") << where;
        ASSERT_EQ(Compare("even", evenB, Expected(r.even, evenA, s), s), "") << where;
        ASSERT_EQ(Compare("odd", oddB, Expected(r.odd, oddA, s), s), "") << where;
        const Span pairs{s.x / 2, s.n / 2, s.width / 2};
        ASSERT_EQ(Compare("still counter of pair", stillB, Expected(r.still, stillA, pairs), pairs), "") << where;
    }
}

std::vector<SlotParam> Params() {
    std::vector<SlotParam> params;
    for (DeintKernel kernel : BuiltKernels()) {
        if (kernel == DeintKernel::Scalar) continue;
        for (int32_t slot = 0; slot < kSlotCount; ++slot) params.emplace_back(kernel, slot);
    }
    return params;
}

std::string ParamName(const testing::TestParamInfo<SlotParam> &info) {
    return std::string(DeintKernelName(std::get<0>(info.param))) + "_" + kDeintSlots[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Built, KernelSlot, testing::ValuesIn(Params()), ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelSlot);

}  // namespace
