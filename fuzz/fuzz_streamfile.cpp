// Fuzzes what the stream-file tools read from outside: Annex B splitting,
// the sequence parameter set's picture size and packet decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "streamfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace sf = kestrova::streamfile;
    const auto units = sf::SplitAccessUnits(data, size);
    size_t total = 0;
    for (const auto &u : units) total += u.size();
    if (total > 4 * size + 64) __builtin_trap();  // start codes at most are added

    uint32_t width = 0;
    uint32_t height = 0;
    sf::FindPictureSize(data, size, width, height);

    sf::Packet packet;
    std::string error;
    sf::DecodePacket(data, size, packet, error);
    return 0;
}
