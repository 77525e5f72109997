/*
 * Sets a flag under a mutex and wakes all sleepers, so a sleep ends early and later ones return at
 * once.
 */
#include "core/stop_signal.hpp"

namespace zrv {

void StopSignal::request_stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lk(mu_);
  return stop_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stop_; });
}

}  // namespace zrv
