/*
 * Answers the account commands by passing each call to the session functions and writing their
 * results as JSON text; nothing is caught here, so an argument or session failure goes straight to
 * the caller.
 */
#include "commands/account/account_commands.hpp"

#include "record/record.hpp"
#include "sso/account_session.hpp"

namespace zrv {

// Only the user and the lifetime go into the reply; anything else in the answer stays here.
std::string zrv_sso_login(AppState& state, const ArgReader& args) {
  const std::string username = args.text("username");
  const std::string password = args.text("password");
  const LoginResponse answer = sign_in(state, username, password);
  record::JsonWriter w(false);
  w.begin_object();
  w.key("user");
  record::write_value(w, answer.user);
  w.key("expiresIn");
  w.u64(answer.expires_in);
  w.end_object();
  return w.take();
}

std::string zrv_sso_logout(AppState& state, const ArgReader&) {
  sign_out(state);
  return "null";
}

// The number's decimal digits are already valid JSON, so no writer is needed.
std::string zrv_sso_refresh(AppState& state, const ArgReader&) { return std::to_string(renew_session_now(state)); }

std::string zrv_sso_get_me(AppState& state, const ArgReader&) { return write_user_profile(signed_in_profile(state)); }

std::string zrv_sso_get_orders(AppState& state, const ArgReader&) { return write_orders(signed_in_orders(state)); }

}  // namespace zrv
