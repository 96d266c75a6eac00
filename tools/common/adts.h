// AAC in ADTS: splitting a stream into its frames, and the 7-byte header
// for a raw AAC frame.
#ifndef KESTROVA_TOOLS_ADTS_H
#define KESTROVA_TOOLS_ADTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::tools {

// The frames of an ADTS stream, each with its header. false with a message
// naming the byte offset when something else than a whole frame is found.
bool SplitAdts(const std::vector<uint8_t> &stream, std::vector<std::vector<uint8_t>> &frames, std::string &error);

// An ADTS header (no CRC) for `payload` bytes of AAC with the given object
// type (2: AAC LC), sample rate and channel count; empty when the rate has
// no ADTS index or the frame is too long.
std::vector<uint8_t> AdtsHeader(int objectType, int sampleRate, int channels, size_t payload);

}  // namespace kestrova::tools

#endif
