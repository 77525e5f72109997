#pragma once
// The sign-in session shared by the account commands, the web-page command, the catalogue requests and
// the start-up preload: one Credentials record under a reader-writer lock.
//
// Readers copy the whole record (snapshot) and release the lock at once; writers swap in a whole
// record. Nobody holds the lock across a request or a file operation. Writers of credentials.json
// (sso/credential_store.hpp) additionally go through store_mutex(), so the file and the record in
// memory always come from the same save.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sso/records.hpp"
#include "util/shared_mutex.hpp"

namespace zrv {

struct AppState;

class SessionState {
 public:
  SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // A deep copy of the record, taken under the shared lock.
  Credentials snapshot() const;
  // Swaps in a whole record under the exclusive lock (sign-in, renewal, profile, sign-out).
  void replace(Credentials record);
  // The preload's swap: only while no other writer has set the session since start-up, so a sign-in
  // (or sign-out) that finished first is never undone by the stored record. False when refused.
  bool replace_if_untouched(Credentials record);
  bool touched() const;

  // Serialises every writer of credentials.json together with its swap.
  std::mutex& store_mutex() const { return store_mu_; }

  // The preload's end (whatever its outcome); tests and diagnostics wait for it.
  void mark_preloaded();
  bool wait_preloaded(std::chrono::milliseconds timeout) const;

  // Runs `renew` for the session whose refresh token is `refresh_token`, unless a renewal with the same
  // refresh token is already under way: then waits for that one and returns its outcome (record or
  // error). Concurrent callers that find the token due therefore send one renewal request between them.
  Credentials renew_once(const std::string& refresh_token, const std::function<Credentials()>& renew);

  // The lock itself, for code that needs more than a snapshot.
  SharedMutex& lock() const { return mu_; }

 private:
  mutable SharedMutex mu_;
  Credentials record_;
  bool touched_ = false;

  mutable std::mutex store_mu_;

  mutable std::mutex preload_mu_;
  mutable std::condition_variable preload_cv_;
  bool preloaded_ = false;

  std::mutex flight_mu_;
  std::optional<std::string> flight_token_;
  std::shared_future<Credentials> flight_;
};

// The snapshot every reader works with; signed out when the state has no session at all.
Credentials current_credentials(const AppState& state);
// The access token of the session when there is one.
std::optional<std::string> current_jwt(const AppState& state);

}  // namespace zrv
