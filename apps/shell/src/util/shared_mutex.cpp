/*
 * Each method forwards to the system's slim reader/writer lock, which is not recursive: a thread
 * that locks it again while holding it can deadlock.
 */
#include "util/shared_mutex.hpp"

#ifdef _WIN32
#include <windows.h>

namespace zrv {
namespace {
// The cast below uses the pointer's own storage as the lock, so the sizes must match.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
}  // namespace

void SharedMutex::lock() { AcquireSRWLockExclusive(srw(lock_)); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(srw(lock_)) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(srw(lock_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(srw(lock_)); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(srw(lock_)) != 0; }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(srw(lock_)); }

}  // namespace zrv
#endif
