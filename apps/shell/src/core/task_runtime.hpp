#pragma once
// Worker pool for command tasks and background loops. Tasks may block (file work, downloads, waiting
// for a lock or a child process): when no worker is idle the pool starts another one, so a blocked task
// never holds back the others.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zrv {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_threads = 256);
  ~TaskRuntime();  // waits for the running tasks; queued tasks still run
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> task);
  // Waits until no task runs or waits to run, for at most `timeout`; true when none does.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace zrv
