// deint_floor.h -- the bytes that a deinterlacer of one design must move for a
// frame, moved without computing, in the order the deinterlacer moves them:
// the floor its time is measured against. The luma goes in one pass a line,
// as the kernel's, in 16-byte loads and stores with no arithmetic but the XOR
// that keeps each read; the field stores and the chroma are row copies.
// Fields come in as views (every other row of a frame, at twice its pitch),
// as the H.264 library hands them out; the frame goes out as packed 4:2:0
// planes.
//
// kStored: every field is stored once in a packed history slot (the parity-2
// field in the kernel's pass), each output row pair reads lines of the three
// older fields from their slots and one row of the still counters (one byte a
// pixel pair), writes the counters back and the two luma rows; the chroma of
// the parity-1 field is stored and written out doubled at parity 2.
// kStoredChromaAtFirst: the same, with the chroma written straight to the
// output at the parity-1 field instead of through the store.
// kInPlace: no history; the older fields are read where the decoder left the
// previous frame, the chroma written at the parity-1 field.
#ifndef KESTROVA_BENCH_DEINT_FLOOR_H
#define KESTROVA_BENCH_DEINT_FLOOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench_floor {

enum class Design { kStored, kStoredChromaAtFirst, kInPlace };

inline const char *DesignName(Design d) {
    switch (d) {
    case Design::kStored: return "stored";
    case Design::kStoredChromaAtFirst: return "stored, chroma at parity 1";
    case Design::kInPlace: return "in place";
    }
    return "?";
}

// One field of a frame as the decoder hands it out.
struct FieldView {
    const uint8_t *y, *u, *v;
    ptrdiff_t yPitch, uvPitch;
};

// The field at parity p (0: even rows, 1: odd rows) of a frame of packed-or-padded planes.
inline FieldView FieldOf(const uint8_t *const planes[3], const ptrdiff_t pitches[3], int p) {
    return {planes[0] + p * pitches[0], planes[1] + p * pitches[1], planes[2] + p * pitches[2], 2 * pitches[0],
            2 * pitches[1]};
}

class Floor {
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    static Bytes16 Load16(const uint8_t *p) {
        Bytes16 v;
        std::memcpy(&v, p, 16);
        return v;
    }
    static void Store16(uint8_t *p, Bytes16 v) { std::memcpy(p, &v, 16); }

    // The rows of one output row pair: read line i of the parity-1 field, the current field (stored to
    // `keep` when there is a history), the two older fields and the counters; write both output rows and
    // the counters.
    struct Line {
        const uint8_t *above, *current, *older[2];
        uint8_t *keep, *even, *odd, *counters;
    };

    // The reads are folded into the writes (XOR), so that none is dropped.
    static void MoveLine(const Line &l, size_t w) {
        size_t c = 0;
        for (; c + 32 <= w; c += 32) {
            for (size_t h = c; h < c + 32; h += 16) {
                const Bytes16 cur = Load16(l.current + h);
                if (l.keep != nullptr) Store16(l.keep + h, cur);
                Store16(l.even + h, Load16(l.above + h) ^ Load16(l.older[0] + h));
                Store16(l.odd + h, cur ^ Load16(l.older[1] + h));
            }
            Store16(l.counters + c / 2, Load16(l.counters + c / 2) + 1);
        }
        for (; c < w; ++c) {
            if (l.keep != nullptr) l.keep[c] = l.current[c];
            l.even[c] = uint8_t(l.above[c] ^ l.older[0][c]);
            l.odd[c] = uint8_t(l.current[c] ^ l.older[1][c]);
            if (c % 2 == 0) ++l.counters[c / 2];
        }
    }

public:
    Floor(Design design, int32_t width, int32_t height)
        : design_(design),
          width_(size_t(width)),
          fieldHeight_(height / 2),
          history_(design == Design::kInPlace ? 0 : 4 * width_ * size_t(fieldHeight_)),
          chroma_(design == Design::kStored ? 2 * (width_ / 2) * size_t(fieldHeight_ / 2) : 0),
          still_((width_ / 2) * size_t(fieldHeight_) + 16) {}

    // Bytes read and written for one frame.
    double Megabytes() const {
        const double field = double(width_) * fieldHeight_;
        const double luma = design_ == Design::kInPlace ? 4 * field : 2 * field + 2 * field + 3 * field;
        const double counters = field;  // half a field read, half written
        const double chroma = design_ == Design::kStored ? 2.5 * field : 1.5 * field;
        return (luma + counters + 2 * field + chroma) / 1e6;
    }

    // The frame of `top` (parity 1) and `bottom` (parity 2). `previous` is the frame before, for kInPlace.
    void Frame(const FieldView &top, const FieldView &bottom, const FieldView *previous, uint8_t *outY, uint8_t *outU,
               uint8_t *outV) {
        const size_t w = width_, cw = width_ / 2;
        const int32_t fh = fieldHeight_;
        const size_t fieldBytes = w * size_t(fh);
        uint8_t *slotTop = nullptr;
        uint8_t *slotBottom = nullptr;
        // Parity 1: the field into its slot, the chroma into the store or straight out.
        if (design_ != Design::kInPlace) {
            slotTop = &history_[size_t(slot_) * fieldBytes];
            slotBottom = &history_[size_t((slot_ + 1) % 4) * fieldBytes];
            for (int32_t r = 0; r < fh; ++r) std::memcpy(slotTop + size_t(r) * w, top.y + r * top.yPitch, w);
        }
        const int32_t chromaRows = fh / 2;
        const uint8_t *planes[2] = {top.u, top.v};
        uint8_t *outs[2] = {outU, outV};
        for (int c = 0; c < 2; ++c) {
            for (int32_t r = 0; r < chromaRows; ++r) {
                const uint8_t *src = planes[c] + r * top.uvPitch;
                if (design_ == Design::kStored) {
                    std::memcpy(&chroma_[(size_t(c) * chromaRows + size_t(r)) * cw], src, cw);
                } else {
                    std::memcpy(outs[c] + size_t(2 * r) * cw, src, cw);
                    std::memcpy(outs[c] + size_t(2 * r + 1) * cw, src, cw);
                }
            }
        }
        // Parity 2: the chroma from the store, then the luma line by line.
        if (design_ == Design::kStored) {
            for (int c = 0; c < 2; ++c) {
                for (int32_t r = 0; r < chromaRows; ++r) {
                    const uint8_t *src = &chroma_[(size_t(c) * chromaRows + size_t(r)) * cw];
                    std::memcpy(outs[c] + size_t(2 * r) * cw, src, cw);
                    std::memcpy(outs[c] + size_t(2 * r + 1) * cw, src, cw);
                }
            }
        }
        // One pass a line, as the kernel makes it: 16 bytes at a time of each row it reads and writes.
        for (int32_t i = 0; i < fh; ++i) {
            const size_t row = size_t(i) * w;
            Line line{};
            line.even = outY + 2 * row;
            line.odd = line.even + w;
            line.counters = &still_[size_t(i) * cw];
            if (design_ == Design::kInPlace) {
                const FieldView &old = previous != nullptr ? *previous : top;
                line.above = top.y + i * top.yPitch;
                line.current = bottom.y + i * bottom.yPitch;
                line.older[0] = old.y + i * old.yPitch;
                line.older[1] = old.y + old.yPitch / 2 + i * old.yPitch;
            } else {
                line.above = slotTop + row;
                line.current = bottom.y + i * bottom.yPitch;
                line.keep = slotBottom + row;
                line.older[0] = &history_[size_t((slot_ + 3) % 4) * fieldBytes] + row;
                line.older[1] = &history_[size_t((slot_ + 2) % 4) * fieldBytes] + row;
            }
            MoveLine(line, w);
        }
        slot_ = (slot_ + 2) % 4;
    }

private:
    Design design_;
    size_t width_;
    int32_t fieldHeight_;
    std::vector<uint8_t> history_, chroma_, still_;
    int32_t slot_ = 0;
};

}  // namespace bench_floor

#endif
