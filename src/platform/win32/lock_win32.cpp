/*
 * Backs each lock with a heap-allocated critical section, which must be free when destroyed.
 */
#include "platform/lock.h"

#include <new>
#include <windows.h>

namespace kestrova::platform {

struct Lock {
    CRITICAL_SECTION section;
};

Lock *CreateLock() {
    Lock *lock = new (std::nothrow) Lock;
    if (lock == nullptr) return nullptr;
    // This call returns no status, so only a failed allocation yields nullptr.
    InitializeCriticalSection(&lock->section);
    return lock;
}

void DestroyLock(Lock *lock) {
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

// The owning thread may enter again, but must then leave equally often.
void AcquireLock(Lock *lock) { EnterCriticalSection(&lock->section); }

void ReleaseLock(Lock *lock) { LeaveCriticalSection(&lock->section); }

}  // namespace kestrova::platform
