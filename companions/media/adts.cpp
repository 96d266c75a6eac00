// ADTS frame headers, read and written.
#include "media/adts.h"

#include <array>

namespace kestrova::media {
namespace {

// A rate's place here is its 4-bit index in the header, so the order must stay: 44100 is index 4.
// Indices 13 to 15 lie past the end.
constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};

// The syncword and layer 0 in a header's 7 bytes.
bool Synced(const uint8_t *p, size_t n) { return n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

}  // namespace

bool ParseAdts(const uint8_t *p, size_t n, AdtsFrame &frame) {
    if (!Synced(p, n)) return false;
    const size_t rateIndex = (p[2] >> 2) & 0x0F;
    const int config = ((p[2] & 0x01) << 2) | (p[3] >> 6);
    frame.headerBytes = (p[1] & 0x01) ? 7 : 9;
    // The length is 13 bits over three bytes: two from p[3], eight from p[4], three from p[5].
    // With 0x80, 0x20 and 0x1F there it is 0x20 << 3 = 256.
    frame.frameBytes = (size_t{p[3] & 0x03u} << 11) | (size_t{p[4]} << 3) | (p[5] >> 5);
    // A length of at least the header's 7 bytes also keeps SplitAdts moving forward, so its loop
    // ends.
    if (frame.frameBytes < frame.headerBytes || frame.frameBytes > n) return false;
    frame.sampleRate = rateIndex < kRates.size() ? kRates[rateIndex] : 0;
    frame.channels = config == 7 ? 8 : config;
    return true;
}

bool SplitAdts(const uint8_t *p, size_t n, std::vector<std::vector<uint8_t>> &frames, std::string &error) {
    frames.clear();
    size_t pos = 0;
    AdtsFrame frame{};
    while (pos < n) {
        if (!ParseAdts(p + pos, n - pos, frame)) {
            // Synced is asked again to tell the two failures apart; a tail shorter than 7 bytes
            // counts as no header.
            error = std::string(Synced(p + pos, n - pos) ? "ADTS stream: bad frame length at byte "
                                                         : "ADTS stream: no frame header at byte ") +
                    std::to_string(pos);
            return false;
        }
        frames.emplace_back(p + pos, p + pos + frame.frameBytes);
        pos += frame.frameBytes;
    }
    return true;
}

std::vector<uint8_t> AdtsHeader(int objectType, int sampleRate, int channels, size_t payload) {
    int index = -1;
    for (size_t i = 0; i < kRates.size(); ++i)
        if (kRates[i] == sampleRate) index = static_cast<int>(i);
    const size_t len = payload + 7;
    if (index < 0 || len > 0x1FFF || objectType < 1 || objectType > 4 || channels < 1 || channels > 7) return {};
    // AAC LC at 44100 Hz in stereo gives 1 << 6 | 4 << 2 = 0x50 in the third byte.
    return {0xFF,
            0xF1,  // MPEG-4, layer 0, no CRC
            static_cast<uint8_t>(((objectType - 1) << 6) | (index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
            static_cast<uint8_t>((len >> 3) & 0xFF),
            static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
            0xFC};
}

}  // namespace kestrova::media
