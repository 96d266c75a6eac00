// Fuzzes the packet path through the module's exports with our real
// companions (libLumacorde on libavcodec, libTonivale) found beside the
// module. The input is a run of packets as a stream file holds them, each
// found by its header's s32FrameLen (a length that does not fit gives the
// rest of the input as the last packet); each packet is handed over in a
// buffer of exactly its length. The first byte picks the instance's size.
// The module is initialised once per process; each input opens, drains and
// releases its own instance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kestrova/kestrova.h"

namespace {

using kestrova::fuzz::Finding;
using kestrova::fuzz::Touch;

bool Ready() {
    static const bool ready = [] {
        if (Initial() != 0) std::abort();  // the companions are not beside the module
        return true;
    }();
    return ready;
}

void ReadRecord(int32_t result, const DecodeOutput &out) {
    if (result == 0) {
        if (out.pucPicture == nullptr) Finding();
        Touch(out.pucPicture, out.u32PicSize);
    }
    if (out.s32AudioLen < 0) Finding();
    if (out.s32AudioLen > 0) Touch(out.pucAudio, static_cast<size_t>(out.s32AudioLen));
    if (std::memchr(out.szUserText, 0, sizeof out.szUserText) == nullptr) Finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Ready();
    if (size < 1) return 0;
    static const int32_t kSizes[4][2] = {{64, 64}, {176, 144}, {352, 288}, {128, 96}};
    int32_t handle = -1;
    if (Create(&handle, kSizes[data[0] % 4]) != 0) Finding();
    size_t pos = 1;
    std::vector<uint8_t> packet;
    for (int n = 0; pos < size && n < 64; ++n) {
        size_t length = size - pos;
        if (length >= sizeof(FrameHeader)) {
            int32_t declared;
            std::memcpy(&declared, data + pos + offsetof(FrameHeader, s32FrameLen), sizeof declared);
            if (declared >= int32_t(sizeof(FrameHeader)) && size_t(declared) <= length) length = size_t(declared);
        }
        packet.assign(data + pos, data + pos + length);
        pos += length;
        DecodeOutput out;
        ReadRecord(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), out);
    }
    DecodeOutput out;
    for (int guard = 0;; ++guard) {
        if (guard > 256) Finding();
        const int32_t r = Decode(handle, nullptr, 0, &out);
        if (r != 0) break;
        ReadRecord(r, out);
    }
    Release(handle);
    return 0;
}
