// Widths that are no multiple of 8: every column of the frame, past the
// last whole group too, against a model of the per-pixel rules written
// here pixel by pixel (a sample right of the row is the row's last column),
// for every kernel. The model knows nothing of groups, slots or spans.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deint_test_util.h"

namespace {

using namespace deint_test;

constexpr uint8_t kGrey = 128;

inline int Avg(int s, int t) { return (s + t + 1) >> 1; }

// The deinterlacer's rules over a field sequence, one pixel at a time.
class Model {
public:
    explicit Model(const Geometry &g)
        : g_(g),
          w_(g.width),
          last_(g.width - 1),
          still_(size_t(g.fieldHeight) * size_t(g.width), 0),
          u_(size_t(g.fieldHeight / 2) * size_t(g.width / 2), kGrey),
          v_(u_.size(), kGrey) {
        for (auto &h : history_) h.assign(size_t(g.fieldHeight) * size_t(g.width), kGrey);
    }

    // One field; for parity 2 the frame it gives (rows of width, chroma rows of width / 2).
    void Take(const Field &in, int32_t parity, std::vector<uint8_t> *y, std::vector<uint8_t> *u,
              std::vector<uint8_t> *v) {
        // The oldest field makes way for this one, which is F0 of this call and F1 of the next.
        std::rotate(std::begin(history_), std::begin(history_) + 3, std::end(history_));
        for (int32_t r = 0; r < g_.fieldHeight; ++r)
            for (int32_t c = 0; c < w_; ++c) history_[0][size_t(r) * w_ + c] = in.y[size_t(r) * g_.inYStride + c];
        const int32_t cw = w_ / 2;
        if (parity == 1) {
            for (int32_t r = 0; r < g_.fieldHeight / 2; ++r) {
                for (int32_t c = 0; c < cw; ++c) {
                    u_[size_t(r) * cw + c] = in.u[size_t(r) * g_.inUVStride + c];
                    v_[size_t(r) * cw + c] = in.v[size_t(r) * g_.inUVStride + c];
                }
            }
        } else {
            Frame(y, u, v);
        }
    }

    uint8_t Still(int32_t row, int32_t col) const { return still_[size_t(row) * w_ + col]; }

private:
    // Fn[row][col], with columns right of the row taken as the last one and left of it as the first.
    int F(int n, int32_t row, int32_t col) const {
        col = std::clamp(col, 0, last_);
        return history_[n][size_t(row) * w_ + col];
    }

    void Frame(std::vector<uint8_t> *y, std::vector<uint8_t> *u, std::vector<uint8_t> *v) {
        const int32_t fh = g_.fieldHeight;
        const int32_t cw = w_ / 2;
        y->assign(size_t(2 * fh) * w_, 0);
        for (int32_t c = 0; c < w_; ++c) {
            (*y)[c] = (*y)[size_t(w_) + c] = uint8_t(F(1, 0, c));
            (*y)[size_t(2 * fh - 2) * w_ + c] = (*y)[size_t(2 * fh - 1) * w_ + c] = uint8_t(F(1, fh - 1, c));
        }
        for (int32_t i = 1; i <= fh - 2; ++i) {
            for (int32_t x = 0; x < w_; ++x) {
                (*y)[size_t(2 * i) * w_ + x] = uint8_t(F(1, i, x));
                (*y)[size_t(2 * i + 1) * w_ + x] = Interpolated(i, x);
            }
        }
        u->assign(size_t(fh) * cw, 0);
        v->assign(size_t(fh) * cw, 0);
        for (int32_t r = 0; r < 2 * (fh / 2); ++r) {
            for (int32_t c = 0; c < cw; ++c) {
                (*u)[size_t(r) * cw + c] = u_[size_t(r / 2) * cw + c];
                (*v)[size_t(r) * cw + c] = v_[size_t(r / 2) * cw + c];
            }
        }
    }

    uint8_t Interpolated(int32_t i, int32_t x) {
        const int32_t p = x & ~1;
        int sum[4];
        int detail = 0;
        for (int n = 0; n < 4; ++n) {
            sum[n] = F(n, i, p) + F(n, i, p + 1) + F(n, i + 1, p) + F(n, i + 1, p + 1);
            detail = std::max(detail, std::abs(F(n, i, p) - F(n, i + 1, p)) + std::abs(F(n, i, p) - F(n, i, p + 1)));
        }
        const int motion = std::max(std::abs(sum[0] - sum[2]), std::abs(sum[1] - sum[3]));
        const bool still = motion < (detail < 45 ? 40 : 130);
        uint8_t &counter = still_[size_t(i) * w_ + x];
        const int q = still ? counter : 0;
        counter = uint8_t(still && q < 3 ? q + 1 : q);
        if (x < 2 || x >= w_ - 2) return uint8_t(F(1, i, x));
        if (q == 3) return uint8_t(Avg(F(0, i, x), F(2, i, x)));
        const int up = F(1, i, x), down = F(1, i + 1, x);
        const int upRight = F(1, i, x + 1), downLeft = F(1, i + 1, x - 1);
        const int upLeft = F(1, i, x - 1), downRight = F(1, i + 1, x + 1);
        const int vertical = std::abs(up - down);
        const int diagonalRight = std::abs(upRight - downLeft);
        const int diagonalLeft = std::abs(upLeft - downRight);
        if (vertical <= diagonalRight && vertical <= diagonalLeft) return uint8_t(Avg(up, down));
        if (diagonalRight <= diagonalLeft) return uint8_t(Avg(upRight, downLeft));
        return uint8_t(Avg(upLeft, downRight));
    }

    Geometry g_;
    int32_t w_, last_;
    std::vector<uint8_t> history_[4];  // newest first
    std::vector<uint8_t> still_;
    std::vector<uint8_t> u_, v_;
};

// Fields that move, stand still for a while (so the temporal value is reached) and carry detail at the right edge.
class Source {
public:
    Source(const Geometry &g, uint32_t seed) : g_(g), rng_(seed), fields_{Field(g), Field(g)} {
        for (auto &f : fields_) Paint(f);
    }
    const Field &Next(int32_t parity, int frame) {
        Field &f = fields_[parity - 1];
        if (frame % 6 == 0) Paint(f);
        else if (frame % 6 == 5) Nudge(f);
        return f;
    }

private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    void Paint(Field &f) {
        const int palette = Uniform(0, 1);
        for (auto *plane : {&f.y, &f.u, &f.v})
            for (auto &b : *plane) b = uint8_t(palette ? 60 + 20 * Uniform(0, 3) : Uniform(0, 255));
    }
    // Changes the right end of some rows, where the tail columns are.
    void Nudge(Field &f) {
        for (int32_t r = 0; r < g_.fieldHeight; r += 2)
            for (int32_t c = g_.width - 12; c < g_.width; ++c) f.at(r, c) = uint8_t(f.at(r, c) + Uniform(0, 80));
    }
    Geometry g_;
    std::mt19937 rng_;
    Field fields_[2];
};

struct WidthCase {
    const char *name;
    Geometry geometry;
};

class WholeRow : public testing::TestWithParam<DeintKernel> {};

std::string Where(const char *plane, size_t k, int32_t width) {
    return std::string(plane) + " row " + std::to_string(k / size_t(width)) + " column " +
           std::to_string(k % size_t(width));
}

// "" when the frame's plane equals the model's over its rows of `width` bytes, else where it first differs.
std::string Difference(const char *plane, const std::vector<uint8_t> &out, int32_t pitch,
                       const std::vector<uint8_t> &model, int32_t width) {
    for (size_t k = 0; k < model.size(); ++k) {
        const uint8_t got = out[(k / size_t(width)) * size_t(pitch) + k % size_t(width)];
        if (got != model[k])
            return Where(plane, k, width) + ": " + std::to_string(got) + ", model " + std::to_string(model[k]);
    }
    return "";
}

TEST_P(WholeRow, EveryColumnFollowsTheRules) {
    DEINT_SKIP_UNLESS_RUNS(GetParam());
    // Luma tails of 2, 0, 4 and 6 columns; chroma widths of 353, 356, 358, 359 and 67.
    static const WidthCase kCases[] = {
        {"706", Packed(706, 12)},
        {"712", Packed(712, 12)},
        {"716 pitches above", {716, 11, 736, 368, 720, 360}},
        {"718", Packed(718, 12)},
        {"718 as views", {718, 10, 2 * 768, 768, 718, 359}},
        {"134 odd chroma", {134, 7, 134, 67, 134, 67}},
    };
    for (const WidthCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const Geometry &g = c.geometry;
        StatePtr s = MakeState(g, GetParam());
        ASSERT_TRUE(s);
        Model model(g);
        Source source(g, uint32_t(g.width));
        Frame out(g);
        std::fill(out.y.begin(), out.y.end(), 0);
        std::fill(out.u.begin(), out.u.end(), 0);
        std::fill(out.v.begin(), out.v.end(), 0);
        std::vector<uint8_t> y, u, v;
        for (int frame = 0; frame < 14; ++frame) {
            for (int32_t parity = 1; parity <= 2; ++parity) {
                const Field &f = source.Next(parity, frame);
                ASSERT_EQ(Process(s.get(), out, f, parity), DEINT_OK);
                model.Take(f, parity, &y, &u, &v);
            }
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_EQ(Difference("luma", out.y, g.outYStride, y, g.width), "");
            // With an odd field height the last chroma row is not the deinterlacer's.
            const size_t chroma = size_t(2 * (g.fieldHeight / 2)) * size_t(g.width / 2);
            u.resize(chroma);
            v.resize(chroma);
            ASSERT_EQ(Difference("U", out.u, g.outUVStride, u, g.width / 2), "");
            ASSERT_EQ(Difference("V", out.v, g.outUVStride, v, g.width / 2), "");
            for (int32_t r = 1; r <= g.fieldHeight - 2; ++r)
                for (int32_t col = 0; col < g.width; ++col)
                    ASSERT_EQ(DeintStillCounter(s.get(), r, col), model.Still(r, col))
                        << "still counter row " << r << " column " << col;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, WholeRow, testing::ValuesIn(BuiltKernels()), KernelParamName);

}  // namespace
