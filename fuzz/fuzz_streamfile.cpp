// Fuzzes what the stream-file tools read from outside: H.264 and H.265
// Annex B splitting, codec detection, the sequence parameter set's picture
// size and field coding, the H.264 SPS rewriter, H.265 picture order
// counts and parameter sets moved first, and packet decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "streamfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace sf = kestrova::streamfile;
    for (const sf::VideoCodec codec : {sf::VideoCodec::H264, sf::VideoCodec::H265}) {
        const auto units = sf::SplitAccessUnits(data, size, codec);
        size_t total = 0;
        for (const auto &u : units) total += u.size();
        if (total > 4 * size + 64) __builtin_trap();  // start codes at most are added

        uint32_t width = 0;
        uint32_t height = 0;
        sf::FindPictureSize(data, size, width, height, codec);
        if (codec == sf::VideoCodec::H265) {
            sf::HevcPictureOrder order;
            sf::HevcPictureOrder::Picture picture;
            for (const auto &u : units) order.Next(u.data(), u.size(), picture);
            sf::CodesFieldsAsPictures(data, size);
            for (auto u : units) {
                const size_t before = u.size();
                sf::ParameterSetsFirst(u);
                if (u.size() != before) __builtin_trap();  // units move, none is added or lost
            }
        }
    }
    sf::DetectCodec(data, size);
    sf::Bytes bytes(data, data + size);
    sf::BoundReordering(bytes, 2);
    sf::RemoveReorderBound(bytes);

    sf::Packet packet;
    std::string error;
    sf::DecodePacket(data, size, packet, error);
    return 0;
}
