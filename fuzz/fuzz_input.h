// Reading a fuzz input as a row of fields: numbers first, bytes after.
#ifndef KESTROVA_FUZZ_INPUT_H
#define KESTROVA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace kestrova::fuzz {

struct Input {
    const uint8_t *data;
    size_t size;

    // The next `bytes` bytes as a big-endian number; missing bytes read as 0.
    uint32_t Take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v <<= 8;
            if (size > 0) {
                v |= *data++;
                --size;
            }
        }
        return v;
    }
    // Up to n bytes of the input; `got` says how many.
    const uint8_t *Bytes(size_t n, size_t &got) {
        got = n < size ? n : size;
        const uint8_t *p = data;
        data += got;
        size -= got;
        return p;
    }
};

// A trap that the fuzzer reports as a finding: SIMD and scalar disagree, a
// library wrote more than it was offered, and the like.
[[noreturn]] inline void Finding() { __builtin_trap(); }

// Reads every byte, so that the sanitizer sees a buffer that is too short.
inline uint32_t Touch(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

}  // namespace kestrova::fuzz

#endif
