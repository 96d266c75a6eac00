/*
 * Backs each lock with a heap-allocated pthread mutex; acquiring and releasing need a non-null
 * lock, which ScopedLock checks beforehand.
 */
#include "platform/lock.h"

#include <new>
#include <pthread.h>

namespace kestrova::platform {

struct Lock {
    pthread_mutex_t mutex;
};

Lock *CreateLock() {
    Lock *lock = new (std::nothrow) Lock;
    if (lock == nullptr) return nullptr;
    // Default attributes make no promise of recursion, so a thread must not acquire a lock it
    // holds.
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        delete lock;
        return nullptr;
    }
    return lock;
}

void DestroyLock(Lock *lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void AcquireLock(Lock *lock) { pthread_mutex_lock(&lock->mutex); }

void ReleaseLock(Lock *lock) { pthread_mutex_unlock(&lock->mutex); }

}  // namespace kestrova::platform
