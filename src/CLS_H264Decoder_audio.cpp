// The audio stage: a packet's audio frames, one library call each, into one block.
#include <algorithm>
#include <cstring>

#include "CLS_H264Decoder.h"
#include "LogMessages.h"

namespace kestrova {

namespace {

constexpr int32_t kEncodedFrameBytes = 81920;
constexpr int32_t kInitialDecodedFrameBytes = 81920;
constexpr int64_t kLargestBlock = INT32_MAX;  // the width of m_iDecAudioBufSize and s32AudioLen
constexpr char kFunction[] = "CLS_H264Decoder::DecodeAudio";

// Addresses go into the diagnostic line as 32-bit numbers.
int32_t AddressNumber(const void *pointer) {
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
}

}  // namespace

void CLS_H264Decoder::DecodeAudio(const uint8_t *_pAudio, int32_t _iMaxLen) {
    const uint32_t count = m_frmHeader.u16AFrameNum;
    const uint32_t size = m_frmHeader.u16AFrameSize;
    const int32_t coder = m_frmHeader.u8ACoder;

    if (!m_ucEncAudioBuf) {
        m_ucEncAudioBuf = AllocateBuffer(kEncodedFrameBytes);
        if (!m_ucEncAudioBuf) {
            LogLocatedIn(logmsg::kAudioEncBuffer, kFunction);
            return;
        }
    }
    if (!m_ucDecAudioBuf) {
        m_ucDecAudioBuf = AllocateBuffer(kInitialDecodedFrameBytes);
        if (!m_ucDecAudioBuf) {
            LogLocatedIn(logmsg::kAudioDecBuffer, kFunction);
            return;
        }
        m_iDecAudioOutSize = kInitialDecodedFrameBytes;
    }
    m_iDecAudioLen = 0;

    const PFN_DecodeAudio decode = m_audio.m_pfnDecodeAudio;
    if (decode == nullptr) return;

    // The block is sized for the frames the packet holds whole: frames beyond
    // its bytes are never decoded (the loop below stops at the first of them).
    const uint32_t whole = size == 0 || _iMaxLen <= 0 ? 0 : static_cast<uint32_t>(_iMaxLen) / size;
    const uint32_t held = size == 0 ? count : std::min(count, whole);

    const int64_t blockBytes = static_cast<int64_t>(held) * m_iDecAudioOutSize;
    if (m_iDecAudioBufSize < blockBytes) {
        m_pDecAudioBuf.reset();
        m_iDecAudioBufSize = 0;
        // A size beyond 32 bits counts as a failed allocation and is never attempted.
        if (blockBytes <= kLargestBlock) m_pDecAudioBuf = AllocateBuffer(static_cast<std::size_t>(blockBytes));
        if (!m_pDecAudioBuf) {
            LogLocatedIn(logmsg::kAudioBlock, kFunction);
            return;
        }
        m_iDecAudioBufSize = static_cast<int32_t>(blockBytes);
    }

    // Set once per packet: later frames start from what the call before left.
    int32_t iLen = m_iDecAudioOutSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int64_t>(i + 1) * size > _iMaxLen) {
            LogLocatedIn(logmsg::kAudioPacketShort, kFunction);
            return;
        }
        std::memcpy(m_ucEncAudioBuf.get(), _pAudio + static_cast<std::size_t>(i) * size, size);
        int32_t iRet = decode(m_iAudioDecHandle, coder, m_ucEncAudioBuf.get(), static_cast<int32_t>(size),
                              m_ucDecAudioBuf.get(), &iLen);
        if (iRet == ERROR_PARAM_LENGTH) {
            LogLocatedIn(logmsg::kAudioNeedsMore, kFunction);
            m_ucDecAudioBuf.reset();
            m_iDecAudioOutSize = iLen;
            if (iLen >= 0) m_ucDecAudioBuf = AllocateBuffer(static_cast<std::size_t>(iLen));
            if (!m_ucDecAudioBuf) {
                LogLocatedIn(logmsg::kAudioDecRebuild, kFunction);
                return;
            }
            const int64_t grownBytes = static_cast<int64_t>(held) * iLen;
            if (m_iDecAudioBufSize < grownBytes) {
                ByteBuffer grown;
                if (grownBytes <= kLargestBlock) grown = AllocateBuffer(static_cast<std::size_t>(grownBytes));
                if (!grown) {
                    LogLocatedIn(logmsg::kAudioBlockGrow, kFunction);
                    return;
                }
                if (m_iDecAudioLen > 0) std::memcpy(grown.get(), m_pDecAudioBuf.get(), m_iDecAudioLen);
                m_pDecAudioBuf = std::move(grown);
                m_iDecAudioBufSize = static_cast<int32_t>(grownBytes);
            }
            iRet = decode(m_iAudioDecHandle, coder, m_ucEncAudioBuf.get(), static_cast<int32_t>(size),
                          m_ucDecAudioBuf.get(), &iLen);
            if (iRet == ERROR_PARAM_LENGTH) {
                LogLocatedIn(logmsg::kAudioStillTooSmall, kFunction);
                return;
            }
        } else if (iRet == -1) {
            LogLine(logmsg::kAudioDecodeFailed, m_iAudioDecHandle, coder, AddressNumber(m_ucEncAudioBuf.get()),
                    static_cast<int32_t>(size), AddressNumber(m_ucDecAudioBuf.get()), iLen);
            return;
        }
        if (iLen <= 0) return;
        if (!AppendDecodedAudio(iLen)) return;
    }
}

// A library that reports more bytes than it was offered would overrun the
// block; such output is not taken.
bool CLS_H264Decoder::AppendDecodedAudio(int32_t length) {
    if (length > m_iDecAudioOutSize ||
        static_cast<int64_t>(m_iDecAudioLen) + length > static_cast<int64_t>(m_iDecAudioBufSize)) {
        return false;
    }
    std::memcpy(m_pDecAudioBuf.get() + m_iDecAudioLen, m_ucDecAudioBuf.get(), static_cast<std::size_t>(length));
    m_iDecAudioLen += length;
    return true;
}

}  // namespace kestrova
