// The packet path: header checks, the H.264 collection loop, picture
// output (packed frames; field pictures go to the field assembler), user
// data, drain.
#include <cstring>

#include "CLS_H264Decoder.h"
#include "LogMessages.h"

namespace kestrova {

namespace {

constexpr int32_t kHeaderBytes = 32;
constexpr int32_t kFrameLenLimit = 0x200000;
// Pictures one drain call takes without handing one out before it gives
// up: 64 unusable ones, each perhaps behind the first field of its pair.
constexpr int32_t kMaxHeldBackInDrain = 128;

uint16_t ReadLE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void CopyRows(uint8_t *to, const uint8_t *from, uint32_t rowBytes, uint32_t rows, uint32_t pitch) {
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(to, from, rowBytes);
        to += rowBytes;
        from += pitch;
    }
}

bool HasAllPlanes(const OutFrame &frame) {
    return frame.pucOutYUV[0] != nullptr && frame.pucOutYUV[1] != nullptr && frame.pucOutYUV[2] != nullptr;
}

}  // namespace

int32_t CLS_H264Decoder::DecodePacket(const uint8_t *packet, int32_t length, DecodeOutput *out) {
    if (out == nullptr) return KESTROVA_FAILED;  // nothing to report into: no library call at all
    std::memset(out, 0, sizeof *out);
    // A packet shorter than its header is refused before anything is read from it.
    if (length < kHeaderBytes) return KESTROVA_FAILED;
    std::memcpy(&m_frmHeader, packet, sizeof m_frmHeader);
    if (length < m_frmHeader.s32FrameLen || m_frmHeader.s32FrameLen >= kFrameLenLimit) return KESTROVA_FAILED;
    // Video bytes that reach beyond the packet are never handed to the library.
    const uint64_t videoEnd = static_cast<uint64_t>(kHeaderBytes) + m_frmHeader.u32VFrameLen;
    if (videoEnd > static_cast<uint64_t>(length)) return KESTROVA_FAILED;

    const uint64_t timestamp = m_frmHeader.u32TimeStamp;
    const PFN_Hi264DecFrame decodeFrame = m_video.m_pfnHi264DecFrame;
    bool picture = false;
    std::memset(&m_outframe, 0, sizeof m_outframe);

    int32_t result = HI264_NEED_DATA;
    if (decodeFrame != nullptr) {
        result = decodeFrame(m_hH264Dec, packet + kHeaderBytes, m_frmHeader.u32VFrameLen, timestamp, &m_outframe,
                             HI264_FLAG_NONE);
    }
    while (result != HI264_NEED_DATA) {
        picture = false;
        if (result == HI264_DRAINED) break;
        NoteLostPictures(result);
        if (result == HI264_PICTURE && m_outframe.u32OutError == 0) {
            if (m_outframe.u32OutStruct == 0) {
                // A frame picture without all three planes is skipped, as the drain does.
                picture = HasAllPlanes(m_outframe) && CopyPicturePlanes(m_outframe);
            } else {
                picture = m_fields.Take(m_outframe, m_picture) == FieldAssembler::Result::kPicture;
            }
        }
        FillOutput(out, m_outframe, picture);
        if (picture) TakeUserData(m_outframe);
        result = decodeFrame(m_hH264Dec, nullptr, 0, timestamp, &m_outframe, HI264_FLAG_NONE);
    }

    const int32_t audioBytes = static_cast<int32_t>(static_cast<uint64_t>(length) - videoEnd);
    {
        platform::ScopedLock audioLock(m_audioLock);
        DecodeAudio(packet + videoEnd, audioBytes);
    }
    FillOutput(out, m_outframe, picture);
    return picture ? KESTROVA_OK : KESTROVA_FAILED;
}

bool CLS_H264Decoder::CopyPicturePlanes(const OutFrame &frame) {
    if (!HasAllPlanes(frame)) {
        LogLocated(logmsg::kPlanesMissing);
        return false;
    }
    const uint32_t width = frame.u32OutWidth;
    const uint32_t height = frame.u32OutHeight;
    const uint64_t lumaBytes = static_cast<uint64_t>(width) * height;
    const uint64_t chromaBytes = static_cast<uint64_t>(width / 2) * (height / 2);
    // The record announces 3*W*H/2 bytes, which for odd sizes is more than the planes fill.
    const uint64_t announced = 3ull * width * height / 2;
    const uint64_t packed = lumaBytes + 2 * chromaBytes;
    // A first field's chroma waiting in the buffer for its pair is kept.
    m_fields.KeepChroma(m_picture);
    if (!m_picture.Reserve(packed > announced ? packed : announced)) return false;
    // This picture takes the place of whatever the buffer held.
    m_picture.Hold(PictureBuffer::Holds::kFrame);

    uint8_t *to = m_picture.Bytes();
    CopyRows(to, frame.pucOutYUV[0], width, height, frame.u32OutYStride);
    CopyRows(to + lumaBytes, frame.pucOutYUV[1], width / 2, height / 2, frame.u32OutUVStride);
    CopyRows(to + lumaBytes + chromaBytes, frame.pucOutYUV[2], width / 2, height / 2, frame.u32OutUVStride);
    // The announced bytes past the packed planes hold zeros, not an earlier picture.
    if (announced > packed) std::memset(to + packed, 0, announced - packed);
    return true;
}

void CLS_H264Decoder::FillOutput(DecodeOutput *out, const OutFrame &frame, bool picture) const {
    if (picture) {
        const uint32_t width = frame.u32OutWidth;
        const uint32_t height = frame.u32OutHeight;
        out->pucPicture = m_picture.Bytes();
        out->u32PicSize = static_cast<uint32_t>(m_picture.AnnouncedBytes(width, height));
        out->u32PicWidth = width;
        out->u32PicHeight = height;
        out->u32PicReserved = 0;
    }
    const uint32_t pictureStamp = static_cast<uint32_t>(frame.u64OutTimeStamp);
    out->u32TimeStamp = pictureStamp != 0 ? pictureStamp : m_frmHeader.u32TimeStamp;
    out->pucAudio = m_audioStage.Block();
    out->s32AudioLen = m_audioStage.Length();
    out->u32UserVal1 = static_cast<uint32_t>(m_iUserVal1);
    out->u32UserVal2 = static_cast<uint32_t>(m_iUserVal2);
    std::memcpy(out->szUserText, m_szUserText, sizeof out->szUserText);
    out->szUserText[sizeof out->szUserText - 1] = '\0';
}

void CLS_H264Decoder::TakeUserData(const OutFrame &frame) {
    const UserDataRec *record = frame.pstOutUserData;
    if (record == nullptr) return;
    const uint32_t byteCount = record->u32ByteCount;
    if (byteCount < 6 || byteCount > 254) return;
    uint8_t *bytes = record->pucBytes;
    if (reinterpret_cast<uintptr_t>(bytes) < 0xFFFF) return;  // small values are no pointer
    const uint32_t textLength = ReadLE16(bytes + 4);
    if (textLength >= 248) return;

    std::memset(m_szUserText, 0, sizeof m_szUserText);
    m_iUserVal1 = ReadLE16(bytes);
    m_iUserVal2 = ReadLE16(bytes + 2);
    // A text that claims more bytes than the block holds is cut at the block's end.
    const uint32_t copied = textLength < byteCount - 6 ? textLength : byteCount - 6;
    std::memcpy(m_szUserText, bytes + 6, copied);

    if (m_bFirstUserData) {
        // Once per instance the first accepted block is cleared in the library's memory.
        std::memset(bytes, 0, byteCount < 7 ? byteCount : 7);
        m_bFirstUserData = false;
    }
}

// The library lost pictures, for want of memory or because the stream
// reorders deeper than it was told: each said once per instance. Either is
// "no picture this time", and the caller goes on asking.
void CLS_H264Decoder::NoteLostPictures(int32_t result) {
    if (result == HI264_NO_MEMORY && !m_bNoMemoryLogged) {
        LogLine(logmsg::kDecoderNoMemory);
        m_bNoMemoryLogged = true;
    } else if (result == HI264_PICTURES_DROPPED && !m_bDroppedLogged) {
        LogLine(logmsg::kDecoderDroppedPictures);
        m_bDroppedLogged = true;
    }
}

// A 0 from the drain always means a fresh picture in the record. A picture
// that cannot be handed out (damaged, a plane missing, the copy failing, a
// field that completes no frame) is passed over and the library asked again,
// as is the first field of a pair, which waits in the deinterlacer for its
// second, and an answer of no picture this time: up to kMaxHeldBackInDrain
// answers in one call. Only -1 and -2 end the drain. The record is left
// alone unless a picture is handed out.
int32_t CLS_H264Decoder::DrainPicture(const uint8_t *packet, int32_t length, DecodeOutput *out) {
    if (out == nullptr) {
        LogLocated(logmsg::kDrainWithoutOutput);
        return KESTROVA_FAILED;
    }
    const PFN_Hi264DecFrame decodeFrame = m_video.m_pfnHi264DecFrame;
    if (decodeFrame == nullptr) return KESTROVA_FAILED;
    // The first call hands the library the packet and length as received;
    // asking again for the next held picture hands it nothing.
    const uint8_t *data = packet;
    uint32_t dataLength = static_cast<uint32_t>(length);
    for (int32_t heldBack = 0; heldBack <= kMaxHeldBackInDrain; ++heldBack) {
        const int32_t result =
            decodeFrame(m_hH264Dec, data, dataLength, m_frmHeader.u32TimeStamp, &m_outframe, HI264_FLAG_DRAIN);
        NoteLostPictures(result);
        data = nullptr;
        dataLength = 0;
        if (result == HI264_NEED_DATA || result == HI264_DRAINED) {
            // No second field follows the first one taken: it comes out alone.
            if (const OutFrame *lone = m_fields.FlushLone(m_picture)) {
                FillOutput(out, *lone, true);
                return KESTROVA_OK;
            }
            return result;
        }
        // Any other answer but a picture is "no picture this time" (the
        // decoder lacked memory, or dropped pictures): the library still
        // holds what it has, and is asked again.
        if (result != HI264_PICTURE) continue;
        if (m_outframe.u32OutError != 0) continue;
        if (m_outframe.u32OutStruct == 0) {
            if (!HasAllPlanes(m_outframe) || !CopyPicturePlanes(m_outframe)) continue;
            FillOutput(out, m_outframe, true);
            return KESTROVA_OK;
        }
        // A drained field goes through the deinterlacer as a packet's does;
        // the pair's second field hands out the assembled frame.
        const FieldAssembler::Result taken = m_fields.Take(m_outframe, m_picture);
        if (taken == FieldAssembler::Result::kPicture) {
            FillOutput(out, m_outframe, true);
            return KESTROVA_OK;
        }
        if (taken == FieldAssembler::Result::kFirstField) m_fields.KeepLone(m_outframe);
    }
    return KESTROVA_FAILED;
}

}  // namespace kestrova
