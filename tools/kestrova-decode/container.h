// Pictures and sound in one Matroska or NUT file through libavformat:
// rawvideo (or FFV1) at each picture's own timestamp and 16-bit PCM.
#ifndef KESTROVA_DECODE_CONTAINER_H
#define KESTROVA_DECODE_CONTAINER_H

#include "av.h"
#include "output.h"
#include "status.h"

#include <cstdint>
#include <string>

namespace kestrova::decode {

class ContainerOut : public Output {
public:
    // `format` is libavformat's name (matroska, nut); "-" is standard output.
    // Nothing is written before Start.
    ContainerOut(const std::string &path, const std::string &format, bool lossless)
        : path_(path), format_(format), lossless_(lossless) {}
    ContainerOut(const ContainerOut &) = delete;
    ContainerOut &operator=(const ContainerOut &) = delete;
    ~ContainerOut() override;

    // The streams and the header: pictures of width x rows, and sound at
    // `rate` with `channels` (rate 0: none).
    Status Start(uint32_t width, uint32_t rows, uint32_t rate, uint32_t channels) override;
    Status Picture(const uint8_t *bytes, size_t size, int64_t ms) override;
    Status Sound(const uint8_t *pcm, size_t bytes) override;
    Status Close() override;
    uint64_t Squeezed() const override { return squeezed_; }

private:
    Status Send(AVPacket *packet, AVStream *stream, AVRational from);
    Status Encode(AVFrame *frame);

    std::string path_, format_;
    bool lossless_ = false;
    AVFormatContext *out_ = nullptr;
    AVStream *video_ = nullptr, *audio_ = nullptr;
    tools::av::CodecContextPtr encoder_;  // FFV1 with --lossless
    tools::av::PacketPtr packet_;
    uint32_t width_ = 0, rows_ = 0, channels_ = 1, rate_ = 0;
    int64_t lastMs_ = -1, samples_ = 0;
    uint64_t squeezed_ = 0;
    bool gone_ = false;  // the reader of a pipe went away
};

}  // namespace kestrova::decode

#endif
