#pragma once
// A request to stop, shared by long work and whoever may end it: the program's end cuts downloads and
// their waits short, a background loop's end wakes its sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zrv {

class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  // Sleeps for `d` unless a stop comes first; false when stopped.
  bool sleep_for(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace zrv
