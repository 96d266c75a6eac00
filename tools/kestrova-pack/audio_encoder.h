// A recording's audio as camera audio frames: decoded by libavcodec,
// resampled to mono at the camera codec's rate by libswresample, cut into
// frames of one duration and encoded by libavcodec.
#ifndef KESTROVA_PACK_AUDIO_ENCODER_H
#define KESTROVA_PACK_AUDIO_ENCODER_H

#include "av.h"
#include "status.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kestrova::pack {

using tools::Status;
namespace av = tools::av;

// A camera codec that kestrova-pack can encode to.
struct CameraCodec {
    const char *name;     // as --audio takes it
    uint8_t coder;        // Tonivale codec id
    const char *encoder;  // libavcodec encoder
    int defaultRate;
    bool fixedRate;     // decoded at 8000 Hz whatever was encoded
    int bitsPerSample;  // >0: a continuous byte stream, cut into frames here; 0: the encoder's own frames
};

// The codec of that name, or nullptr.
const CameraCodec *FindCameraCodec(const std::string &name);
// The names, for the help text: "g711a|g711u|...".
std::string CameraCodecNames();

struct AudioFrame {
    std::vector<uint8_t> bytes;
    int64_t startMs;  // from the start of the recording (its first picture)
};

// The sound it makes is one unbroken run of samples from the start of the
// recording on: silence up to where the recording's sound begins, and
// nothing of what comes before the start, to the sample. The first frame
// therefore starts with the first picture, and decoded sample n of the
// camera audio is the recording's time n / Rate(): the encoder's priming
// is left out of the input, and the source decoder's priming and skip
// samples are honoured through the decoded frames' times.
class CameraAudioEncoder {
public:
    // rate 0 and frameMs 0 take the codec's defaults. originMs: the time the
    // recording starts at, in milliseconds.
    Status Open(const AVStream *input, const CameraCodec &codec, int rate, int frameMs, int64_t originMs);
    // The time the recording starts at, where it is known only after Open
    // (before the first Decode).
    void SetOrigin(int64_t originMs) { originMs_ = originMs; }
    Status Decode(const AVPacket *packet);
    Status Finish();

    // The frames made so far, in time order; the caller takes them.
    std::deque<AudioFrame> &Frames() { return frames_; }
    // No frame that is still to come starts before this time.
    int64_t ClockMs() const { return clockMs_; }
    uint8_t Coder() const { return codec_->coder; }
    int Rate() const { return rate_; }
    int FrameSamples() const { return frameSamples_; }
    uint64_t Errors() const { return errors_; }

private:
    Status Receive();  // the decoder's frames into the FIFO
    // Samples of the camera's rate and format on the way to the FIFO, less
    // the encoder's priming still to leave out; null: silence.
    Status Feed(const uint8_t *samples, int64_t n);
    Status EncodeWhole(bool flush);
    Status Encode(AVFrame *frame);
    Status Emit(AudioFrame f, int64_t samples);

    const CameraCodec *codec_ = nullptr;
    av::CodecContextPtr dec_, enc_;
    av::SwrPtr swr_;
    av::FifoPtr fifo_;
    av::FramePtr decoded_, chunk_;
    av::PacketPtr packet_;
    AVRational inTimeBase_{1, 1};
    int rate_ = 8000;
    int frameSamples_ = 0;
    int64_t originMs_ = 0;
    bool started_ = false;  // the first decoded frame has set the start
    int64_t dropLeft_ = 0;  // output samples from before the start still to leave out
    int64_t startMs_ = 0;   // of the first sample of the FIFO: the start of the recording
    int64_t samplesOut_ = 0;
    int64_t primingLeft_ = 0;      // input samples still to leave out for the encoder's priming
    std::vector<uint8_t> stream_;  // encoded bytes not yet cut into a frame
    int64_t streamSamples_ = 0;    // samples in the frames cut so far
    int64_t clockMs_ = INT64_MIN;
    uint64_t errors_ = 0;
    std::deque<AudioFrame> frames_;
};

}  // namespace kestrova::pack

#endif
