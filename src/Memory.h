// Every buffer and object the module allocates comes from here, the
// deinterlacer's state and buffers included, so that a test build of the
// module can make a chosen allocation fail (see Memory.cpp). Only the
// platform layer's locks (platform/lock.h, the two that Initial makes) come
// from operator new.
#ifndef KESTROVA_MEMORY_H
#define KESTROVA_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace kestrova {

// nullptr on failure; never throws. A size of 0 gives a valid pointer.
void *AllocateBytes(std::size_t size) noexcept;
// The same, every byte 0 (the pages of a large block are mapped only when
// first touched, as calloc hands them out).
void *AllocateZeroedBytes(std::size_t size) noexcept;
void FreeBytes(void *pointer) noexcept;

struct FreeBytesDeleter {
    void operator()(void *pointer) const noexcept { FreeBytes(pointer); }
};

using ByteBuffer = std::unique_ptr<uint8_t[], FreeBytesDeleter>;

inline ByteBuffer AllocateBuffer(std::size_t size) noexcept {
    return ByteBuffer(static_cast<uint8_t *>(AllocateBytes(size)));
}

// An object on the module's allocator; nullptr when the allocation fails.
template <class T, class... Args>
T *NewObject(Args &&...args) noexcept {
    void *storage = AllocateBytes(sizeof(T));
    if (storage == nullptr) return nullptr;
    return ::new (storage) T(std::forward<Args>(args)...);
}

template <class T>
void DeleteObject(T *object) noexcept {
    if (object == nullptr) return;
    object->~T();
    FreeBytes(object);
}

// The deleter of a std::unique_ptr that owns an object of NewObject.
template <class T>
struct DeleteObjectDeleter {
    void operator()(T *object) const noexcept { DeleteObject(object); }
};

}  // namespace kestrova

#endif
