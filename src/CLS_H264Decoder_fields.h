// The field path of a decoder instance: field pictures paired and
// deinterlaced into whole frames in the picture buffer.
#ifndef KESTROVA_CLS_H264DECODER_FIELDS_H
#define KESTROVA_CLS_H264DECODER_FIELDS_H

#include <cstdint>
#include <memory>

#include "CLS_H264Decoder_picture.h"
#include "Memory.h"
#include "deinterlace/deint.h"
#include "kestrova/companion/h264dec.h"

namespace kestrova {

struct DeintStateDeleter {
    void operator()(DeintState *state) const noexcept { DeintDestroy(state); }
};
using DeintStatePtr = std::unique_ptr<DeintState, DeintStateDeleter>;

// Where the next field picture stands in its pair: the parity it goes to
// the deinterlacer with, and whether the pair's first field was taken.
class FieldPairing {
public:
    int32_t Parity() const { return fieldParity_; }
    bool FirstFieldTaken() const { return firstFieldTaken_; }
    // A field went to the deinterlacer with Parity(); taken is its verdict.
    // The counter flips whatever it was.
    void FieldDone(bool taken);
    // A new pair starts with the next field.
    void Restart();

private:
    int32_t fieldParity_ = 1;
    // The latest parity-1 field was taken by the deinterlacer: a refused
    // one (a plane missing) leaves its pair nothing to assemble.
    bool firstFieldTaken_ = false;
};

// The first field that a drain took while no second has followed it
// (should the library end without one, it comes out as a frame of its own):
// its luma at the field's own pitch (the deinterlacer reads a field at the
// pitch it was made for), and its record with the plane pointers cleared.
class LoneField {
public:
    // Keeps the luma and the record of field. Without the memory the field
    // only loses its chance to come out alone.
    void Keep(const OutFrame &field);
    bool Held() const { return held_; }
    void Drop() { held_ = false; }
    const uint8_t *Luma() const { return luma_.get(); }
    const OutFrame &Record() const { return record_; }
    void Release();

private:
    ByteBuffer luma_;
    uint64_t lumaBytes_ = 0;
    bool held_ = false;
    OutFrame record_{};
};

// The deinterlacer of an instance, the field geometry it was made for, the
// pairing of fields and the lone field of a drain. A second field has the
// deinterlacer write the pair's frame straight into the picture buffer.
class FieldAssembler {
public:
    // Outcome of a field picture: no picture, the assembled frame, or a
    // field that the deinterlacer took as a pair's first: one of structure
    // 1 waits for its second, and a drain may hand either out alone.
    enum class Result { kNoPicture, kPicture, kFirstField };

    // One field picture of the library; kPicture when picture holds the
    // pair's frame to hand out (for a picture of field's size).
    Result Take(const OutFrame &field, PictureBuffer &picture);
    // A drain keeps the first field it took (Take answered kFirstField).
    void KeepLone(const OutFrame &field) { lone_.Keep(field); }
    // The kept first field also goes in as the second field of its pair:
    // the deinterlacer then fills the missing lines from this field and its
    // own history, never from an older field's lines woven in. A new pair
    // starts afterwards. The record of the frame now in picture, or nullptr
    // when no field was kept or no frame could be made.
    const OutFrame *FlushLone(PictureBuffer &picture);
    // The picture buffer is about to be written over by other than the
    // pair's frame: a first field's chroma that waits in it for the
    // second field goes back into the deinterlacer.
    void KeepChroma(PictureBuffer &picture);
    void Release();

private:
    void Prepare(const OutFrame &field, PictureBuffer &picture);
    bool Deinterlace(PictureBuffer &picture, uint32_t width, uint32_t height, const uint8_t *y, const uint8_t *u,
                     const uint8_t *v);

    DeintStatePtr deint_;
    // The deinterlacer was made for the geometry below (or refused it for good).
    bool deintReady_ = false;
    // The latest creation of the deinterlacer lacked memory (and was logged).
    bool deintNoMemory_ = false;
    uint32_t deintWidth_ = 0;
    uint32_t deintHeight_ = 0;
    uint32_t deintYStride_ = 0;
    uint32_t deintUVStride_ = 0;
    FieldPairing pairing_;
    LoneField lone_;
};

}  // namespace kestrova

#endif
