// One stream's decoder instance: its H.264 decoder, picture buffer,
// deinterlacer, audio decoder and buffers, and the latest user data.
#ifndef KESTROVA_CLS_H264DECODER_H
#define KESTROVA_CLS_H264DECODER_H

#include <cstdint>

#include "CLS_H264Decoder_audio.h"
#include "CLS_H264Decoder_fields.h"
#include "CLS_H264Decoder_picture.h"
#include "codecs/AudioDecLib.h"
#include "codecs/VideoDecLib.h"
#include "kestrova/companion/h264dec.h"
#include "kestrova/kestrova.h"
#include "platform/lock.h"

namespace kestrova {

class CLS_H264Decoder {
public:
    // The bindings and the audio lock belong to the module and outlive the instance.
    CLS_H264Decoder(const CLS_VideoDecLib &video, const CLS_AudioDecLib &audio, platform::Lock *audioLock) noexcept;
    virtual ~CLS_H264Decoder();

    CLS_H264Decoder(const CLS_H264Decoder &) = delete;
    CLS_H264Decoder &operator=(const CLS_H264Decoder &) = delete;

    // A picture dimension as the instance opens for it: one that is not a
    // multiple of 16 grows by its own remainder (1080 -> 1088, 100 -> 104).
    static int64_t AdjustedDimension(int32_t size) { return static_cast<int64_t>(size) + size % 16; }

    // Opens the H.264 decoder and the picture buffer for width x height; 0 or -1.
    int32_t Initial(int32_t width, int32_t height);
    // Obtains the audio decoder handle; 0 or -1.
    int32_t OpenAudioHandle();

    // One packet into *out: 0 when out holds a picture, -1 otherwise.
    int32_t DecodePacket(const uint8_t *packet, int32_t length, DecodeOutput *out);
    // One picture the library still holds into *out: 0 when out holds it,
    // else the library's -1 or -2 (-1 also after too many answers that gave
    // nothing to hand out). Fields are taken until a pair is whole.
    int32_t DrainPicture(const uint8_t *packet, int32_t length, DecodeOutput *out);

private:
    void NoteLostPictures(int32_t result);
    bool CopyPicturePlanes(const OutFrame &frame);
    void FillOutput(DecodeOutput *out, const OutFrame &frame, bool picture) const;
    void TakeUserData(const OutFrame &frame);
    void DecodeAudio(const uint8_t *_pAudio, int32_t _iMaxLen);
    void ReleaseResources();

    // The module's video binding and audio lock.
    const CLS_VideoDecLib &m_video;
    platform::Lock *m_audioLock;

    void *m_hH264Dec = nullptr;
    H264CreateParam m_createParam{};
    // The library's picture record, filled by every Hi264DecFrame call.
    OutFrame m_outframe{};
    // m_pDeint, m_bDeintReady, m_iFieldParity and the drain's lone field.
    FieldAssembler m_fields;
    // m_pucPicBuf, its capacity and what it holds now.
    PictureBuffer m_picture;
    FrameHeader m_frmHeader{};
    char m_szUserText[256] = {};
    int32_t m_iUserVal1 = 0;
    int32_t m_iUserVal2 = 0;
    bool m_bFirstUserData = true;
    // m_iAudioDecHandle, m_ucEncAudioBuf, m_ucDecAudioBuf, m_iDecAudioOutSize,
    // m_pDecAudioBuf, m_iDecAudioBufSize and m_iDecAudioLen.
    AudioStage m_audioStage;

    // The H.264 library's running out of memory has been logged, and its
    // dropping of pictures the stream reordered deeper than announced.
    bool m_bNoMemoryLogged = false;
    bool m_bDroppedLogged = false;
};

}  // namespace kestrova

#endif
