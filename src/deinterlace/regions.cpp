// regions.cpp -- the weave regions a state keeps, and the version.
#include <cstdint>
#include <cstring>

#include "deinterlace/deint_internal.h"

namespace {

constexpr char kVersion[8] = "1.1.0.6";

bool RegionFits(const DeintRegion &r, int32_t width, int32_t frameHeight) {
    // 64-bit sums: x + w must not wrap for any pair of 32-bit values.
    return r.x >= 0 && r.x <= width && r.y >= 0 && r.y <= frameHeight && r.w >= 0 &&
           static_cast<int64_t>(r.x) + r.w <= width && r.h >= 0 && static_cast<int64_t>(r.y) + r.h <= frameHeight;
}

}  // namespace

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
