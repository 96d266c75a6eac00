// A process-local mutual-exclusion lock.
#ifndef KESTROVA_PLATFORM_LOCK_H
#define KESTROVA_PLATFORM_LOCK_H

namespace kestrova::platform {

struct Lock;

// nullptr when the lock cannot be made.
Lock *CreateLock();
void DestroyLock(Lock *lock);
void AcquireLock(Lock *lock);
void ReleaseLock(Lock *lock);

// Holds a lock for its scope; a null lock is not taken.
class ScopedLock {
public:
    explicit ScopedLock(Lock *lock) : m_lock(lock) {
        if (m_lock != nullptr) AcquireLock(m_lock);
    }
    ~ScopedLock() {
        if (m_lock != nullptr) ReleaseLock(m_lock);
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    Lock *m_lock;
};

}  // namespace kestrova::platform

#endif
