// deint_frames.h -- the test pictures of deint_bench: a textured still
// background with a block moving a few pixels a field and a little noise, as
// whole frames and as the two fields of each.
#ifndef KESTROVA_BENCH_DEINT_FRAMES_H
#define KESTROVA_BENCH_DEINT_FRAMES_H

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace deint_bench {

inline constexpr int kFrames = 8;

struct Size {
    int32_t width, height;
    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height) + "i"; }
};
inline constexpr Size kSizes[] = {{720, 576}, {1920, 1080}};

// A frame of packed 4:2:0 planes.
struct Picture {
    std::vector<uint8_t> y, u, v;
};

// Textured still background, a block moving by a few pixels per field, a little noise.
inline std::vector<Picture> MakeFrames(const Size &s) {
    std::mt19937 rng(7);
    std::vector<Picture> frames(kFrames);
    const int32_t cw = s.width / 2, ch = s.height / 2;
    for (int f = 0; f < kFrames; ++f) {
        Picture &p = frames[f];
        p.y.resize(size_t(s.width) * s.height);
        p.u.assign(size_t(cw) * ch, 0);
        p.v.assign(size_t(cw) * ch, 0);
        for (int32_t r = 0; r < s.height; ++r) {
            const int32_t shift = (2 * f + (r & 1)) * 3;  // each field a little further on
            for (int32_t c = 0; c < s.width; ++c) {
                int v = 60 + ((c / 16 + r / 16) % 2) * 80 + int(rng() % 6);
                const int32_t mc = c - shift - s.width / 4;
                if (mc >= 0 && mc < s.width / 3 && r > s.height / 4 && r < 3 * s.height / 4)
                    v = 30 + (mc * 7 + r) % 200;
                p.y[size_t(r) * s.width + c] = uint8_t(v);
            }
        }
        for (size_t k = 0; k < p.u.size(); ++k) {
            p.u[k] = uint8_t(128 + int(k % 17));
            p.v[k] = uint8_t(128 - int(k % 13));
        }
    }
    return frames;
}

// The two fields of each frame as the decoder hands them over: packed planes of every other row.
struct Fields {
    std::vector<uint8_t> y[2], u[2], v[2];
};

inline std::vector<Fields> SplitFields(const Size &s, const std::vector<Picture> &frames) {
    const int32_t fh = s.height / 2, cw = s.width / 2;
    std::vector<Fields> out(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        for (int p = 0; p < 2; ++p) {
            Fields &o = out[f];
            o.y[p].resize(size_t(fh) * s.width);
            o.u[p].resize(size_t(fh / 2) * cw);
            o.v[p].resize(size_t(fh / 2) * cw);
            for (int32_t r = 0; r < fh; ++r)
                std::memcpy(&o.y[p][size_t(r) * s.width], &frames[f].y[size_t(2 * r + p) * s.width], s.width);
            for (int32_t r = 0; r < fh / 2; ++r) {
                std::memcpy(&o.u[p][size_t(r) * cw], &frames[f].u[size_t(2 * r + p) * cw], cw);
                std::memcpy(&o.v[p][size_t(r) * cw], &frames[f].v[size_t(2 * r + p) * cw], cw);
            }
        }
    }
    return out;
}

}  // namespace deint_bench

#endif
