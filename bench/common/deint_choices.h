// deint_choices.h -- a deinterlacer variant by name, for the benchmarks that compare them: a kernel and
// the field step's choices after it, "avx512", "avx512/copy" (the field copied a row ahead instead of
// stored in the kernel's pass), "avx2/pass".
#ifndef KESTROVA_BENCH_DEINT_CHOICES_H
#define KESTROVA_BENCH_DEINT_CHOICES_H

#include <algorithm>
#include <string>
#include <vector>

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
inline bool KernelOf(const std::string &spec, DeintKernel *kernel) {
    return DeintKernelFromName(SplitOn(spec, '/')[0].c_str(), kernel);
}

// Forces the variant's kernel on the state and applies its choices; false with a message.
inline bool Apply(DeintState *state, const std::string &spec, std::string &error) {
    const std::vector<std::string> parts = SplitOn(spec, '/');
    DeintKernel kernel = DeintKernel::Scalar;
    if (!DeintKernelFromName(parts[0].c_str(), &kernel)) {
        error = "unknown kernel '" + parts[0] + "'";
        return false;
    }
    if (DeintForceKernel(state, kernel) != DEINT_OK) {
        error = "this processor does not run " + parts[0];
        return false;
    }
    for (size_t k = 1; k < parts.size(); ++k) {
        const std::string &c = parts[k];
        if (c == "copy") state->storeInPass = false;
        else if (c == "pass") state->storeInPass = true;
        else {
            error = "unknown choice '" + c + "'";
            return false;
        }
    }
    return true;
}

}  // namespace bench_choices

#endif
