// The codecs of libTonivale behind one small interface.
#ifndef TONIVALE_CODECS_H
#define TONIVALE_CODECS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tonivale {

struct Format {
    int32_t sampleRate;
    int32_t channels;
};

// The decoder of one codec, with whatever state the codec carries from frame
// to frame.
class Codec {
public:
    virtual ~Codec() = default;
    // Decodes one encoded frame into pcm (16-bit little-endian, replacing its
    // content). false: the frame cannot be decoded.
    virtual bool Decode(const uint8_t *in, size_t n, std::vector<uint8_t> &pcm) = 0;
};

// A decoder for a codec id, or null for an unknown id or no memory.
std::unique_ptr<Codec> MakeCodec(int32_t coder);

// The output format of a codec id; for AAC read from the ADTS header at
// frame. false: unknown id or no readable header.
bool OutputFormat(int32_t coder, const uint8_t *frame, size_t n, Format &fmt);

}  // namespace tonivale

#endif
