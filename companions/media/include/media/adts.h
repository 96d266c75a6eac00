// AAC in ADTS: reading a frame header, splitting a stream into its frames,
// and the 7-byte header for a raw AAC frame.
#ifndef KESTROVA_MEDIA_ADTS_H
#define KESTROVA_MEDIA_ADTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::media {

// The fields of an ADTS frame header that its readers need.
struct AdtsFrame {
    size_t headerBytes;  // 7, or 9 with a CRC
    size_t frameBytes;   // the whole frame, header included
    int sampleRate;      // 0 for a rate index that names no rate
    int channels;        // 0: the channel layout is in the stream itself
};

// The header at p: the syncword and layer 0, and a frame length that covers
// the header and fits into the n bytes. false otherwise.
bool ParseAdts(const uint8_t *p, size_t n, AdtsFrame &frame);

// The frames of an ADTS stream, each with its header. false with a message
// naming the byte offset when something else than a whole frame is found;
// frames holds the whole frames before it.
bool SplitAdts(const uint8_t *p, size_t n, std::vector<std::vector<uint8_t>> &frames, std::string &error);

// An ADTS header (no CRC) for `payload` bytes of AAC with the given object
// type (2: AAC LC), sample rate and channel count; empty when the rate has
// no ADTS index or the frame is too long.
std::vector<uint8_t> AdtsHeader(int objectType, int sampleRate, int channels, size_t payload);

}  // namespace kestrova::media

#endif
