// The audio stage: a packet's audio frames, one library call each, into one block.
#include <algorithm>
#include <cstring>

#include "CLS_H264Decoder_audio.h"

#include "CLS_H264Decoder.h"
#include "LogMessages.h"

namespace kestrova {

namespace {

constexpr int32_t kEncodedFrameBytes = 81920;
constexpr int32_t kInitialDecodedFrameBytes = 81920;
constexpr int64_t kLargestBlock = INT32_MAX;  // the width of the block's size and of s32AudioLen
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
    m_audioStage.Decode(m_frmHeader, _pAudio, _iMaxLen);
}

int32_t AudioStage::OpenHandle() {
    if (library_.m_pfnCreateAudioDecoder == nullptr) return KESTROVA_FAILED;
    const int32_t handle = library_.m_pfnCreateAudioDecoder();
    if (handle < 0) return KESTROVA_FAILED;
    audioDecHandle_ = handle;
    return KESTROVA_OK;
}

void AudioStage::CloseHandle() {
    if (audioDecHandle_ < 0) return;
    if (library_.m_pfnDeleteAudioDecoder != nullptr) library_.m_pfnDeleteAudioDecoder(audioDecHandle_);
    audioDecHandle_ = -1;
}

void AudioStage::ReleaseBuffers() {
    audioBlock_.reset();
    audioBlockSize_ = 0;
    encAudioBuf_.reset();
    decAudioBuf_.reset();
}

void AudioStage::Decode(const FrameHeader &header, const uint8_t *audio, int32_t maxLength) {
    const uint32_t count = header.u16AFrameNum;
    const uint32_t size = header.u16AFrameSize;
    const int32_t coder = header.u8ACoder;

    if (!MakeFrameBuffers()) return;
    decAudioLen_ = 0;

    const PFN_DecodeAudio decode = library_.m_pfnDecodeAudio;
    if (decode == nullptr) return;
    // Frames of 0 bytes hold no audio: there is nothing to decode, however
    // many the header announces.
    if (count == 0 || size == 0) return;

    // The frames the packet holds whole: those beyond its bytes are never
    // decoded (the loop below stops at the first of them).
    const uint32_t held = maxLength <= 0 ? 0 : std::min(count, static_cast<uint32_t>(maxLength) / size);
    // Set once per packet: later frames start from what the call before left.
    int32_t iLen = decAudioOutSize_;
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int64_t>(i + 1) * size > maxLength) {
            LogLocatedIn(logmsg::kAudioPacketShort, kFunction);
            return;
        }
        std::memcpy(encAudioBuf_.get(), audio + static_cast<std::size_t>(i) * size, size);
        int32_t iRet =
            decode(audioDecHandle_, coder, encAudioBuf_.get(), static_cast<int32_t>(size), decAudioBuf_.get(), &iLen);
        if (iRet == ERROR_PARAM_LENGTH) {
            LogLocatedIn(logmsg::kAudioNeedsMore, kFunction);
            decAudioBuf_.reset();
            decAudioOutSize_ = iLen;
            if (iLen >= 0) decAudioBuf_ = AllocateBuffer(static_cast<std::size_t>(iLen));
            if (!decAudioBuf_) {
                LogLocatedIn(logmsg::kAudioDecRebuild, kFunction);
                return;
            }
            if (!ReserveBlock(BlockFor(held - i, iLen), true)) return;
            iRet = decode(audioDecHandle_, coder, encAudioBuf_.get(), static_cast<int32_t>(size), decAudioBuf_.get(),
                          &iLen);
            if (iRet == ERROR_PARAM_LENGTH) {
                LogLocatedIn(logmsg::kAudioStillTooSmall, kFunction);
                return;
            }
        } else if (iRet == -1) {
            LogLine(logmsg::kAudioDecodeFailed, audioDecHandle_, coder, AddressNumber(encAudioBuf_.get()),
                    static_cast<int32_t>(size), AddressNumber(decAudioBuf_.get()), iLen);
            return;
        }
        if (iLen <= 0) return;
        // A library that reports more bytes than its output buffer holds
        // would have the copy read beyond it; such output is not taken.
        if (iLen > decAudioOutSize_) return;
        if (!ReserveBlock(BlockFor(held - i, iLen), decAudioLen_ > 0)) return;
        std::memcpy(audioBlock_.get() + decAudioLen_, decAudioBuf_.get(), static_cast<std::size_t>(iLen));
        decAudioLen_ += iLen;
    }
}

// The two frame buffers, each made when absent; false (logged) without the memory.
bool AudioStage::MakeFrameBuffers() {
    if (!encAudioBuf_) {
        encAudioBuf_ = AllocateBuffer(kEncodedFrameBytes);
        if (!encAudioBuf_) {
            LogLocatedIn(logmsg::kAudioEncBuffer, kFunction);
            return false;
        }
    }
    if (!decAudioBuf_) {
        decAudioBuf_ = AllocateBuffer(kInitialDecodedFrameBytes);
        if (!decAudioBuf_) {
            LogLocatedIn(logmsg::kAudioDecBuffer, kFunction);
            return false;
        }
        decAudioOutSize_ = kInitialDecodedFrameBytes;
    }
    return true;
}

// The block grows with what the frames decode to, never with what the
// header announces. When a frame's output of length bytes does not fit, it
// is made for every frame still to come (framesLeft, this one included) at
// this length if that takes at most kBlockAtOnce (so a usual packet gets
// its block at once); beyond, it grows to twice its size, at least to the
// audio so far and room for one more output of this length. It never takes
// more than the frames still to come could give at this length. A packet
// whose frames do not decode so reserves nothing for them.
int64_t AudioStage::BlockFor(uint32_t framesLeft, int32_t length) const {
    const int64_t needed = static_cast<int64_t>(decAudioLen_) + length;
    if (needed <= audioBlockSize_) return needed;
    const int64_t most = static_cast<int64_t>(decAudioLen_) + static_cast<int64_t>(framesLeft) * length;
    const int64_t grown = std::max({2 * static_cast<int64_t>(audioBlockSize_), needed + length, kBlockAtOnce});
    // Growth stops at the widest block there is; only a need beyond it fails.
    return std::min(most, std::max(needed, std::min(grown, kLargestBlock)));
}

// Makes the block hold at least bytes; it is only ever replaced by a larger
// one, and a size beyond 32 signed bits counts as a failed allocation, never
// attempted. With keep the audio of the packet so far moves into the new
// block and a failure leaves the old one as it was (kAudioBlockGrow);
// without, nothing in the old block is needed and it goes first
// (kAudioBlock).
bool AudioStage::ReserveBlock(int64_t bytes, bool keep) {
    if (bytes <= audioBlockSize_) return true;
    if (!keep) {
        audioBlock_.reset();
        audioBlockSize_ = 0;
    }
    ByteBuffer larger;
    if (bytes <= kLargestBlock) larger = AllocateBuffer(static_cast<std::size_t>(bytes));
    if (!larger) {
        LogLocatedIn(keep ? logmsg::kAudioBlockGrow : logmsg::kAudioBlock, kFunction);
        return false;
    }
    if (keep && decAudioLen_ > 0) std::memcpy(larger.get(), audioBlock_.get(), decAudioLen_);
    audioBlock_ = std::move(larger);
    audioBlockSize_ = static_cast<int32_t>(bytes);
    return true;
}

}  // namespace kestrova
