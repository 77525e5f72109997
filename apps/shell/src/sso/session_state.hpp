#pragma once
// The sign-in state shared by the account commands and the start-up preload.
// Empty at start; the account module fills in the record and its operations.
#include <shared_mutex>

namespace zrv {

class SessionState {
 public:
  SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Readers take the shared side, log-in, refresh, profile fetch, log-out and the preload the
  // exclusive side; nobody holds it while waiting on another lock of the state.
  std::shared_mutex& lock() const { return mu_; }

 private:
  mutable std::shared_mutex mu_;
};

}  // namespace zrv
