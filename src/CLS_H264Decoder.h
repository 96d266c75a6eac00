// One stream's decoder instance: its H.264 decoder, picture buffer,
// deinterlacer, audio decoder and buffers, and the latest user data.
#ifndef KESTROVA_CLS_H264DECODER_H
#define KESTROVA_CLS_H264DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CLS_H264Decoder_picture.h"
#include "Memory.h"
#include "codecs/AudioDecLib.h"
#include "codecs/VideoDecLib.h"
#include "deinterlace/deint.h"
#include "kestrova/companion/h264dec.h"
#include "kestrova/kestrova.h"
#include "platform/lock.h"

namespace kestrova {

struct DeintStateDeleter {
    void operator()(DeintState *state) const noexcept { DeintDestroy(state); }
};
using DeintStatePtr = std::unique_ptr<DeintState, DeintStateDeleter>;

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
    // Outcome of a field picture: no picture, the assembled frame, or a
    // first field that the deinterlacer took and that waits for its second.
    enum class FieldResult { kNoPicture, kPicture, kFirstField };

    FieldResult TakeFieldPicture();
    void NoteLostPictures(int32_t result);
    bool AssembleLoneField();
    bool DeinterlaceIntoPictureBuffer(uint32_t width, uint32_t height, const uint8_t *y, const uint8_t *u,
                                      const uint8_t *v);
    void PrepareDeinterlacer(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride);
    bool HasAllPlanes() const;
    bool CopyPicturePlanes();
    void FillOutput(DecodeOutput *out, bool picture) const;
    void TakeUserData();
    void DecodeAudio(const uint8_t *_pAudio, int32_t _iMaxLen);
    bool ReserveAudioBlock(int64_t bytes, bool keep);
    void ReleaseResources();

    // The module's bindings and audio lock.
    const CLS_VideoDecLib &m_video;
    const CLS_AudioDecLib &m_audio;
    platform::Lock *m_audioLock;

    void *m_hH264Dec = nullptr;
    H264CreateParam m_createParam{};
    OutFrame m_outframe{};
    DeintStatePtr m_pDeint;
    bool m_bDeintReady = false;
    // The field counter (m_iFieldParity) and what the pair has so far.
    FieldPairing m_pairing;
    // m_pucPicBuf, its capacity and what it holds now.
    PictureBuffer m_picture;
    FrameHeader m_frmHeader{};
    ByteBuffer m_pDecAudioBuf;
    int32_t m_iDecAudioLen = 0;
    int32_t m_iDecAudioBufSize = 0;
    char m_szUserText[256] = {};
    int32_t m_iUserVal1 = 0;
    int32_t m_iUserVal2 = 0;
    bool m_bFirstUserData = true;
    int32_t m_iAudioDecHandle = -1;
    ByteBuffer m_ucEncAudioBuf;
    ByteBuffer m_ucDecAudioBuf;
    int32_t m_iDecAudioOutSize = 0;

    // The field geometry the deinterlacer was made for.
    uint32_t m_uDeintWidth = 0;
    uint32_t m_uDeintHeight = 0;
    uint32_t m_uDeintYStride = 0;
    uint32_t m_uDeintUVStride = 0;
    // The H.264 library's running out of memory has been logged, and its
    // dropping of pictures the stream reordered deeper than announced.
    bool m_bNoMemoryLogged = false;
    bool m_bDroppedLogged = false;
    // The latest creation of the deinterlacer lacked memory (and was logged).
    bool m_bDeintNoMemory = false;
};

}  // namespace kestrova

#endif
