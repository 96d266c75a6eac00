// field.cpp -- the field step: one field into the state's history and, for
// parity 2, the whole frame out.
#include <cstdint>
#include <cstring>

#include "deinterlace/cpu.h"
#include "deinterlace/deint_internal.h"

namespace {

// Stores the rows of a plane, all at once or a few at a time. At the input's own pitch the rows go as
// one block that ends with the last row's last column; a packed store takes rowBytes of each row.
class PlaneStore {
public:
    PlaneStore(uint8_t *store, int32_t storePitch, const uint8_t *in, int32_t inPitch, int32_t rows, size_t rowBytes)
        : store_(store),
          in_(in),
          storePitch_(storePitch),
          inPitch_(inPitch),
          rows_(rows),
          rowBytes_(rowBytes),
          blockEnd_(rows > 0 ? static_cast<size_t>(rows - 1) * static_cast<size_t>(inPitch) + rowBytes : 0) {}

    // Rows 0 .. rows - 1 are in the store afterwards.
    void UpTo(int32_t rows) {
        rows = rows < rows_ ? rows : rows_;
        if (rows <= done_) return;
        if (storePitch_ == inPitch_) {
            const size_t from = static_cast<size_t>(done_) * static_cast<size_t>(inPitch_);
            size_t to = static_cast<size_t>(rows) * static_cast<size_t>(inPitch_);
            if (to > blockEnd_) to = blockEnd_;
            if (to > from) std::memcpy(store_ + from, in_ + from, to - from);
        } else {
            for (int32_t r = done_; r < rows; ++r)
                std::memcpy(store_ + static_cast<ptrdiff_t>(r) * storePitch_,
                            in_ + static_cast<ptrdiff_t>(r) * inPitch_, rowBytes_);
        }
        done_ = rows;
    }
    void All() { UpTo(rows_); }

private:
    uint8_t *store_;
    const uint8_t *in_;
    int32_t storePitch_, inPitch_, rows_;
    size_t rowBytes_, blockEnd_;
    int32_t done_ = 0;
};

// Every row doubled, every column of it, from rows `pitch` bytes apart.
void CopyChroma(const DeintState &s, uint8_t *out, const uint8_t *stored, int32_t pitch) {
    const size_t bytes = static_cast<size_t>(s.width / 2);
    for (int32_t r = 0; r < s.fieldHeight / 2; ++r) {
        const uint8_t *src = stored + static_cast<ptrdiff_t>(r) * pitch;
        std::memcpy(out + static_cast<ptrdiff_t>(2 * r) * s.outUVStride, src, bytes);
        std::memcpy(out + static_cast<ptrdiff_t>(2 * r + 1) * s.outUVStride, src, bytes);
    }
}

// The frame's chroma, both planes, from a field's rows `pitch` bytes apart.
void WriteChroma(const DeintState &s, uint8_t *outU, uint8_t *outV, const uint8_t *u, const uint8_t *v, int32_t pitch) {
    CopyChroma(s, outU, u, pitch);
    CopyChroma(s, outV, v, pitch);
}

// A field's chroma rows, `pitch` bytes apart, into the chroma store; the pair's chroma is the state's then.
void StoreChroma(DeintState &s, const uint8_t *u, const uint8_t *v, int32_t pitch) {
    const int32_t rows = s.fieldHeight / 2;
    const size_t rowBytes = static_cast<size_t>(s.width / 2);
    PlaneStore(s.firstFieldU, s.chromaStride, u, pitch, rows, rowBytes).All();
    PlaneStore(s.firstFieldV, s.chromaStride, v, pitch, rows, rowBytes).All();
    s.chromaInOutput = false;
}

// Odd output rows of a weave region take the current field's lines, over exactly the region's columns.
void WeaveRegion(const DeintState &s, const DeintRegion &r, uint8_t *outY, const uint8_t *inY) {
    if (r.w == 0) return;
    const int32_t firstRow = (r.y % 2 != 0) ? r.y : r.y + 1;
    uint8_t *dst = outY + static_cast<ptrdiff_t>(firstRow) * s.outYStride + r.x;
    const uint8_t *src = inY + static_cast<ptrdiff_t>(r.y / 2) * s.inYStride + r.x;
    for (int32_t k = 0; k < r.h / 2; ++k) {
        std::memcpy(dst, src, static_cast<size_t>(r.w));
        dst += 2 * static_cast<ptrdiff_t>(s.outYStride);
        src += s.inYStride;
    }
}

// Empties the MMX state on every way out of DeintProcess.
class MmxExit {
public:
    explicit MmxExit(const DeintState *state) : state_(state) {}
    ~MmxExit() { DeintLeaveMmx(state_ != nullptr && state_->kernel != DeintKernel::Scalar); }
    MmxExit(const MmxExit &) = delete;
    MmxExit &operator=(const MmxExit &) = delete;

private:
    const DeintState *state_;
};

// The frame of a parity-2 field: chroma, the luma rows of the kernel and the two pairs around them,
// then the weave regions.
void WriteFrame(DeintState &s, PlaneStore &field, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY) {
    if (!s.chromaInOutput) WriteChroma(s, outU, outV, s.firstFieldU, s.firstFieldV, s.chromaStride);

    const size_t width = static_cast<size_t>(s.width);
    const uint8_t *top = s.history[1];
    const uint8_t *bottom = s.history[1] + static_cast<ptrdiff_t>(s.fieldHeight - 1) * s.historyStride;
    const ptrdiff_t outStride = s.outYStride;
    std::memcpy(outY, top, width);
    std::memcpy(outY + outStride, top, width);
    if (s.storeInPass) {
        // The current field goes into its slot in the kernel's own pass: rows 0 and 1 ahead of it,
        // then each line i keeps row i + 1 as it reads it.
        field.UpTo(2);
        for (int32_t i = 1; i <= s.fieldHeight - 2; ++i)
            DeintInterpolateLine(&s, outY + 2 * static_cast<ptrdiff_t>(i) * outStride, i, s.width, s.outYStride,
                                 inY + static_cast<ptrdiff_t>(i + 1) * s.inYStride);
    } else {
        // The current field goes into its slot just ahead of the lines that read it, while it is in cache.
        for (int32_t i = 1; i <= s.fieldHeight - 2; ++i) {
            field.UpTo(i + 2);
            DeintInterpolateLine(&s, outY + 2 * static_cast<ptrdiff_t>(i) * outStride, i, s.width, s.outYStride);
        }
        field.All();
    }
    std::memcpy(outY + static_cast<ptrdiff_t>(s.frameHeight - 2) * outStride, bottom, width);
    std::memcpy(outY + static_cast<ptrdiff_t>(s.frameHeight - 1) * outStride, bottom, width);

    for (int32_t k = 0; k < s.regionCount; ++k) WeaveRegion(s, s.regions[k], outY, inY);
}

// One field into the state; for parity 2 with output planes the frame is written, without them
// the lines run into the scratch rows for their counters alone.
void TakeField(DeintState &s, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY, const uint8_t *inU,
               const uint8_t *inV, int32_t parity) {
    PlaneStore field(s.history[0], s.historyStride, inY, s.inYStride, s.fieldHeight, static_cast<size_t>(s.width));

    if (parity == 1) {
        field.All();
        if (outU != nullptr) {
            // DeintProcessFirst: the chroma goes out now, not into the state.
            WriteChroma(s, outU, outV, inU, inV, s.inUVStride);
            s.chromaInOutput = true;
        } else {
            StoreChroma(s, inU, inV, s.inUVStride);
        }
    } else if (outY == nullptr) {
        field.All();
        for (int32_t i = 1; i <= s.fieldHeight - 2; ++i)
            DeintInterpolateLine(&s, s.scratchRows, i, s.width, s.historyStride);
    } else {
        WriteFrame(s, field, outY, outU, outV, inY);
    }

    uint8_t *oldest = s.history[3];
    s.history[3] = s.history[2];
    s.history[2] = s.history[1];
    s.history[1] = s.history[0];
    s.history[0] = oldest;
}

// The checks both entry points share: DEINT_OK, or the result to return.
int32_t CheckField(const DeintState *state, const uint8_t *inY, const uint8_t *inU, const uint8_t *inV,
                   int32_t parity) {
    if (state == nullptr || inY == nullptr) return DEINT_ERR_NULL;
    if (parity != 1 && parity != 2) return DEINT_ERR_PARITY;
    if (parity == 1 && (inU == nullptr || inV == nullptr)) return DEINT_ERR_NULL;
    return DEINT_OK;
}

}  // namespace

extern "C" int32_t DeintProcess(DeintState *state, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY,
                                const uint8_t *inU, const uint8_t *inV, int32_t parity) {
    MmxExit mmxExit(state);
    if (outY == nullptr || outU == nullptr || outV == nullptr) return DEINT_ERR_NULL;
    if (const int32_t refused = CheckField(state, inY, inU, inV, parity); refused != DEINT_OK) return refused;
    // A parity-1 field writes nothing here: its chroma is stored.
    if (parity == 1) TakeField(*state, nullptr, nullptr, nullptr, inY, inU, inV, 1);
    else TakeField(*state, outY, outU, outV, inY, inU, inV, 2);
    return DEINT_OK;
}

extern "C" int32_t DeintProcessFirst(DeintState *state, uint8_t *outU, uint8_t *outV, const uint8_t *inY,
                                     const uint8_t *inU, const uint8_t *inV) {
    MmxExit mmxExit(state);
    if (outU == nullptr || outV == nullptr) return DEINT_ERR_NULL;
    if (const int32_t refused = CheckField(state, inY, inU, inV, 1); refused != DEINT_OK) return refused;
    TakeField(*state, nullptr, outU, outV, inY, inU, inV, 1);
    return DEINT_OK;
}

extern "C" int32_t DeintKeepChroma(DeintState *state, const uint8_t *outU, const uint8_t *outV) {
    if (state == nullptr || outU == nullptr || outV == nullptr) return DEINT_ERR_NULL;
    // Every other output row is one of the field's rows.
    if (state->chromaInOutput) StoreChroma(*state, outU, outV, 2 * state->outUVStride);
    return DEINT_OK;
}

extern "C" int32_t DeintTakeField(DeintState *state, const uint8_t *inY, const uint8_t *inU, const uint8_t *inV,
                                  int32_t parity) {
    MmxExit mmxExit(state);
    if (const int32_t refused = CheckField(state, inY, inU, inV, parity); refused != DEINT_OK) return refused;
    TakeField(*state, nullptr, nullptr, nullptr, inY, inU, inV, parity);
    return DEINT_OK;
}
