// The picture buffer an instance hands its pictures out of, and the pairing
// of field pictures into the frames the deinterlacer assembles there.
#ifndef KESTROVA_CLS_H264DECODER_PICTURE_H
#define KESTROVA_CLS_H264DECODER_PICTURE_H

#include <cstdint>

#include "Memory.h"
#include "kestrova/companion/h264dec.h"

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

    uint8_t *Bytes() const { return m_pucPicBuf.get(); }
    Holds Content() const { return m_holds; }
    void Hold(Holds what) { m_holds = what; }
    // An assembled pair no longer completes the pairing (a second field
    // that assembles none, a new deinterlacer): it is not handed out again.
    void DropAssembledPair() {
        if (m_holds == Holds::kAssembledPair) m_holds = Holds::kNothing;
    }
    // The bytes the output record announces for what the buffer holds, for
    // a picture of W x H: a frame is W x H, an assembled pair's fields are.
    uint64_t AnnouncedBytes(uint32_t width, uint32_t height) const;

private:
    ByteBuffer m_pucPicBuf;
    uint64_t m_uPicBufSize = 0;
    Holds m_holds = Holds::kNothing;
};

// Where the next field picture stands in its pair: the parity it goes to the
// deinterlacer with, whether the pair's first field was taken, and the first
// field that a drain took while no second has followed it (should the
// library end without one, it comes out as a frame of its own).
class FieldPairing {
public:
    int32_t Parity() const { return m_iFieldParity; }
    bool FirstFieldTaken() const { return m_bFirstFieldTaken; }
    // A field went to the deinterlacer with Parity(); taken is its verdict.
    // The counter flips whatever it was.
    void FieldDone(bool taken);
    // A new pair starts with the next field; no field is kept alone.
    void Restart();

    // Keeps the luma of the first field in record, at the field's own pitch
    // (the deinterlacer reads a field at the pitch it was made for), and
    // the record with its plane pointers cleared. Without the memory the
    // field only loses its chance to come out alone.
    void KeepLoneField(const OutFrame &record);
    bool LoneFieldHeld() const { return m_bLoneFieldHeld; }
    void DropLoneField() { m_bLoneFieldHeld = false; }
    const uint8_t *LoneLuma() const { return m_pucLoneField.get(); }
    const OutFrame &LoneRecord() const { return m_loneOutframe; }
    void Release();

private:
    int32_t m_iFieldParity = 1;
    // The latest parity-1 field was taken by the deinterlacer: a refused
    // one (a plane missing) leaves its pair nothing to assemble.
    bool m_bFirstFieldTaken = false;
    ByteBuffer m_pucLoneField;
    uint64_t m_uLoneFieldSize = 0;
    bool m_bLoneFieldHeld = false;
    OutFrame m_loneOutframe{};
};

}  // namespace kestrova

#endif
