// The picture buffer and the field pairing of a decoder instance.
#include "CLS_H264Decoder_picture.h"

#include <cstring>
#include <utility>

namespace kestrova {

bool PictureBuffer::Allocate(uint64_t bytes) {
    if (bytes > SIZE_MAX) return false;
    ByteBuffer buffer = AllocateBuffer(static_cast<std::size_t>(bytes));
    if (!buffer) return false;
    m_pucPicBuf = std::move(buffer);
    m_uPicBufSize = bytes;
    m_holds = Holds::kNothing;
    return true;
}

bool PictureBuffer::Reserve(uint64_t bytes) {
    if (bytes <= m_uPicBufSize) return true;
    if (bytes > UINT32_MAX) return false;
    return Allocate(bytes);
}

void PictureBuffer::Release() {
    m_pucPicBuf.reset();
    m_uPicBufSize = 0;
    m_holds = Holds::kNothing;
}

uint64_t PictureBuffer::AnnouncedBytes(uint32_t width, uint32_t height) const {
    const uint64_t frameBytes = 3ull * width * height;
    return m_holds == Holds::kAssembledPair ? frameBytes : frameBytes / 2;
}

void FieldPairing::FieldDone(bool taken) {
    if (m_iFieldParity == 1) m_bFirstFieldTaken = taken;
    m_iFieldParity = m_iFieldParity == 1 ? 2 : 1;
}

void FieldPairing::Restart() {
    m_iFieldParity = 1;
    m_bFirstFieldTaken = false;
    m_bLoneFieldHeld = false;
}

void FieldPairing::KeepLoneField(const OutFrame &record) {
    const uint32_t width = record.u32OutWidth;
    const uint32_t height = record.u32OutHeight;
    const uint32_t pitch = record.u32OutYStride;
    const uint64_t bytes = static_cast<uint64_t>(height) * pitch;
    if (bytes != m_uLoneFieldSize) {
        m_pucLoneField.reset();
        m_uLoneFieldSize = 0;
        if (bytes > UINT32_MAX) return;
        m_pucLoneField = AllocateBuffer(static_cast<std::size_t>(bytes));
        if (!m_pucLoneField) return;
        // The bytes between rows are never read for the picture; they start as zeros all the same.
        std::memset(m_pucLoneField.get(), 0, static_cast<std::size_t>(bytes));
        m_uLoneFieldSize = bytes;
    }
    const uint8_t *from = record.pucOutYUV[0];
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(m_pucLoneField.get() + static_cast<std::size_t>(r) * pitch,
                    from + static_cast<std::size_t>(r) * pitch, width);
    m_loneOutframe = record;
    for (uint8_t *&plane : m_loneOutframe.pucOutYUV) plane = nullptr;
    m_loneOutframe.pstOutUserData = nullptr;
    m_bLoneFieldHeld = true;
}

void FieldPairing::Release() {
    m_pucLoneField.reset();
    m_uLoneFieldSize = 0;
    m_bLoneFieldHeld = false;
}

}  // namespace kestrova
