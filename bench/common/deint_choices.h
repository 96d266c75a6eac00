// deint_choices.h -- a deinterlacer variant by name, for the benchmarks that compare them: a kernel and
// the field step's choices after it, "avx512", "avx512/copy" (the field copied a row ahead instead of
// stored in the kernel's pass), "avx2/pass", "avx2/stored" (the first field's chroma through the
// state's store instead of written straight out, as the module did before).
#ifndef KESTROVA_BENCH_DEINT_CHOICES_H
#define KESTROVA_BENCH_DEINT_CHOICES_H

#include <algorithm>
#include <string>
#include <vector>

#include "deinterlace/deint_cpu.h"
// The field step's choices are the state's own (DeintState::storeInPass): this is a benchmark of
// internals, as the slot benchmarks are.
#include "deinterlace/deint_internal.h"

namespace bench_choices {

inline std::vector<std::string> SplitOn(const std::string &list, char sep) {
    std::vector<std::string> items;
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(sep, at), list.size());
        items.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// The kernel of the variant's name; false when it names none.
inline bool KernelOf(const std::string &choice, DeintKernel *kernel) {
    return DeintKernelFromName(SplitOn(choice, '/')[0].c_str(), kernel);
}

// The CPU flag mask under which DeintCreate takes the variant's kernel; false with a message.
inline bool MaskOf(const std::string &choice, uint32_t *mask, std::string &error) {
    const std::string name = SplitOn(choice, '/')[0];
    DeintKernel kernel = DeintKernel::Scalar;
    if (!DeintKernelFromName(name.c_str(), &kernel)) {
        error = "unknown kernel '" + name + "'";
        return false;
    }
    if (!DeintKernelRuns(kernel)) {
        error = "this processor does not run " + name;
        return false;
    }
    *mask = DeintKernelFlags(kernel);
    return true;
}

// A state of the variant's kernel (created under MaskOf's mask), null with a message.
inline DeintState *Create(const std::string &choice, int32_t width, int32_t fieldHeight, int32_t inYStride,
                          int32_t inUVStride, int32_t outYStride, int32_t outUVStride, std::string &error) {
    uint32_t mask = 0;
    if (!MaskOf(choice, &mask, error)) return nullptr;
    const DeintScopedCpuMask scoped(mask);
    DeintState *state = nullptr;
    if (DeintCreate(&state, width, fieldHeight, inYStride, inUVStride, outYStride, outUVStride) != DEINT_OK)
        error = "cannot create the deinterlacer";
    return state;
}

// Applies the variant's choices after its kernel to a state of that kernel; false with a message.
inline bool Apply(DeintState *state, const std::string &choice, std::string &error) {
    const std::vector<std::string> parts = SplitOn(choice, '/');
    for (size_t k = 1; k < parts.size(); ++k) {
        const std::string &c = parts[k];
        if (c == "copy") state->storeInPass = false;
        else if (c == "pass") state->storeInPass = true;
        else if (c == "stored") continue;  // the caller's: FirstField
        else {
            error = "unknown choice '" + c + "'";
            return false;
        }
    }
    return true;
}

// Whether the variant names the choice after its kernel.
inline bool HasChoice(const std::string &choice, const char *name) {
    const std::vector<std::string> parts = SplitOn(choice, '/');
    return std::find(parts.begin() + 1, parts.end(), name) != parts.end();
}

// A frame's first field as the module hands it over, its chroma written straight into the output frame
// (DeintProcessFirst), or with `stored` through the state's chroma store (DeintProcess).
inline int32_t FirstField(DeintState *state, bool stored, uint8_t *outY, uint8_t *outU, uint8_t *outV,
                          const uint8_t *inY, const uint8_t *inU, const uint8_t *inV) {
    if (stored) return DeintProcess(state, outY, outU, outV, inY, inU, inV, 1);
    return DeintProcessFirst(state, outU, outV, inY, inU, inV);
}

}  // namespace bench_choices

#endif
