// The audio stage of a decoder instance: its audio decoder handle, the
// buffers one frame goes through, and the block of a packet's audio.
#ifndef KESTROVA_CLS_H264DECODER_AUDIO_H
#define KESTROVA_CLS_H264DECODER_AUDIO_H

#include <cstdint>

#include "Memory.h"
#include "codecs/AudioDecLib.h"
#include "kestrova/kestrova.h"

namespace kestrova {

class AudioStage {
public:
    // The binding belongs to the module and outlives the stage.
    explicit AudioStage(const CLS_AudioDecLib &library) noexcept : library_(library) {}

    AudioStage(const AudioStage &) = delete;
    AudioStage &operator=(const AudioStage &) = delete;

    // Obtains the audio decoder handle; 0 or -1.
    int32_t OpenHandle();
    // Gives the handle back to the library.
    void CloseHandle();
    // The audio frames that header announces, from audio (maxLength bytes
    // to the packet's end), decoded one library call each into the block.
    void Decode(const FrameHeader &header, const uint8_t *audio, int32_t maxLength);
    // The latest packet's audio, for the output record.
    uint8_t *Block() const { return audioBlock_.get(); }
    int32_t Length() const { return decAudioLen_; }
    void ReleaseBuffers();

private:
    bool MakeFrameBuffers();
    int64_t BlockFor(uint32_t framesLeft, int32_t length) const;
    bool ReserveBlock(int64_t bytes, bool keep);

    const CLS_AudioDecLib &library_;
    int32_t audioDecHandle_ = -1;
    // One encoded frame, copied out of the packet.
    ByteBuffer encAudioBuf_;
    // One frame's decoded output, of decAudioOutSize_ bytes.
    ByteBuffer decAudioBuf_;
    int32_t decAudioOutSize_ = 0;
    // The packet's decoded audio, decAudioLen_ of audioBlockSize_ bytes.
    ByteBuffer audioBlock_;
    int32_t audioBlockSize_ = 0;
    int32_t decAudioLen_ = 0;
};

}  // namespace kestrova

#endif
