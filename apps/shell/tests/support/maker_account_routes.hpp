#pragma once
// The account endpoints of the local maker-service double: sign-in, renewal, sign-out, browser token,
// profile and orders, with issued tokens that the service remembers and scripted failures.
//
//   MakerService maker;
//   MakerAccount account(maker);            // routes under "/v1" (the default)
//   maker.start();
//   settings.advanced.manifest_endpoint = account.manifest_endpoint();
//
// Tokens are issued as "jwt-N" and "rt-N"; a renewal retires the refresh token it used. A scripted
// failure answers the next requests to a path (before any other rule).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/maker_service.hpp"

namespace zrv::test {

class MakerAccount {
 public:
  explicit MakerAccount(MakerService& maker, std::string base_path = "/v1");

  // The settings' manifest endpoint that leads to these routes.
  std::string manifest_endpoint() const;
  // The full path of an account path ("/sso/login" -> "/v1/sso/login"), for the request log.
  std::string path(const std::string& account_path) const;

  // Accepted sign-in: this user name and password (defaults "trader" / "pa55word").
  void set_login(std::string username, std::string password);
  // The profile object sent with sign-in and by /me (JSON text).
  void set_user_json(std::string json);
  // expiresIn of sign-in and renewal answers; nothing leaves the key out.
  void set_expires_in(std::optional<std::uint64_t> seconds);
  // The /me/orders body sent to a valid token.
  void set_orders_body(std::string json);
  // The web site the browser-token answer leads to (default "https://www.kelvra.example").
  void set_web_site(std::string base);
  // Every access token issued so far is rejected from now on (as if they had expired).
  void expire_access_tokens();
  // The next `times` requests to `account_path` get `reply` instead.
  void fail_next(const std::string& account_path, MakerReply reply, int times = 1);
  // Called inside the /me handler before it answers (for tests that act while a request is open).
  void on_me(std::function<void()> hook);

  int issued_tokens() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string base_;
  MakerService& maker_;
};

}  // namespace zrv::test
