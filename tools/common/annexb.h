// H.264 Annex B handling that kestrova-pack, kestrova-decode and the tests
// share: access units, the SPS picture size, user-data SEI messages.
#ifndef KESTROVA_TOOLS_ANNEXB_H
#define KESTROVA_TOOLS_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::streamfile {

using Bytes = std::vector<uint8_t>;

// Splits an Annex B byte stream into access units, each with its start
// codes. An access unit starts at an access unit delimiter, SPS, PPS, SEI or
// NAL types 14..18 that follow a slice, or at a slice whose first_mb_in_slice
// is 0 that follows a slice.
std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n);

// The picture size that the first sequence parameter set in an Annex B
// stream declares (frame size, after cropping). false when there is none or
// it cannot be read.
bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height);

// An SEI NAL unit (with a 4-byte start code) holding one "user data
// unregistered" message: uuid, then payload.
Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload);

// Inserts a NAL unit (with its start code) before the first slice of an
// access unit, or at its end when it has none.
void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal);

// The block of a Kestrova user-data record: value1, value2 (16 bits each),
// the text length (16 bits), the text; little-endian.
Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text);

// The UUID that kestrova-pack puts in front of its user-data blocks.
extern const uint8_t kUserDataUuid[16];

}  // namespace kestrova::streamfile

#endif
