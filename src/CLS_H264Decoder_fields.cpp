// The field path: pairing, the deinterlacer's lifetime, assembled frames and
// the lone field of a drain.
#include "CLS_H264Decoder_fields.h"

#include <cstring>

#include "LogMessages.h"

namespace kestrova {

namespace {

// The deinterlacer writes every column of a frame's rows, but the chroma
// doubling writes two rows for each of a field's floor(H/2) chroma rows:
// for an odd field height the last chroma row stays unwritten, and so do
// the bytes by which W*H/2 exceeds H chroma rows of floor(W/2) (and the
// announced last byte of an odd W*H). They are handed out as zeros, not as
// what an earlier picture left there.
void ClearUnwrittenFrameBytes(uint8_t *to, uint32_t width, uint32_t height) {
    const uint32_t chromaWidth = width / 2;
    const uint64_t lumaBytes = 2ull * width * height;
    const uint64_t chromaBytes = static_cast<uint64_t>(width) * height / 2;
    const uint64_t written = static_cast<uint64_t>(height & ~1u) * chromaWidth;
    for (int plane = 0; plane < 2; ++plane)
        std::memset(to + lumaBytes + plane * chromaBytes + written, 0, chromaBytes - written);
    const uint64_t filled = lumaBytes + 2 * chromaBytes;
    std::memset(to + filled, 0, 3ull * width * height - filled);
}

// The planes of the frame a pair of fields of width x height makes in the
// picture buffer's bytes: 2H luma rows of W, then two chroma planes of
// W * H / 2 bytes.
struct FramePlanes {
    uint8_t *y, *u, *v;
};

FramePlanes PlanesOf(uint8_t *to, uint32_t width, uint32_t height) {
    const uint64_t lumaBytes = 2ull * width * height;
    const uint64_t chromaBytes = static_cast<uint64_t>(width) * height / 2;
    return {to, to + lumaBytes, to + lumaBytes + chromaBytes};
}

}  // namespace

void FieldPairing::FieldDone(bool taken) {
    if (fieldParity_ == 1) firstFieldTaken_ = taken;
    fieldParity_ = fieldParity_ == 1 ? 2 : 1;
}

void FieldPairing::Restart() {
    fieldParity_ = 1;
    firstFieldTaken_ = false;
}

void LoneField::Keep(const OutFrame &field) {
    const uint32_t width = field.u32OutWidth;
    const uint32_t height = field.u32OutHeight;
    const uint32_t pitch = field.u32OutYStride;
    const uint64_t bytes = static_cast<uint64_t>(height) * pitch;
    if (bytes != lumaBytes_) {
        luma_.reset();
        lumaBytes_ = 0;
        if (bytes > UINT32_MAX) return;
        luma_ = AllocateBuffer(static_cast<std::size_t>(bytes));
        if (!luma_) return;
        // The bytes between rows are never read for the picture; they start as zeros all the same.
        std::memset(luma_.get(), 0, static_cast<std::size_t>(bytes));
        lumaBytes_ = bytes;
    }
    const uint8_t *from = field.pucOutYUV[0];
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(luma_.get() + static_cast<std::size_t>(r) * pitch, from + static_cast<std::size_t>(r) * pitch,
                    width);
    record_ = field;
    for (uint8_t *&plane : record_.pucOutYUV) plane = nullptr;
    record_.pstOutUserData = nullptr;
    held_ = true;
}

void LoneField::Release() {
    luma_.reset();
    lumaBytes_ = 0;
    held_ = false;
}

FieldAssembler::Result FieldAssembler::Take(const OutFrame &field, PictureBuffer &picture) {
    const uint32_t width = field.u32OutWidth;
    const uint32_t height = field.u32OutHeight;
    // A field of another size or pitch than the deinterlacer was made for
    // gets a new deinterlacer, so the stream goes on.
    const bool sameGeometry = width == deintWidth_ && height == deintHeight_ && field.u32OutYStride == deintYStride_ &&
                              field.u32OutUVStride == deintUVStride_;
    if (!deintReady_ || !sameGeometry) Prepare(field, picture);

    // Whatever this field is, a first field a drain kept is no longer alone.
    lone_.Drop();
    // A first field always starts a pair, so a second field the library
    // lost costs only its own pair.
    if (field.u32OutStruct == 1) pairing_.Restart();
    // A second field with no first field before it (that one was lost, or
    // the stream starts with it) is woven with no other field: it goes in
    // as a first field would, so the deinterlacer's history stays in order,
    // and pairs with nothing. A drain may still hand it out alone.
    if (field.u32OutStruct != 1 && pairing_.Parity() == 1) {
        picture.DropAssembledPair();
        const uint8_t *const *in = field.pucOutYUV;
        const bool taken = deint_ && DeintTakeField(deint_.get(), in[0], in[1], in[2], 1) == DEINT_OK;
        return taken ? Result::kFirstField : Result::kNoPicture;
    }
    const int32_t parity = pairing_.Parity();
    bool taken = false;
    if (deint_) {
        const uint8_t *const *in = field.pucOutYUV;
        // A second field assembles a frame only after its pair's first field
        // was taken: a refused one (a plane missing) left the deinterlacer
        // holding the pair before's chroma.
        if (parity == 2 && pairing_.FirstFieldTaken() && picture.Reserve(3ull * width * height)) {
            // A field the deinterlacer refuses writes no frame, so the
            // buffer's earlier frame is not handed out as this pair's.
            taken = Deinterlace(picture, width, height, in[0], in[1], in[2]);
        } else if (parity == 1 && picture.Reserve(3ull * width * height)) {
            // A first field: nothing the buffer holds is handed out after
            // it (a picture from before this call is the caller's no
            // longer), so its chroma goes straight into the frame it
            // begins; the second field then writes only the luma.
            picture.Hold(PictureBuffer::Holds::kNothing);
            const FramePlanes out = PlanesOf(picture.Bytes(), width, height);
            taken = DeintProcessFirst(deint_.get(), out.u, out.v, in[0], in[1], in[2]) == DEINT_OK;
        } else {
            // A first field without the buffer, or a second one that
            // assembles no frame (it is dropped): the deinterlacer takes
            // the field all the same and keeps its step.
            if (parity == 2) picture.DropAssembledPair();
            taken = DeintTakeField(deint_.get(), in[0], in[1], in[2], parity) == DEINT_OK;
        }
    }
    pairing_.FieldDone(taken);

    // A second field yields the assembled frame only while the picture
    // buffer holds a whole frame that the deinterlacer wrote; nothing else
    // is ever handed out as one.
    if (field.u32OutStruct == 2 && picture.Content() == PictureBuffer::Holds::kAssembledPair) return Result::kPicture;
    return taken && parity == 1 ? Result::kFirstField : Result::kNoPicture;
}

const OutFrame *FieldAssembler::FlushLone(PictureBuffer &picture) {
    if (!lone_.Held()) return nullptr;
    lone_.Drop();
    pairing_.Restart();
    const OutFrame &lone = lone_.Record();
    const uint32_t width = lone.u32OutWidth;
    const uint32_t height = lone.u32OutHeight;
    picture.DropAssembledPair();
    if (!deint_ || !picture.Reserve(3ull * width * height)) return nullptr;
    // A second field's chroma is not read: the first field's serves.
    if (!Deinterlace(picture, width, height, lone_.Luma(), nullptr, nullptr)) return nullptr;
    return &lone;
}

// The deinterlacer knows whether the pair's chroma waits in the output
// (after DeintProcessFirst, which only ever had the picture buffer's
// planes of this geometry); otherwise the call does nothing.
void FieldAssembler::KeepChroma(PictureBuffer &picture) {
    if (!deint_) return;
    const FramePlanes out = PlanesOf(picture.Bytes(), deintWidth_, deintHeight_);
    DeintKeepChroma(deint_.get(), out.u, out.v);
}

void FieldAssembler::Release() {
    deint_.reset();
    deintReady_ = false;
    lone_.Release();
}

// The deinterlacer writes the frame of a second field straight into the
// picture buffer, which holds 3*W*H bytes; true when it did. The buffer
// holds the assembled pair then, and nothing to hand out otherwise.
bool FieldAssembler::Deinterlace(PictureBuffer &picture, uint32_t width, uint32_t height, const uint8_t *y,
                                 const uint8_t *u, const uint8_t *v) {
    const FramePlanes out = PlanesOf(picture.Bytes(), width, height);
    ClearUnwrittenFrameBytes(out.y, width, height);
    const bool written = DeintProcess(deint_.get(), out.y, out.u, out.v, y, u, v, 2) == DEINT_OK;
    picture.Hold(written ? PictureBuffer::Holds::kAssembledPair : PictureBuffer::Holds::kNothing);
    return written;
}

void FieldAssembler::Prepare(const OutFrame &field, PictureBuffer &picture) {
    const uint32_t width = field.u32OutWidth;
    const uint32_t height = field.u32OutHeight;
    deint_.reset();
    // A retry after a creation that lacked memory keeps the field counter:
    // the field that failed flipped it, so the pair stays in step and only
    // the fields before the retry are lost. Otherwise a frame of the old
    // deinterlacer completes no pair of the new one.
    if (!deintNoMemory_) {
        picture.DropAssembledPair();
        pairing_.Restart();
        lone_.Drop();
    }

    // Output pitches pack the frame's rows without gaps. A refused size
    // leaves no deinterlacer for this geometry: its fields then give no
    // picture. A deinterlacer that lacked the memory is not ready, and the
    // next field picture tries again.
    DeintState *state = nullptr;
    const int32_t result = DeintCreate(
        &state, static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(field.u32OutYStride),
        static_cast<int32_t>(field.u32OutUVStride), static_cast<int32_t>(width), static_cast<int32_t>(width / 2));
    deint_.reset(state);
    deintReady_ = result != DEINT_ERR_RESOURCES;
    if (result == DEINT_ERR_RESOURCES) {
        // Said once until a creation succeeds again.
        if (!deintNoMemory_) LogLine(logmsg::kDecoderNoMemory);
        deintNoMemory_ = true;
    } else {
        deintNoMemory_ = false;
    }
    deintWidth_ = width;
    deintHeight_ = height;
    deintYStride_ = field.u32OutYStride;
    deintUVStride_ = field.u32OutUVStride;
}

}  // namespace kestrova
