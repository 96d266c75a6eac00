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
// Up to this size the block is made at once for every frame still to come
// at the latest frame's length, as a usual packet needs it; beyond, it
// grows with what the frames decode to.
constexpr int64_t kBlockAtOnce = 1 << 20;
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
    // Frames of 0 bytes hold no audio: there is nothing to decode, however
    // many the header announces.
    if (count == 0 || size == 0) return;

    // The frames the packet holds whole: those beyond its bytes are never
    // decoded (the loop below stops at the first of them).
    const uint32_t held = _iMaxLen <= 0 ? 0 : std::min(count, static_cast<uint32_t>(_iMaxLen) / size);
    // The block grows with what the frames decode to, never with what the
    // header announces. When a frame's output does not fit, it is made for
    // every frame still to come at this frame's length if that takes at most
    // kBlockAtOnce (so a usual packet gets its block at once, as it always
    // did); beyond, it grows to twice its size, at least to the audio so far
    // and room for one more output of this length. It never takes more than
    // the frames still to come could give at this length. A packet whose
    // frames do not decode so reserves nothing for them.
    auto blockFor = [&](uint32_t frame, int32_t length) {
        const int64_t needed = static_cast<int64_t>(m_iDecAudioLen) + length;
        if (needed <= m_iDecAudioBufSize) return needed;
        const int64_t most = static_cast<int64_t>(m_iDecAudioLen) + static_cast<int64_t>(held - frame) * length;
        const int64_t grown = std::max({2 * static_cast<int64_t>(m_iDecAudioBufSize), needed + length, kBlockAtOnce});
        // Growth stops at the widest block there is; only a need beyond it fails.
        return std::min(most, std::max(needed, std::min(grown, kLargestBlock)));
    };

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
            if (!ReserveAudioBlock(blockFor(i, iLen), true)) return;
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
        // A library that reports more bytes than its output buffer holds
        // would have the copy read beyond it; such output is not taken.
        if (iLen > m_iDecAudioOutSize) return;
        if (!ReserveAudioBlock(blockFor(i, iLen), m_iDecAudioLen > 0)) return;
        std::memcpy(m_pDecAudioBuf.get() + m_iDecAudioLen, m_ucDecAudioBuf.get(), static_cast<std::size_t>(iLen));
        m_iDecAudioLen += iLen;
    }
}

// Makes the block hold at least bytes; it is only ever replaced by a larger
// one, and a size beyond 32 signed bits counts as a failed allocation, never
// attempted. With keep the audio of the packet so far moves into the new
// block and a failure leaves the old one as it was (record 576); without,
// nothing in the old block is needed and it goes first (record 529).
bool CLS_H264Decoder::ReserveAudioBlock(int64_t bytes, bool keep) {
    if (bytes <= m_iDecAudioBufSize) return true;
    if (!keep) {
        m_pDecAudioBuf.reset();
        m_iDecAudioBufSize = 0;
    }
    ByteBuffer larger;
    if (bytes <= kLargestBlock) larger = AllocateBuffer(static_cast<std::size_t>(bytes));
    if (!larger) {
        LogLocatedIn(keep ? logmsg::kAudioBlockGrow : logmsg::kAudioBlock, kFunction);
        return false;
    }
    if (keep && m_iDecAudioLen > 0) std::memcpy(larger.get(), m_pDecAudioBuf.get(), m_iDecAudioLen);
    m_pDecAudioBuf = std::move(larger);
    m_iDecAudioBufSize = static_cast<int32_t>(bytes);
    return true;
}

}  // namespace kestrova
