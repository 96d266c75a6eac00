// Fuzzes the deinterlacer. The input gives a geometry (width, field height,
// the four pitches), up to five weave regions and a sequence of fields with
// their parities and contents.
//
// 1. Through deint.h: DeintCreate, DeintSetRegions and DeintProcess on
//    buffers of exactly the planes' size, so that any access outside them
//    shows under AddressSanitizer.
// 2. Through the kernel table of kernel.h: the same field sequence, run as
//    the deinterlacer runs it (four history fields, still counters that
//    evolve over the sequence), line by line through every SIMD kernel this
//    processor has and through the scalar reference; the even and odd rows
//    and the still counters must agree byte for byte after every line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#  include <mmintrin.h>
#endif

#include "deinterlace/deint.h"
#include "deinterlace/dispatch.h"
#include "deinterlace/kernel.h"
#include "fuzz_input.h"

namespace {

using kestrova::fuzz::Finding;
using kestrova::fuzz::Input;

struct Geometry {
    int32_t width, fieldHeight, inY, inUV, outY, outUV;
};

// A field's planes at the input pitches, filled from the input: either its
// bytes, or a small generator seeded by them (flat, stripes, noise), so a
// short input still gives whole fields.
struct Field {
    std::vector<uint8_t> y, u, v;
};

void Fill(std::vector<uint8_t> &plane, Input &in) {
    const uint32_t mode = in.Take(1);
    if (mode % 4 == 0) {
        size_t got = 0;
        const uint8_t *p = in.Bytes(plane.size(), got);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = got ? p[i % got] : 0;
        return;
    }
    uint32_t state = in.Take(2) | 1;
    const uint8_t base = uint8_t(in.Take(1));
    const uint8_t step = uint8_t(in.Take(1) % 64);
    for (size_t i = 0; i < plane.size(); ++i) {
        state = state * 1103515245u + 12345u;
        switch (mode % 4) {
        case 1: plane[i] = base; break;
        case 2: plane[i] = uint8_t(base + ((i & 1) ? step : 0)); break;
        default: plane[i] = uint8_t(base + (state >> 24) % (step + 1u)); break;
        }
    }
}

struct Kernel {
    DeintDsp dsp;
    std::vector<uint8_t> still;  // fieldHeight rows at the luma input pitch
    std::vector<uint8_t> even, odd;
    bool mmx;  // leaves MMX registers in use: EMMS after each line
};

std::vector<Kernel> Kernels(const Geometry &g) {
    // Every kernel this build holds and this processor runs, the scalar one first, each table filled
    // from the reference up as the deinterlacer fills it.
    std::vector<Kernel> kernels;
    for (int32_t n = 0; n < kDeintKernelCount; ++n) {
        const auto kernel = static_cast<DeintKernel>(n);
        if (!DeintKernelRuns(kernel)) continue;
        Kernel k{};
        DeintDspInit(&k.dsp, DeintKernelFlags(kernel));
        k.still.assign(size_t(g.fieldHeight) * size_t(g.inY), 0);
#if defined(__i386__)
        k.mmx = kernel != DeintKernel::Scalar;  // the MMX kernel, and the SSE2 kernels' 8-byte slots
#endif
        kernels.push_back(std::move(k));
    }
    return kernels;
}

// One output line pair through a kernel table, split as the deinterlacer
// splits a row: wide spans, then narrower ones, the row's last group apart.
void RunLine(Kernel &k, const uint8_t *const fields[4], ptrdiff_t stride, int32_t width, uint8_t *still) {
    k.even.assign(size_t(width), 0xE7);
    k.odd.assign(size_t(width), 0xE7);
    DeintRows rows{};
    for (int f = 0; f < 4; ++f) rows.field[f] = fields[f];
    rows.stride = stride;
    rows.still = still;
    rows.even = k.even.data();
    rows.odd = k.odd.data();
    const int32_t groups = width & ~7;
    const bool endsOnGroup = (width & 7) == 0;
    const int32_t open = endsOnGroup ? groups - 8 : groups;
    int32_t x = 0;
    int32_t n = open & ~31;
    if (n > 0) k.dsp.span32(&rows, x, n);
    x += n;
    n = (open - x) & ~15;
    if (n > 0) k.dsp.span16(&rows, x, n);
    x += n;
    n = open - x;
    if (n > 0) k.dsp.span8(&rows, x, n);
    if (endsOnGroup) k.dsp.edge8(&rows, groups - 8, 8);
#if defined(__i386__) || defined(__x86_64__)
    if (k.mmx) _mm_empty();
#endif
}

// A parity-2 step of every kernel over lines 1 .. fieldHeight - 2 of the
// history (newest first). Each history slot has a lead-in byte for column
// -1, as the deinterlacer's own storage has; nothing else around it.
void CompareKernels(std::vector<Kernel> &kernels, const std::vector<uint8_t> *const history[4], const Geometry &g) {
    const size_t columns = size_t(g.width & ~7);
    for (int32_t i = 1; i + 1 < g.fieldHeight; ++i) {
        const size_t offset = size_t(i) * size_t(g.inY);
        const uint8_t *fields[4];
        for (int f = 0; f < 4; ++f) fields[f] = history[f]->data() + 1 + offset;
        for (Kernel &k : kernels) RunLine(k, fields, g.inY, g.width, k.still.data() + offset);
        const Kernel &ref = kernels[0];
        for (size_t k = 1; k < kernels.size(); ++k) {
            const Kernel &t = kernels[k];
            if (std::memcmp(t.even.data(), ref.even.data(), columns) != 0) Finding();
            if (std::memcmp(t.odd.data(), ref.odd.data(), columns) != 0) Finding();
            if (std::memcmp(t.still.data() + offset, ref.still.data() + offset, size_t(g.inY)) != 0) Finding();
        }
    }
}

struct StateCloser {
    DeintState *s;
    ~StateCloser() {
        if (s != nullptr) DeintDestroy(s);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    Geometry g{};
    // Mostly sizes the deinterlacer takes (128 and more, 4 lines and more),
    // now and then one it must refuse.
    const uint32_t shape = in.Take(1);
    g.width = int32_t(in.Take(2) % 1024);
    if (shape % 8 != 0) g.width = 128 + g.width % 400;
    g.fieldHeight = int32_t(in.Take(1) % 40);
    if (shape % 8 != 0) g.fieldHeight = 4 + g.fieldHeight % 24;
    g.inY = g.width + int32_t(in.Take(1) % 40);
    g.inUV = g.width / 2 + int32_t(in.Take(1) % 24);
    g.outY = g.width + int32_t(in.Take(1) % 24);
    g.outUV = g.width / 2 + int32_t(in.Take(1) % 16);
    if (shape % 16 == 8) g.inY -= 1;  // a pitch below the width

    StateCloser state{nullptr};
    const int32_t created = DeintCreate(&state.s, g.width, g.fieldHeight, g.inY, g.inUV, g.outY, g.outUV);
    if (created != 0) {
        if (state.s != nullptr) Finding();
        return 0;
    }

    const uint32_t regionCount = in.Take(1) % 7;  // 5 and 6: more than the deinterlacer keeps
    std::vector<DeintRegion> regions(regionCount);
    for (DeintRegion &r : regions) {
        r.x = int32_t(in.Take(2) % uint32_t(g.width + 16)) - 8;
        r.y = int32_t(in.Take(1) % uint32_t(2 * g.fieldHeight + 8)) - 4;
        r.w = int32_t(in.Take(2) % uint32_t(g.width + 16));
        r.h = int32_t(in.Take(1) % uint32_t(2 * g.fieldHeight + 8));
    }
    DeintSetRegions(state.s, regions.empty() ? nullptr : regions.data(), int32_t(regions.size()));

    const size_t lumaBytes = size_t(g.fieldHeight) * size_t(g.inY);
    const size_t chromaBytes = size_t(g.fieldHeight / 2) * size_t(g.inUV);
    std::vector<uint8_t> outY(size_t(2 * g.fieldHeight) * size_t(g.outY));
    std::vector<uint8_t> outU(size_t(g.fieldHeight) * size_t(g.outUV)), outV(outU.size());

    std::vector<Kernel> kernels = Kernels(g);
    // The kernels' history: the luma of the last four fields, newest first.
    std::vector<uint8_t> slots[4];
    for (auto &s : slots) s.assign(1 + lumaBytes, 0);
    std::vector<uint8_t> *history[4] = {&slots[0], &slots[1], &slots[2], &slots[3]};

    const uint32_t calls = 1 + in.Take(1) % 12;
    for (uint32_t c = 0; c < calls; ++c) {
        const uint32_t p = in.Take(1);
        const int32_t parity = p % 16 == 15 ? int32_t(p % 5) : int32_t(1 + c % 2);  // sometimes out of step or bad
        Field f{std::vector<uint8_t>(lumaBytes), std::vector<uint8_t>(chromaBytes), std::vector<uint8_t>(chromaBytes)};
        Fill(f.y, in);
        Fill(f.u, in);
        Fill(f.v, in);
        const int32_t r =
            DeintProcess(state.s, outY.data(), outU.data(), outV.data(), f.y.data(), f.u.data(), f.v.data(), parity);
        if ((parity == 1 || parity == 2) != (r == 0)) Finding();
        if (r != 0) continue;
        // The same field into the kernels' history.
        std::vector<uint8_t> *oldest = history[3];
        history[3] = history[2];
        history[2] = history[1];
        history[1] = history[0];
        history[0] = oldest;
        std::memcpy(history[0]->data() + 1, f.y.data(), lumaBytes);
        if (parity == 2) {
            // The parity-2 field is F0, the field before it F1.
            const std::vector<uint8_t> *fields[4] = {history[0], history[1], history[2], history[3]};
            CompareKernels(kernels, fields, g);
        }
    }
    return 0;
}
