/*
 * Keeps the session record behind a reader-writer lock and coordinates two waits around it: for
 * the end of the preload, and for a token renewal shared by several callers. Each wait has its own
 * mutex, so neither holds up readers of the record.
 */
#include "sso/session_state.hpp"

#include "core/app_state.hpp"

namespace zrv {

Credentials SessionState::snapshot() const {
  std::shared_lock lk(mu_);
  return record_;
}

void SessionState::replace(Credentials record) {
  std::unique_lock lk(mu_);
  record_ = std::move(record);
  touched_ = true;
}

// Leaves touched_ false on success, since the stored record does not count as a sign-in.
bool SessionState::replace_if_untouched(Credentials record) {
  std::unique_lock lk(mu_);
  if (touched_) return false;
  record_ = std::move(record);
  return true;
}

bool SessionState::touched() const {
  std::shared_lock lk(mu_);
  return touched_;
}

void SessionState::mark_preloaded() {
  {
    std::lock_guard lk(preload_mu_);
    preloaded_ = true;
  }
  preload_cv_.notify_all();
}

bool SessionState::wait_preloaded(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(preload_mu_);
  return preload_cv_.wait_for(lk, timeout, [this] { return preloaded_; });
}

Credentials SessionState::renew_once(const std::string& refresh_token, const std::function<Credentials()>& renew) {
  std::promise<Credentials> promise;
  {
    std::unique_lock lk(flight_mu_);
    if (flight_token_ && *flight_token_ == refresh_token) {
      // Copied under the lock because finish() empties flight_; get() then waits without the lock
      // and rethrows the renewal's error.
      auto f = flight_;
      lk.unlock();
      return f.get();
    }
    if (!flight_token_) {
      flight_token_ = refresh_token;
      flight_ = promise.get_future().share();
    } else {
      // A renewal of another session is under way; this one runs on its own.
      lk.unlock();
      return renew();
    }
  }
  auto finish = [this] {
    std::lock_guard lk(flight_mu_);
    flight_token_.reset();
    flight_ = {};
  };
  try {
    Credentials result = renew();
    // Published before finish(), so a caller arriving in between finds a ready result instead of
    // renewing again.
    promise.set_value(result);
    finish();
    return result;
  } catch (...) {
    promise.set_exception(std::current_exception());
    finish();
    throw;
  }
}

Credentials current_credentials(const AppState& state) {
  auto session = state.modules.get<SessionState>();
  return session ? session->snapshot() : Credentials{};
}

std::optional<std::string> current_jwt(const AppState& state) {
  Credentials c = current_credentials(state);
  if (c.jwt.empty()) return std::nullopt;
  return std::move(c.jwt);
}

}  // namespace zrv
