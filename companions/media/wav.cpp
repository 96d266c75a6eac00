// WAV chunks: the data chunk found, the PCM header written.
#include "media/wav.h"

#include "media/le.h"

#include <cstring>

namespace kestrova::media {

bool FindWavData(const uint8_t *p, size_t n, WavData &data, std::string &error) {
    error.clear();
    if (n < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return false;
    data = {0, 0, 0};
    size_t pos = 12;
    while (pos + 8 <= n) {
        const uint32_t size = Get32(p + pos + 4);
        const size_t body = pos + 8;
        // The loop condition keeps body within n, so n - body cannot wrap, while body + size could
        // where size_t has 32 bits.
        if (size > n - body) {
            error = "WAV chunk runs past the end of the file";
            return false;
        }
        // The block size is bytes 12 and 13 of the chunk's body, hence the minimum of 14.
        if (std::memcmp(p + pos, "fmt ", 4) == 0 && size >= 14) data.blockAlign = Get16(p + body + 12);
        if (std::memcmp(p + pos, "data", 4) == 0) {
            data.offset = body;
            data.bytes = size;
            return true;
        }
        // Chunks start at even offsets: a size of 5 is followed by a padding byte that the size
        // leaves out.
        pos = body + size + (size & 1);
    }
    error = "WAV file without a data chunk";
    return false;
}

bool WavHeader(uint32_t rate, uint32_t channels, uint64_t dataBytes, uint8_t (&h)[kWavHeaderBytes]) {
    constexpr uint64_t kOpenEnded = 0xFFFFFFFFu;
    // The RIFF size also counts the 36 header bytes after its own field, so a larger dataBytes
    // would wrap its 32 bits.
    if (dataBytes != kOpenEnded && dataBytes > kOpenEnded - 36) return false;
    const auto data = static_cast<uint32_t>(dataBytes);
    // RIFF header, a 16-byte "fmt " chunk (PCM, 16 bits), the "data" chunk.
    std::memset(h, 0, sizeof h);
    std::memcpy(h, "RIFF", 4);
    // An open-ended file has 0xFFFFFFFF in both size fields; adding 36 to it would wrap to 35.
    Put32(h + 4, dataBytes == kOpenEnded ? data : 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);  // PCM
    Put16(h + 22, static_cast<uint16_t>(channels));
    Put32(h + 24, rate);
    Put32(h + 28, rate * channels * 2);
    Put16(h + 32, static_cast<uint16_t>(channels * 2));
    Put16(h + 34, 16);  // bits per sample
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, data);
    return true;
}

}  // namespace kestrova::media
