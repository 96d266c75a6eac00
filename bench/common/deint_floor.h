// deint_floor.h -- the bytes that a deinterlacer of one design must move for a
// frame, moved by memcpy alone, in the order the deinterlacer moves them: the
// floor its time is measured against. Fields come in as views (every other
// row of a frame, at twice its pitch), as the H.264 library hands them out;
// the frame goes out as packed 4:2:0 planes.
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
public:
    Floor(Design design, int32_t width, int32_t height)
        : design_(design),
          width_(size_t(width)),
          fieldHeight_(height / 2),
          history_(design == Design::kInPlace ? 0 : 4 * width_ * size_t(fieldHeight_)),
          chroma_(design == Design::kStored ? 2 * (width_ / 2) * size_t(fieldHeight_ / 2) : 0),
          still_((width_ / 2) * size_t(fieldHeight_)),
          scratch_(width_) {}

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
        for (int32_t i = 0; i < fh; ++i) {
            const size_t row = size_t(i) * w;
            uint8_t *even = outY + 2 * row;
            uint8_t *odd = even + w;
            uint8_t *counters = &still_[size_t(i) * cw];
            if (design_ == Design::kInPlace) {
                std::memcpy(even, top.y + i * top.yPitch, w);
                std::memcpy(odd, bottom.y + i * bottom.yPitch, w);
                const FieldView &old = previous != nullptr ? *previous : top;
                std::memcpy(scratch_.data(), old.y + i * old.yPitch, w);  // read only: the scratch stays in L1
                std::memcpy(scratch_.data(), old.y + old.yPitch / 2 + i * old.yPitch, w);
            } else {
                std::memcpy(slotBottom + row, bottom.y + i * bottom.yPitch, w);
                std::memcpy(even, slotTop + row, w);
                std::memcpy(odd, slotBottom + row, w);
                std::memcpy(scratch_.data(), &history_[size_t((slot_ + 3) % 4) * fieldBytes] + row, w);
                std::memcpy(scratch_.data(), &history_[size_t((slot_ + 2) % 4) * fieldBytes] + row, w);
            }
            // The counters read and written back, one byte a pixel pair.
            std::memcpy(scratch_.data(), counters, cw);
            std::memcpy(counters, scratch_.data() + 1, cw - 1);
        }
        slot_ = (slot_ + 2) % 4;
    }

private:
    Design design_;
    size_t width_;
    int32_t fieldHeight_;
    std::vector<uint8_t> history_, chroma_, still_, scratch_;
    int32_t slot_ = 0;
};

}  // namespace bench_floor

#endif
