// The picture buffer of a decoder instance.
#include "CLS_H264Decoder_picture.h"

#include <utility>

namespace kestrova {

bool PictureBuffer::Allocate(uint64_t bytes) {
    if (bytes > SIZE_MAX) return false;
    ByteBuffer buffer = AllocateBuffer(static_cast<std::size_t>(bytes));
    if (!buffer) return false;
    // The old buffer is replaced only once the new one exists, so a failure leaves bytes, size and
    // content mark untouched.
    picBuf_ = std::move(buffer);
    picBufSize_ = bytes;
    holds_ = Holds::kNothing;
    return true;
}

bool PictureBuffer::Reserve(uint64_t bytes) {
    if (bytes <= picBufSize_) return true;
    // FillOutput narrows the announced size to 32 bits, which this bound keeps lossless.
    if (bytes > UINT32_MAX) return false;
    return Allocate(bytes);
}

void PictureBuffer::Release() {
    picBuf_.reset();
    picBufSize_ = 0;
    holds_ = Holds::kNothing;
}

uint64_t PictureBuffer::AnnouncedBytes(uint32_t width, uint32_t height) const {
    const uint64_t frameBytes = 3ull * width * height;
    // Fields of 720x288 announce 622080 bytes; a 720x576 frame picture halves 1244160 to the same.
    return holds_ == Holds::kAssembledPair ? frameBytes : frameBytes / 2;
}

}  // namespace kestrova
