#pragma once
// Pending telemetry events, shared by the event recorder, the install pipeline and the upload loop.
// Created empty at start-up; the telemetry module adds the events and the loop.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zrv {

class TelemetryQueue {
 public:
  static constexpr std::size_t kInitialCapacity = 500;

  TelemetryQueue() = default;
  TelemetryQueue(const TelemetryQueue&) = delete;
  TelemetryQueue& operator=(const TelemetryQueue&) = delete;

  std::mutex& lock() { return mu_; }
  // Upload attempts that failed in a row; 0 at start.
  std::uint32_t consecutive_failures = 0;

 private:
  std::mutex mu_;
};

}  // namespace zrv
