// The raw byte sequence payload (RBSP) of an H.264 or H.265 NAL unit: the
// emulation prevention bytes (a 0x03 after two zero bytes) taken out to
// read it, and put back in to write it.
#ifndef KESTROVA_MEDIA_RBSP_H
#define KESTROVA_MEDIA_RBSP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::media {

// The RBSP of n bytes of a NAL unit: each 0x03 that follows two zero bytes
// left out.
std::vector<uint8_t> Unescape(const uint8_t *p, size_t n);

// Appends an RBSP to a NAL unit, with a 0x03 before each byte of 0..3 that
// would follow two zero bytes.
void AppendEscaped(std::vector<uint8_t> &nal, const std::vector<uint8_t> &rbsp);

}  // namespace kestrova::media

#endif
