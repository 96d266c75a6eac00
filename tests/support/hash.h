// A 64-bit FNV-1a hash of a byte run: the tests compare pictures and audio
// blocks by it.
#ifndef KESTROVA_TESTS_HASH_H
#define KESTROVA_TESTS_HASH_H

#include <cstddef>
#include <cstdint>

namespace kestrova::test {

inline uint64_t Hash(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

}  // namespace kestrova::test

#endif
