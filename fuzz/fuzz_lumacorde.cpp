// Fuzzes libLumacorde, our H.264 library on libavcodec, as the module drives
// it: the input is an Annex B stream, cut into access units; each is given
// with a frame call and then calls without data until -1 or -2, then the
// stream is drained with flags 1 until -2. Every picture's planes and its
// user-data block are read whole, so a record that points past its planes
// shows under AddressSanitizer. The first byte picks the creation word's
// option bits.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "kestrova/companion/h264dec.h"
#include "streamfile.h"

namespace {

using kestrova::fuzz::Finding;
using kestrova::fuzz::Touch;

void ReadPicture(const OutFrame &f) {
    if (f.u32OutWidth == 0 || f.u32OutHeight == 0 || f.u32OutYStride < f.u32OutWidth ||
        f.u32OutUVStride < f.u32OutWidth / 2 || f.u32OutStruct > 2)
        Finding();
    for (int c = 0; c < 3; ++c)
        if (f.pucOutYUV[c] == nullptr) Finding();
    // A field's pitch skips the other field's rows: read only its own rows.
    for (uint32_t r = 0; r < f.u32OutHeight; ++r) Touch(f.pucOutYUV[0] + size_t(r) * f.u32OutYStride, f.u32OutWidth);
    for (int c = 1; c < 3; ++c)
        for (uint32_t r = 0; r < f.u32OutHeight / 2; ++r)
            Touch(f.pucOutYUV[c] + size_t(r) * f.u32OutUVStride, f.u32OutWidth / 2);
    if (f.pstOutUserData != nullptr) {
        const UserDataRec &u = *f.pstOutUserData;
        if (u.pucBytes == nullptr) Finding();
        Touch(u.pucBytes, u.u32ByteCount);
        if (u.u32ByteCount >= 7) u.pucBytes[6] = 0;  // the block must be writable
    }
}

// Gives one access unit, then asks until -1 or -2, as the module does; the
// library must stop answering.
void Feed(void *h, const uint8_t *unit, size_t n, uint64_t ts) {
    OutFrame f{};
    int32_t r = Hi264DecFrame(h, unit, static_cast<uint32_t>(n), ts, &f, HI264_FLAG_NONE);
    for (int guard = 0; r != -1 && r != -2; ++guard) {
        if (guard > 256) Finding();
        if (r == 0) ReadPicture(f);
        r = Hi264DecFrame(h, nullptr, 0, ts, &f, HI264_FLAG_NONE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t options = 0x20 | (data[0] & 0x50);  // always conceal; vary hand-out and strict bits
    H264CreateParam param{0, 0, 22, 18, 4, options, 0, 0};
    void *h = Hi264DecCreate(&param);
    if (h == nullptr) Finding();
    const auto units = kestrova::streamfile::SplitAccessUnits(data + 1, size - 1);
    uint64_t ts = 1;
    for (const auto &unit : units) Feed(h, unit.data(), unit.size(), ts++);
    // The drain: one picture per call, then -2 for good.
    OutFrame f{};
    for (int guard = 0;; ++guard) {
        if (guard > 256) Finding();
        const int32_t r = Hi264DecFrame(h, nullptr, 0, 0, &f, HI264_FLAG_DRAIN);
        if (r == -2) break;
        if (r == 0) ReadPicture(f);
    }
    Hi264DecDestroy(h);
    return 0;
}
