// WAV files: finding the data chunk of one, and the header of a 16-bit PCM
// file.
#ifndef KESTROVA_MEDIA_WAV_H
#define KESTROVA_MEDIA_WAV_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::media {

// Where the data chunk of a WAV file is, and the block size its "fmt "
// chunk gives (0 without one before the data).
struct WavData {
    size_t offset;
    size_t bytes;
    uint32_t blockAlign;
};

// The data chunk of the n bytes of a WAV file. false with error empty when
// it is not a WAV file, with a message when it is a broken one.
bool FindWavData(const uint8_t *p, size_t n, WavData &data, std::string &error);

// The 44-byte header of a 16-bit PCM WAV file with dataBytes of samples
// (0xFFFFFFFF: "as long as it goes on"). false when dataBytes does not fit
// into a WAV file.
constexpr size_t kWavHeaderBytes = 44;
bool WavHeader(uint32_t rate, uint32_t channels, uint64_t dataBytes, uint8_t (&header)[kWavHeaderBytes]);

}  // namespace kestrova::media

#endif
