// Construction, opening and release of a decoder instance.
#include "CLS_H264Decoder.h"

#include "LogMessages.h"

namespace kestrova {

// Construction only stores the bindings and the lock; the instance becomes usable in later steps
// that report failure by result. Initial creates the library decoder first and the picture buffer
// second, while OpenAudioHandle separately obtains the audio handle. The destructor hands
// everything back through ReleaseResources, which skips a decoder handle that is null.
CLS_H264Decoder::CLS_H264Decoder(const CLS_VideoDecLib &video, const CLS_AudioDecLib &audio,
                                 platform::Lock *audioLock) noexcept
    : m_video(video), m_audioLock(audioLock), m_audioStage(audio) {}

CLS_H264Decoder::~CLS_H264Decoder() { ReleaseResources(); }

int32_t CLS_H264Decoder::Initial(int32_t width, int32_t height) {
    const int64_t adjustedWidth = AdjustedDimension(width);
    const int64_t adjustedHeight = AdjustedDimension(height);

    m_createParam = H264CreateParam{};
    // Rounds up to whole macroblocks: a width of 100 is adjusted to 104, and (104 + 15) / 16 gives
    // 7.
    m_createParam.u32WidthMB = static_cast<uint32_t>((adjustedWidth + 15) / 16);
    m_createParam.u32HeightMB = static_cast<uint32_t>((adjustedHeight + 15) / 16);
    m_createParam.u32Option0 = 4;
    m_createParam.u32Option1 = 48;

    if (m_video.m_pfnHi264DecCreate != nullptr) m_hH264Dec = m_video.m_pfnHi264DecCreate(&m_createParam);
    if (m_hH264Dec == nullptr) {
        LogLine(logmsg::kCreateDecoderFailed);
        return KESTROVA_FAILED;
    }

    // Three bytes per two pixels for 4:2:0, multiplied in 64 bits: 352 x 288 needs 152064 bytes.
    const uint64_t pictureBytes = static_cast<uint64_t>(3 * adjustedWidth * adjustedHeight / 2);
    if (!m_picture.Allocate(pictureBytes)) {
        // Undoes the creation above; the null handle keeps the destructor from destroying it
        // again.
        if (m_video.m_pfnHi264DecDestroy != nullptr) m_video.m_pfnHi264DecDestroy(m_hH264Dec);
        m_hH264Dec = nullptr;
        LogLine(logmsg::kPictureBufferFailed);
        return KESTROVA_FAILED;
    }
    return KESTROVA_OK;
}

int32_t CLS_H264Decoder::OpenAudioHandle() { return m_audioStage.OpenHandle(); }

void CLS_H264Decoder::ReleaseResources() {
    if (m_hH264Dec != nullptr) {
        if (m_video.m_pfnHi264DecDestroy != nullptr) m_video.m_pfnHi264DecDestroy(m_hH264Dec);
        m_hH264Dec = nullptr;
    }
    m_fields.Release();
    m_audioStage.CloseHandle();
    m_picture.Release();
    m_audioStage.ReleaseBuffers();
}

}  // namespace kestrova
