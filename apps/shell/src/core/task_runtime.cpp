/*
 * Runs posted tasks on threads started on demand. post queues a task and starts or wakes a worker,
 * which loops until the pool is stopping and the queue is empty. One mutex guards the queue and
 * the counters and is released while a task runs.
 */
#include "core/task_runtime.hpp"

#include "core/log.hpp"
#include "error/app_error.hpp"

namespace zrv {

TaskRuntime::TaskRuntime(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskRuntime::post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(task));
  // A woken worker counts as idle until it has the lock again: with one idle and two tasks queued,
  // 1 < 2 starts another thread.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
}

bool TaskRuntime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, timeout, [this] { return running_ == 0 && queue_.empty(); });
}

void TaskRuntime::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log_error(kLibTarget, "[ZRV] task failed: " + exception_text(e));
    } catch (...) {
      log_error(kLibTarget, "[ZRV] task failed");
    }
    lk.lock();
    if (--running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace zrv
