// Fuzzes the packet path on the stand-in companions: the input scripts the
// stand-in H.264 library (picture geometry, structure, result, user data)
// and the packet's header, then gives the packet bytes. The module is
// loaded and initialised once per process; each input opens one instance,
// decodes its packet, drains and releases it, so inputs do not share state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "module_env.h"

namespace {

using kestrova::fuzz::Input;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto &api = Env().api();
    fakectl_reset();
    int32_t handle = -1;
    const int32_t frameSize[2] = {256, 64};
    if (api.Create(&handle, frameSize) != 0) return 0;

    Input in{data, size};
    const uint32_t pictures = in.Take(1) % 4;
    for (uint32_t k = 0; k < pictures; ++k) {
        const uint32_t width = 8 + in.Take(1) * 2;
        const uint32_t height = 4 + in.Take(1) % 64;
        FakePicture p = kestrova::test::Picture(width, height, width + in.Take(1) % 16, width / 2 + in.Take(1) % 8, k,
                                                in.Take(1) % 3);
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
    // The header: declared length (honest or not), video length, a few
    // audio frames of a few hundred bytes at most (larger counts only cost
    // allocation time; the module's tests cover them).
    FrameHeader header{};
    const uint32_t lengthMode = in.Take(1);
    header.u32TimeStamp = in.Take(4);
    header.u32VFrameLen = in.Take(2);
    header.u16AFrameNum = static_cast<uint16_t>(in.Take(1) % 8);
    header.u16AFrameSize = static_cast<uint16_t>(in.Take(2) % 1024);
    header.u8ACoder = static_cast<uint8_t>(in.Take(1));
    std::vector<uint8_t> packet(sizeof header + in.size);
    header.s32FrameLen = lengthMode % 4 == 0 ? static_cast<int32_t>(in.Take(4)) : static_cast<int32_t>(packet.size());
    std::memcpy(packet.data(), &header, sizeof header);
    if (in.size > 0) std::memcpy(packet.data() + sizeof header, in.data, in.size);
    // Now and then a packet shorter than its header, in a buffer of its own length.
    if (lengthMode % 16 == 1) packet.resize(lengthMode / 16);
    const size_t length = packet.size();

    DecodeOutput out{};
    if (api.Decode(handle, packet.data(), static_cast<int32_t>(length), &out) == 0 && out.pucPicture != nullptr)
        kestrova::fuzz::Touch(out.pucPicture, out.u32PicSize);
    if (out.pucAudio != nullptr && out.s32AudioLen > 0)
        kestrova::fuzz::Touch(out.pucAudio, static_cast<size_t>(out.s32AudioLen));
    if (api.Decode(handle, nullptr, 0, &out) == 0 && out.pucPicture != nullptr)
        kestrova::fuzz::Touch(out.pucPicture, out.u32PicSize);
    api.Release(handle);
    return 0;
}
