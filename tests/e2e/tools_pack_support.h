// What the packer's tests read from the stream files that kestrova-pack
// writes: the packets' timestamps and their video bytes.
#ifndef KESTROVA_TESTS_TOOLS_PACK_SUPPORT_H
#define KESTROVA_TESTS_TOOLS_PACK_SUPPORT_H

#include "tool_run.h"

#include <vector>

namespace kestrova::test {

// The packets' u32TimeStamp fields, in file order.
inline std::vector<uint32_t> PacketTimes(const Bytes &file) {
    std::vector<uint32_t> times;
    for (size_t at : PacketOffsets(file)) times.push_back(Le32(file, at + 16));
    return times;
}

// The packets' video bytes back to back: an Annex B stream.
inline Bytes PacketVideo(const Bytes &file) {
    Bytes video;
    for (size_t at : PacketOffsets(file)) {
        const auto begin = file.begin() + static_cast<ptrdiff_t>(at + 32);
        video.insert(video.end(), begin, begin + static_cast<ptrdiff_t>(Le32(file, at + 20)));
    }
    return video;
}

// The number of pictures in a kestrova-decode summary ("pictures   N ...").
inline int SummaryPictures(const std::string &err) {
    const size_t at = err.find("pictures ");
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 9);
}

}  // namespace kestrova::test

#endif
