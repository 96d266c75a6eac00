/*
 * Cuts a buffer into ADTS frames by hopping from one header's length field to the next, and builds
 * such headers for raw AAC. In both directions the length counts the 7 header bytes. Frames found
 * before an error stay in the output vector.
 */
#include "adts.h"

namespace kestrova::tools {

bool SplitAdts(const std::vector<uint8_t> &s, std::vector<std::vector<uint8_t>> &frames, std::string &error) {
    frames.clear();
    size_t pos = 0;
    while (pos < s.size()) {
        // The mask ignores the version and CRC bits but insists on layer 0.
        if (s.size() - pos < 7 || s[pos] != 0xFF || (s[pos + 1] & 0xF6) != 0xF0) {
            error = "ADTS stream: no frame header at byte " + std::to_string(pos);
            return false;
        }
        // 13 bits spread over three bytes: low bits 0, then 0x19 and 0x7F, give 25 * 8 + 3 = 203.
        const size_t len = (size_t{s[pos + 3] & 0x03u} << 11) | (size_t{s[pos + 4]} << 3) | (s[pos + 5] >> 5);
        // A length of 0 would leave pos where it is and loop forever.
        if (len < 7 || len > s.size() - pos) {
            error = "ADTS stream: bad frame length at byte " + std::to_string(pos);
            return false;
        }
        frames.emplace_back(s.begin() + static_cast<ptrdiff_t>(pos), s.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    }
    return true;
}

std::vector<uint8_t> AdtsHeader(int objectType, int sampleRate, int channels, size_t payload) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    int index = -1;
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == sampleRate) index = i;
    const size_t len = payload + 7;
    if (index < 0 || len > 0x1FFF || objectType < 1 || objectType > 4 || channels < 1 || channels > 7) return {};
    return {0xFF,
            0xF1,  // MPEG-4, layer 0, no CRC
            static_cast<uint8_t>(((objectType - 1) << 6) | (index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
            static_cast<uint8_t>((len >> 3) & 0xFF),
            static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
            0xFC};
}

}  // namespace kestrova::tools
