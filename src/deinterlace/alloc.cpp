// alloc.cpp -- the state's aligned buffers, from the module's allocator.
#include <cstdint>

#include "Memory.h"
#include "deinterlace/deint_internal.h"

uint8_t *DeintAlignedAlloc(size_t size) {
    if (size > SIZE_MAX - 16) return nullptr;
    auto *raw = static_cast<uint8_t *>(kestrova::AllocateZeroedBytes(size + 16));
    if (raw == nullptr) return nullptr;
    // Never 0, so a byte for the lead always exists before the block: an address ending in 8 gives
    // 8, an already aligned one 16.
    const size_t lead = 16 - (reinterpret_cast<uintptr_t>(raw) & 15);  // 1..16
    uint8_t *block = raw + lead;
    block[-1] = static_cast<uint8_t>(lead);
    return block;
}

void DeintAlignedFree(uint8_t *block) {
    if (block == nullptr) return;
    // Works only for blocks from DeintAlignedAlloc, whose preceding byte holds the distance back
    // to the allocation.
    kestrova::FreeBytes(block - block[-1]);
}
