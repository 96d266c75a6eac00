// state.cpp -- a state's life: its sizes, its buffers and its kernel, from
// DeintCreate to DeintDestroy.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Memory.h"
#include "deinterlace/deint_internal.h"
#include "deinterlace/dispatch.h"

namespace {

constexpr uint8_t kGrey = 0x80;
constexpr int32_t kMinWidth = 128;
constexpr int32_t kMinFieldHeight = 4;
constexpr int32_t kRequiredSimdLevel = 3;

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
    const uint64_t fieldBytes = static_cast<uint64_t>(fieldHeight) * static_cast<uint64_t>(historyStride);
    const uint64_t historyBytes = 4 * fieldBytes + 16;
    const uint64_t chromaBytes = static_cast<uint64_t>(fieldHeight) * static_cast<uint64_t>(chromaStride) / 2;
    const uint64_t limit = static_cast<uint64_t>(PTRDIFF_MAX) - 64;
    if (historyBytes > limit || chromaBytes > limit) return false;
    *chroma = static_cast<size_t>(chromaBytes);
    *field = static_cast<size_t>(fieldBytes);
    *history = static_cast<size_t>(historyBytes);
    return true;
}

// Writes a zero into every page of a zero-filled block, so that the first frames take no page faults for
// it: a fresh calloc block of this size is mapped on first touch. Volatile, so that the stores of zeros
// into memory known to be zero are kept.
void TouchPages(uint8_t *block, size_t bytes) {
    constexpr size_t kPage = 4096;
    volatile uint8_t *p = block;
    for (size_t k = 0; k < bytes; k += kPage) p[k] = 0;
    if (bytes > 0) p[bytes - 1] = 0;
}

}  // namespace

int32_t DeintCreateFor(int32_t simdLevel, uint32_t cpuFlags, DeintState **out, int32_t width, int32_t fieldHeight,
                       int32_t inYStride, int32_t inUVStride, int32_t outYStride, int32_t outUVStride) {
#if defined(__i386__) || defined(__x86_64__)
    // Off x86 the scalar kernel stands in: the level only speaks of x86 processors.
    if (simdLevel < kRequiredSimdLevel) {
        if (out != nullptr) *out = nullptr;
        return DEINT_ERR_RESOURCES;
    }
#else
    (void)simdLevel;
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
    const size_t counterBytes = static_cast<size_t>(fieldHeight) * static_cast<size_t>(stillStride);
    const size_t scratchBytes = 2 * static_cast<size_t>(historyStride);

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
    for (int32_t k = 0; k < 4; ++k) state->history[k] = state->historyBlock + 16 + static_cast<size_t>(k) * fieldBytes;

    state->kernel = DeintDspInit(&state->dsp, cpuFlags);
    state->storeInPass = DeintStoresInPass(state->kernel);
    state->chromaInOutput = false;
    *out = state.release();
    return DEINT_OK;
}

extern "C" int32_t DeintCreate(DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride,
                               int32_t inUVStride, int32_t outYStride, int32_t outUVStride) {
    return DeintCreateFor(DeintCpuSimdLevel(), DeintCpuFlags(), out, width, fieldHeight, inYStride, inUVStride,
                          outYStride, outUVStride);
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
