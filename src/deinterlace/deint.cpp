// deint.cpp -- the deinterlacer's state, its buffers and the field step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Memory.h"
#include "deinterlace/deint_internal.h"

namespace {

constexpr uint8_t kGrey = 0x80;
constexpr int32_t kMinWidth = 128;
constexpr int32_t kMinFieldHeight = 4;
constexpr int32_t kRequiredSimdLevel = 3;
constexpr char kVersion[8] = "1.1.0.6";

struct AlignedFree {
    void operator()(uint8_t *p) const { DeintAlignedFree(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

// The pitch a store keeps rows of rowBytes at: the input's own, or the row rounded up to 16 bytes
// when the input rows lie at least two rows apart, so the store holds no bytes between them.
int32_t StorePitch(int32_t inPitch, int32_t rowBytes) {
    return inPitch / 2 >= rowBytes ? (rowBytes + 15) & ~15 : inPitch;
}

// Sizes this process can hold; beyond them the allocation counts as failed (-1).
bool BufferSizes(int32_t fieldHeight, int32_t historyStride, int32_t chromaStride, size_t *chroma, size_t *field,
                 size_t *history) {
    const uint64_t fieldBytes = uint64_t(fieldHeight) * uint64_t(historyStride);
    const uint64_t historyBytes = 4 * fieldBytes + 16;
    const uint64_t chromaBytes = uint64_t(fieldHeight) * uint64_t(chromaStride) / 2;
    const uint64_t limit = uint64_t(PTRDIFF_MAX) - 64;
    if (historyBytes > limit || chromaBytes > limit) return false;
    *chroma = size_t(chromaBytes);
    *field = size_t(fieldBytes);
    *history = size_t(historyBytes);
    return true;
}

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
          blockEnd_(rows > 0 ? size_t(rows - 1) * size_t(inPitch) + rowBytes : 0) {}

    // Rows 0 .. rows - 1 are in the store afterwards.
    void UpTo(int32_t rows) {
        rows = rows < rows_ ? rows : rows_;
        if (rows <= done_) return;
        if (storePitch_ == inPitch_) {
            const size_t from = size_t(done_) * size_t(inPitch_);
            size_t to = size_t(rows) * size_t(inPitch_);
            if (to > blockEnd_) to = blockEnd_;
            if (to > from) std::memcpy(store_ + from, in_ + from, to - from);
        } else {
            for (int32_t r = done_; r < rows; ++r)
                std::memcpy(store_ + ptrdiff_t(r) * storePitch_, in_ + ptrdiff_t(r) * inPitch_, rowBytes_);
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

// Writes a zero into every page of a zero-filled block, so that the first frames take no page faults for
// it: a fresh calloc block of this size is mapped on first touch. Volatile, so that the stores of zeros
// into memory known to be zero are kept.
void TouchPages(uint8_t *block, size_t bytes) {
    constexpr size_t kPage = 4096;
    volatile uint8_t *p = block;
    for (size_t k = 0; k < bytes; k += kPage) p[k] = 0;
    if (bytes > 0) p[bytes - 1] = 0;
}

bool RegionFits(const DeintRegion &r, int32_t width, int32_t frameHeight) {
    // 64-bit sums: x + w must not wrap for any pair of 32-bit values.
    return r.x >= 0 && r.x <= width && r.y >= 0 && r.y <= frameHeight && r.w >= 0 && int64_t(r.x) + r.w <= width &&
           r.h >= 0 && int64_t(r.y) + r.h <= frameHeight;
}

// Every row doubled, every column of it.
void CopyChroma(const DeintState &s, uint8_t *out, const uint8_t *stored) {
    const size_t bytes = size_t(s.width / 2);
    for (int32_t r = 0; r < s.fieldHeight / 2; ++r) {
        const uint8_t *src = stored + ptrdiff_t(r) * s.chromaStride;
        std::memcpy(out + ptrdiff_t(2 * r) * s.outUVStride, src, bytes);
        std::memcpy(out + ptrdiff_t(2 * r + 1) * s.outUVStride, src, bytes);
    }
}

// Odd output rows of a weave region take the current field's lines, over exactly the region's columns.
void WeaveRegion(const DeintState &s, const DeintRegion &r, uint8_t *outY, const uint8_t *inY) {
    if (r.w == 0) return;
    const int32_t firstRow = (r.y % 2 != 0) ? r.y : r.y + 1;
    uint8_t *dst = outY + ptrdiff_t(firstRow) * s.outYStride + r.x;
    const uint8_t *src = inY + ptrdiff_t(r.y / 2) * s.inYStride + r.x;
    for (int32_t k = 0; k < r.h / 2; ++k) {
        std::memcpy(dst, src, size_t(r.w));
        dst += 2 * ptrdiff_t(s.outYStride);
        src += s.inYStride;
    }
}

// Empties the MMX state on every way out of DeintProcess.
class MmxExit {
public:
    explicit MmxExit(const DeintState *state) : state_(state) {}
    ~MmxExit() { DeintLeaveMmx(state_); }
    MmxExit(const MmxExit &) = delete;
    MmxExit &operator=(const MmxExit &) = delete;

private:
    const DeintState *state_;
};

}  // namespace

uint8_t *DeintAlignedAlloc(size_t size) {
    if (size > SIZE_MAX - 16) return nullptr;
    auto *raw = static_cast<uint8_t *>(kestrova::AllocateZeroedBytes(size + 16));
    if (raw == nullptr) return nullptr;
    const size_t lead = 16 - (reinterpret_cast<uintptr_t>(raw) & 15);  // 1..16
    uint8_t *block = raw + lead;
    block[-1] = uint8_t(lead);
    return block;
}

void DeintAlignedFree(uint8_t *block) {
    if (block == nullptr) return;
    kestrova::FreeBytes(block - block[-1]);
}

void DeintCopy8(uint8_t *dst, size_t length, const uint8_t *src) { std::memcpy(dst, src, length & ~size_t(7)); }

void DeintFill8(uint8_t *dst, uint32_t pattern, size_t length) {
    uint8_t group[8];
    std::memcpy(group, &pattern, 4);
    std::memcpy(group + 4, &pattern, 4);
    for (size_t n = length / 8; n > 0; --n, dst += 8) std::memcpy(dst, group, 8);
}

#if defined(__i386__) || defined(__x86_64__)
namespace {

// Where the AVX2 kernel beats the AVX-512 one on the module's path, measured in paired runs
// (docs/deinterlacer.md, "Kernel choice"): AMD family 1Ah (Zen 5). Elsewhere the wider kernel stays.
bool Avx2BeatsAvx512(const DeintCpu &cpu) { return cpu.vendor == DeintVendor::kAmd && cpu.family == 0x1A; }

}  // namespace
#endif

DeintKernel DeintBestKernel(const DeintCpu &cpu) {
#if defined(__i386__) || defined(__x86_64__)
    if (cpu.simdLevel >= 4) {
        if (cpu.avx512 && !Avx2BeatsAvx512(cpu)) return DeintKernel::Avx512;
        return cpu.avx2 ? DeintKernel::Avx2 : DeintKernel::Sse2;
    }
#  ifdef KESTROVA_DEINT_MMX
    if (cpu.simdLevel >= kRequiredSimdLevel) return DeintKernel::Mmx;
#  endif
#elif defined(__aarch64__)
    if (cpu.neon) return DeintKernel::Neon;
#else
    (void)cpu;
#endif
    return DeintKernel::Scalar;
}

DeintKernel DeintChosenKernel(const DeintCpu &cpu) {
#ifdef KESTROVA_DEINT_KERNEL
    DeintKernel forced = DeintKernel::Scalar;
    if (DeintKernelFromName(KESTROVA_DEINT_KERNEL, &forced) && DeintKernelRuns(forced, cpu)) return forced;
#endif
    return DeintBestKernel(cpu);
}

bool DeintKernelRuns(DeintKernel kernel, [[maybe_unused]] const DeintCpu &cpu) {
    switch (kernel) {
    case DeintKernel::Scalar: return true;
#if defined(__i386__) || defined(__x86_64__)
#  ifdef KESTROVA_DEINT_MMX
    case DeintKernel::Mmx: return cpu.simdLevel >= kRequiredSimdLevel;
#  endif
    case DeintKernel::Sse2: return cpu.simdLevel >= 4;
    case DeintKernel::Avx2: return cpu.simdLevel >= 4 && cpu.avx2;
    case DeintKernel::Avx512: return cpu.simdLevel >= 4 && cpu.avx512;
#endif
#if defined(__aarch64__)
    case DeintKernel::Neon: return cpu.neon;
#endif
    default: return false;
    }
}

bool DeintKernelBuilt(DeintKernel kernel) {
    switch (kernel) {
    case DeintKernel::Scalar: return true;
#if defined(__i386__) || defined(__x86_64__)
#  ifdef KESTROVA_DEINT_MMX
    case DeintKernel::Mmx:
#  endif
    case DeintKernel::Sse2:
    case DeintKernel::Avx2:
    case DeintKernel::Avx512: return true;
#endif
#if defined(__aarch64__)
    case DeintKernel::Neon: return true;
#endif
    default: return false;
    }
}

void DeintDspInit(DeintDsp *dsp, DeintKernel kernel) {
    DeintDspInitScalar(dsp);
#if defined(__i386__) || defined(__x86_64__)
#  ifdef KESTROVA_DEINT_MMX
    if (kernel >= DeintKernel::Mmx) DeintDspInitMmx(dsp);
#  endif
    if (kernel >= DeintKernel::Sse2) DeintDspInitSse2(dsp);
    if (kernel >= DeintKernel::Avx2) DeintDspInitAvx2(dsp);
    if (kernel >= DeintKernel::Avx512) DeintDspInitAvx512(dsp);
#elif defined(__aarch64__)
    if (kernel == DeintKernel::Neon) DeintDspInitNeon(dsp);
#else
    (void)kernel;
#endif
}

const char *DeintKernelName(DeintKernel kernel) {
    static constexpr const char *kNames[kDeintKernelCount] = {"scalar", "mmx", "sse2", "avx2", "avx512", "neon"};
    const auto k = int32_t(kernel);
    return k >= 0 && k < kDeintKernelCount ? kNames[k] : "unknown";
}

bool DeintKernelFromName(const char *name, DeintKernel *kernel) {
    for (int32_t k = 0; k < kDeintKernelCount; ++k) {
        if (std::strcmp(name, DeintKernelName(DeintKernel(k))) == 0) {
            *kernel = DeintKernel(k);
            return true;
        }
    }
    return false;
}

int32_t DeintCreateForCpu(const DeintCpu &cpu, DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride,
                          int32_t inUVStride, int32_t outYStride, int32_t outUVStride) {
#if defined(__i386__) || defined(__x86_64__)
    // Off x86 the scalar kernel stands in: the level only speaks of x86 processors.
    if (cpu.simdLevel < kRequiredSimdLevel) {
        if (out != nullptr) *out = nullptr;
        return DEINT_ERR_RESOURCES;
    }
#endif
    if (out == nullptr) return DEINT_ERR_NULL;
    *out = nullptr;
    if (width < kMinWidth || fieldHeight < kMinFieldHeight || inYStride < width || inUVStride < width / 2 ||
        outYStride < width || outUVStride < width / 2)
        return DEINT_ERR_SIZE;

    const int32_t historyStride = StorePitch(inYStride, width);
    const int32_t chromaStride = StorePitch(inUVStride, width / 2);
    size_t chromaBytes = 0, fieldBytes = 0, historyBytes = 0;
    // Sizes refused at the input's pitches stay refused when the stores are packed.
    if (!BufferSizes(fieldHeight, inYStride, inUVStride, &chromaBytes, &fieldBytes, &historyBytes) ||
        !BufferSizes(fieldHeight, historyStride, chromaStride, &chromaBytes, &fieldBytes, &historyBytes))
        return DEINT_ERR_RESOURCES;
    const int32_t stillStride = DeintStillStride(historyStride);
    const size_t counterBytes = size_t(fieldHeight) * size_t(stillStride);
    const size_t scratchBytes = 2 * size_t(historyStride);

    std::unique_ptr<DeintState, kestrova::DeleteObjectDeleter<DeintState>> state(kestrova::NewObject<DeintState>());
    if (!state) return DEINT_ERR_RESOURCES;
    state->width = width;
    state->frameHeight = 2 * fieldHeight;
    state->fieldHeight = fieldHeight;
    state->inYStride = inYStride;
    state->inUVStride = inUVStride;
    state->outYStride = outYStride;
    state->outUVStride = outUVStride;
    state->historyStride = historyStride;
    state->chromaStride = chromaStride;
    state->stillStride = stillStride;
    state->regionCount = 0;

    AlignedBuffer u(DeintAlignedAlloc(chromaBytes));
    if (!u) return DEINT_ERR_RESOURCES;
    AlignedBuffer v(DeintAlignedAlloc(chromaBytes));
    if (!v) return DEINT_ERR_RESOURCES;
    // The counters, then the scratch rows.
    AlignedBuffer still(DeintAlignedAlloc(counterBytes + scratchBytes));
    if (!still) return DEINT_ERR_RESOURCES;
    AlignedBuffer history(DeintAlignedAlloc(historyBytes));
    if (!history) return DEINT_ERR_RESOURCES;

    // Grey to the last byte: a fill in groups of 8 would leave the end of the last slot's last row at 0.
    std::memset(u.get(), kGrey, chromaBytes);
    std::memset(v.get(), kGrey, chromaBytes);
    std::memset(history.get(), kGrey, historyBytes);
    // The counters start at 0 as the allocation hands them out.
    TouchPages(still.get(), counterBytes + scratchBytes);

    state->firstFieldU = u.release();
    state->firstFieldV = v.release();
    state->stillCount = still.release();
    state->scratchRows = state->stillCount + counterBytes;
    state->historyBlock = history.release();
    for (int32_t k = 0; k < 4; ++k) state->history[k] = state->historyBlock + 16 + size_t(k) * fieldBytes;

    state->kernel = DeintChosenKernel(cpu);
    DeintDspInit(&state->dsp, state->kernel);
    DeintTuneForKernel(state.get());
    *out = state.release();
    return DEINT_OK;
}

extern "C" int32_t DeintCreate(DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride,
                               int32_t inUVStride, int32_t outYStride, int32_t outUVStride) {
    return DeintCreateForCpu(DeintDetectCpu(), out, width, fieldHeight, inYStride, inUVStride, outYStride, outUVStride);
}

int32_t DeintForceKernel(DeintState *state, DeintKernel kernel) {
    if (state == nullptr) return DEINT_ERR_NULL;
    if (!DeintKernelRuns(kernel, DeintDetectCpu())) return DEINT_ERR_RESOURCES;
    state->kernel = kernel;
    DeintDspInit(&state->dsp, kernel);
    DeintTuneForKernel(state);
    return DEINT_OK;
}

extern "C" int32_t DeintDestroy(DeintState *state) {
    if (state == nullptr) return DEINT_ERR_NULL;
    DeintAlignedFree(state->historyBlock);
    DeintAlignedFree(state->stillCount);
    DeintAlignedFree(state->firstFieldU);
    DeintAlignedFree(state->firstFieldV);
    kestrova::DeleteObject(state);
    return DEINT_OK;
}

extern "C" int32_t DeintSetRegions(DeintState *state, const DeintRegion *regions, int32_t count) {
    if (state == nullptr || regions == nullptr) return DEINT_ERR_NULL;
    if (count < 1 || count > 4) return DEINT_ERR_REGIONS;
    for (int32_t k = 0; k < count; ++k) {
        if (!RegionFits(regions[k], state->width, state->frameHeight)) {
            // A list rejected part-way leaves in force the rectangles it stored before the bad one.
            state->regionCount = k;
            return DEINT_ERR_REGIONS;
        }
        state->regions[k] = regions[k];
    }
    state->regionCount = count;
    return DEINT_OK;
}

extern "C" int32_t DeintGetVersion(char **buffer) {
    if (buffer == nullptr || *buffer == nullptr) return DEINT_ERR_NULL;
    std::memcpy(*buffer, kVersion, sizeof kVersion);
    return DEINT_OK;
}

uint8_t DeintStillCounter(const DeintState *state, int32_t row, int32_t column) {
    return state->stillCount[ptrdiff_t(row) * state->stillStride + column / 2];
}

void DeintInterpolateLine(DeintState *state, uint8_t *rowEven, int32_t i, int32_t width, int32_t outYStride,
                          const uint8_t *fresh) {
    const ptrdiff_t stride = state->historyStride;
    const ptrdiff_t offset = ptrdiff_t(i) * stride;
    DeintRows rows{};
    for (int32_t n = 0; n < 4; ++n) rows.field[n] = state->history[n] + offset;
    rows.stride = stride;
    rows.still = state->stillCount + ptrdiff_t(i) * state->stillStride;
    rows.even = rowEven;
    rows.odd = rowEven + outYStride;
    if (fresh != nullptr) {
        rows.fresh = fresh;
        rows.keep = state->history[0] + offset + stride;
    }
    const uint8_t *above = rows.field[1];

    const int32_t groups = width & ~7;
    // With a width that is a multiple of 8 the last group's right neighbours lie outside the row.
    const bool rowEndsOnGroup = (width & 7) == 0;
    const int32_t open = rowEndsOnGroup ? groups - 8 : groups;
    const DeintDsp &dsp = state->dsp;
    int32_t x = 0;
    int32_t n = open & ~31;
    if (n > 0) dsp.span32(&rows, x, n);
    x += n;
    n = (open - x) & ~15;
    if (n > 0) dsp.span16(&rows, x, n);
    x += n;
    n = open - x;
    if (n > 0) dsp.span8(&rows, x, n);
    if (rowEndsOnGroup) dsp.edge8(&rows, groups - 8, 8);
    else DeintSpanTail(&rows, groups, width - groups);

    // The spans and the tail wrote the whole even row.
    uint8_t *odd = rows.odd;
    odd[0] = above[0];
    odd[1] = above[1];
    odd[width - 2] = above[width - 2];
    odd[width - 1] = above[width - 1];
}

// The SIMD kernels gain from storing the field in their pass (docs/performance.md); the scalar and MMX
// ones, unmeasured, keep the copy a row ahead.
void DeintTuneForKernel(DeintState *state) {
    const DeintKernel k = state->kernel;
    state->storeInPass = k == DeintKernel::Sse2 || k == DeintKernel::Avx2 || k == DeintKernel::Avx512;
}

namespace {

// One field into the state; for parity 2 with output planes the frame is written, without them
// the lines run into the scratch rows for their counters alone.
void TakeField(DeintState &s, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY, const uint8_t *inU,
               const uint8_t *inV, int32_t parity) {
    PlaneStore field(s.history[0], s.historyStride, inY, s.inYStride, s.fieldHeight, size_t(s.width));

    if (parity == 1) {
        field.All();
        const int32_t rows = s.fieldHeight / 2;
        const size_t rowBytes = size_t(s.width / 2);
        PlaneStore(s.firstFieldU, s.chromaStride, inU, s.inUVStride, rows, rowBytes).All();
        PlaneStore(s.firstFieldV, s.chromaStride, inV, s.inUVStride, rows, rowBytes).All();
    } else if (outY == nullptr) {
        field.All();
        for (int32_t i = 1; i <= s.fieldHeight - 2; ++i)
            DeintInterpolateLine(&s, s.scratchRows, i, s.width, s.historyStride);
    } else {
        CopyChroma(s, outU, s.firstFieldU);
        CopyChroma(s, outV, s.firstFieldV);

        const size_t width = size_t(s.width);
        const uint8_t *top = s.history[1];
        const uint8_t *bottom = s.history[1] + ptrdiff_t(s.fieldHeight - 1) * s.historyStride;
        const ptrdiff_t outStride = s.outYStride;
        std::memcpy(outY, top, width);
        std::memcpy(outY + outStride, top, width);
        if (s.storeInPass) {
            // The current field goes into its slot in the kernel's own pass: rows 0 and 1 ahead of it,
            // then each line i keeps row i + 1 as it reads it.
            field.UpTo(2);
            for (int32_t i = 1; i <= s.fieldHeight - 2; ++i)
                DeintInterpolateLine(&s, outY + 2 * ptrdiff_t(i) * outStride, i, s.width, s.outYStride,
                                     inY + ptrdiff_t(i + 1) * s.inYStride);
        } else {
            // The current field goes into its slot just ahead of the lines that read it, while it is in cache.
            for (int32_t i = 1; i <= s.fieldHeight - 2; ++i) {
                field.UpTo(i + 2);
                DeintInterpolateLine(&s, outY + 2 * ptrdiff_t(i) * outStride, i, s.width, s.outYStride);
            }
            field.All();
        }
        std::memcpy(outY + ptrdiff_t(s.frameHeight - 2) * outStride, bottom, width);
        std::memcpy(outY + ptrdiff_t(s.frameHeight - 1) * outStride, bottom, width);

        for (int32_t k = 0; k < s.regionCount; ++k) WeaveRegion(s, s.regions[k], outY, inY);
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
    TakeField(*state, outY, outU, outV, inY, inU, inV, parity);
    return DEINT_OK;
}

extern "C" int32_t DeintTakeField(DeintState *state, const uint8_t *inY, const uint8_t *inU, const uint8_t *inV,
                                  int32_t parity) {
    MmxExit mmxExit(state);
    if (const int32_t refused = CheckField(state, inY, inU, inV, parity); refused != DEINT_OK) return refused;
    TakeField(*state, nullptr, nullptr, nullptr, inY, inU, inV, parity);
    return DEINT_OK;
}
