// Fuzzes the packet path: the input is split into a script for the
// stand-in H.264 library (picture geometry, structure, user data) and a
// packet, decoded by a private copy of the module.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "module_env.h"

namespace {

using kestrova::test::Layout;
using kestrova::test::ModuleEnv;

ModuleEnv &Env() {
    static ModuleEnv *env = [] {
        auto *e = new ModuleEnv(Layout{});
        e->api().Initial();
        return e;
    }();
    return *env;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint32_t Take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) v = v << 8 | *data;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ModuleEnv &env = Env();
    const auto &api = env.api();
    int32_t handle = -1;
    const int32_t frameSize[2] = {256, 64};
    if (api.Create(&handle, frameSize) != 0) return 0;

    Reader in{data, size};
    const uint32_t pictures = in.Take(1) % 4;
    for (uint32_t k = 0; k < pictures; ++k) {
        const uint32_t width = 8 + in.Take(1) * 2;
        const uint32_t height = 4 + in.Take(1) % 64;
        FakePicture p = kestrova::test::Picture(width, height, width + in.Take(1) % 16, width / 2 + in.Take(1) % 8,
                                                k, in.Take(1) % 3);
        p.result = static_cast<int32_t>(in.Take(1) % 4) - 2;
        p.missingPlanes = in.Take(1) % 8 == 0 ? 1 : 0;
        if (in.Take(1) % 2 == 1) {
            const uint32_t n = in.Take(1);
            p.userData = 1;
            p.udLength = n < sizeof p.udBytes ? n : sizeof p.udBytes;
            for (uint32_t i = 0; i < p.udLength; ++i) p.udBytes[i] = static_cast<uint8_t>(in.Take(1));
            p.udByteCount = p.udLength;
        }
        fakectl_h264_push(&p);
    }
    DecodeOutput out{};
    api.Decode(handle, in.data, static_cast<int32_t>(in.size), &out);
    api.Decode(handle, nullptr, 0, &out);
    api.Release(handle);
    fakectl_reset();
    return 0;
}
