// Fuzzes each audio codec of libTonivale on raw frames, with the module's
// output protocol: a frame is first offered a buffer of the size the input
// picks; on -2 the library names the size it needs, and the frame is
// offered exactly that. The library must never write more than it was
// offered (every offer is a buffer of exactly that size) nor report more.
// Input: codec selector, frame size (16 bits), first offer (16 bits), then
// the frames back to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "kestrova/companion/audiodec.h"
#include "tonivale.h"

namespace {

using kestrova::fuzz::Finding;
using kestrova::fuzz::Input;
using kestrova::fuzz::Touch;

constexpr int32_t kCoders[] = {TONIVALE_PCM16,        TONIVALE_G711_ALAW,
                               TONIVALE_G711_ULAW,    TONIVALE_IMA_ADPCM,
                               TONIVALE_AAC_ADTS,     TONIVALE_G726_16,
                               TONIVALE_G726_24,      TONIVALE_G726_32,
                               TONIVALE_G726_40,      TONIVALE_G726_16_AAL2,
                               TONIVALE_G726_24_AAL2, TONIVALE_G726_32_AAL2,
                               TONIVALE_G726_40_AAL2, 0};  // 0: no codec
// A 64 KB frame of 7-byte 8-channel ADTS frames decodes to about 150 MB.
constexpr int32_t kLargestNeed = 1 << 28;

int32_t Offer(int32_t handle, int32_t coder, const uint8_t *frame, int32_t length, int32_t offered) {
    std::vector<uint8_t> out(static_cast<size_t>(offered));
    int32_t io = offered;
    const int32_t r = DecodeAudio(handle, coder, frame, length, out.empty() ? nullptr : out.data(), &io);
    if (r == ERROR_PARAM_LENGTH) {
        if (io <= offered || io > kLargestNeed) Finding();  // asks for more than it had, within reason
        return io;
    }
    if (r != -1) {
        if (io > offered) Finding();
        if (io > 0) Touch(out.data(), static_cast<size_t>(io));
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = InitAudioDec() == 0;
    if (!ready) std::abort();
    Input in{data, size};
    const int32_t coder = kCoders[in.Take(1) % (sizeof kCoders / sizeof kCoders[0])];
    const uint32_t frameSize = in.Take(2);
    const int32_t firstOffer = static_cast<int32_t>(in.Take(2));
    const int32_t handle = CreateAudioDecoder();
    if (handle < 0) Finding();
    for (int k = 0; k < 256 && in.size > 0; ++k) {
        size_t got = 0;
        const uint8_t *p = in.Bytes(frameSize == 0 ? in.size : frameSize, got);
        // The frame in a buffer of its own, so a read past it shows.
        const std::vector<uint8_t> frame(p, p + got);
        const int32_t length = static_cast<int32_t>(frame.size());
        const int32_t need = Offer(handle, coder, frame.data(), length, firstOffer);
        if (need > 0 && Offer(handle, coder, frame.data(), length, need) != 0) Finding();  // -2 twice
    }
    DeleteAudioDecoder(handle);
    return 0;
}
