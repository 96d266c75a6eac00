// The picture buffer an instance hands its pictures out of, and what it
// holds that may be handed out.
#ifndef KESTROVA_CLS_H264DECODER_PICTURE_H
#define KESTROVA_CLS_H264DECODER_PICTURE_H

#include <cstdint>

#include "Memory.h"

namespace kestrova {

// The bytes handed to the client, their capacity, and what they hold that
// may be handed out.
class PictureBuffer {
public:
    enum class Holds {
        kNothing,        // nothing to hand out: empty, grown, or overwritten in part
        kFrame,          // a frame picture, copied plane by plane
        kAssembledPair,  // a frame the deinterlacer wrote from a field pair
    };

    // A buffer of bytes in place of the current one; false without the
    // memory, the current one kept.
    bool Allocate(uint64_t bytes);
    // At least bytes: a larger need grows the buffer once (the larger one
    // is kept for later pictures, and holds nothing yet); false when that
    // fails, and the picture is dropped, never cut.
    bool Reserve(uint64_t bytes);
    void Release();

    uint8_t *Bytes() const { return picBuf_.get(); }
    Holds Content() const { return holds_; }
    void Hold(Holds what) { holds_ = what; }
    // An assembled pair no longer completes the pairing (a second field
    // that assembles none, a new deinterlacer): it is not handed out again.
    void DropAssembledPair() {
        if (holds_ == Holds::kAssembledPair) holds_ = Holds::kNothing;
    }
    // The bytes the output record announces for what the buffer holds, for
    // a picture of W x H: a frame is W x H, an assembled pair's fields are.
    uint64_t AnnouncedBytes(uint32_t width, uint32_t height) const;

private:
    ByteBuffer picBuf_;
    uint64_t picBufSize_ = 0;
    Holds holds_ = Holds::kNothing;
};

}  // namespace kestrova

#endif
