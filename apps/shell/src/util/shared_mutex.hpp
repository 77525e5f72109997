#pragma once
// A reader/writer lock that holds on every system the program is built for.
//
// MinGW's std::shared_mutex sits on winpthreads' pthread_rwlock, whose lazily set-up static
// initializer races when several threads take a fresh lock at once: two writers can both get in,
// and a save made under the lock is lost. On Windows the lock is the system's own slim
// reader/writer lock instead; elsewhere it is std::shared_mutex. Use it with std::shared_lock,
// std::unique_lock and std::lock_guard as usual.
#ifndef _WIN32
#include <shared_mutex>
#endif

namespace zrv {

#ifdef _WIN32
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK: one pointer, all zero when free (Windows' headers stay out)
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace zrv
