#include "sso/account_session.hpp"

#include "build_config.hpp"
#include "core/log.hpp"
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "http/web_address.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "sso/account_api.hpp"
#include "sso/credential_store.hpp"
#include "sso/device_id.hpp"
#include "sso/session_state.hpp"
#include "sso/time_stamp.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

// The account lines' log target.
constexpr std::string_view kAccountTarget = "zarvio_shell_lib::commands::account";
// The log target of the web-page opener's lines.
constexpr std::string_view kBrowserTarget = "zarvio_shell_lib::commands::tools";

std::string base_address(const AppState& state) {
  return service_base_url(read_settings(state).advanced.manifest_endpoint);
}

const HttpClient& client_of(const AppState& state) {
  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  return *state.http_client;
}

std::shared_ptr<platform::SystemServices> platform_of(const AppState& state) {
  return state.platform ? state.platform : platform::make_default_platform();
}

bool same_tokens(const Credentials& a, const Credentials& b) {
  return a.jwt == b.jwt && a.refresh_token == b.refresh_token;
}

// Renews `from` and saves the result while the session still holds `from`'s tokens (a sign-out or
// another sign-in in between wins and is kept). When the session was already renewed by someone else
// and `usable` accepts that record, it is returned without a request. Concurrent renewals of the same
// session share one request.
Credentials renew_and_save(AppState& state, const std::string& base, const Credentials& from,
                           bool (*usable)(const Credentials&)) {
  return state.modules.get<SessionState>()->renew_once(from.refresh_token, [&]() -> Credentials {
    Credentials cur = current_credentials(state);
    if (!same_tokens(cur, from) && !cur.refresh_token.empty() && usable(cur)) return cur;
    Credentials next = refresh_session(base, client_of(state), from);
    update_credentials(state, [&](const Credentials& now) -> std::optional<Credentials> {
      if (!same_tokens(now, from)) return std::nullopt;
      return next;
    });
    return next;
  });
}

bool not_due(const Credentials& c) { return !token_needs_refresh(c.expires_at); }
bool has_token(const Credentials& c) { return !c.jwt.empty(); }

// The profile or orders request's session: renewed when due; AuthUnauthorized when signed out.
Credentials signed_in_session(AppState& state, const std::string& base) {
  Credentials creds = ensure_session(state, base);
  if (creds.jwt.empty()) throw AppError(ErrorKind::AuthUnauthorized);
  return creds;
}

}  // namespace

Credentials ensure_session(AppState& state, const std::string& base) {
  Credentials snap = current_credentials(state);
  if (snap.jwt.empty() && snap.refresh_token.empty()) return snap;
  if (!token_needs_refresh(snap.expires_at)) return snap;
  return renew_and_save(state, base, snap, &not_due);
}

LoginResponse sign_in(AppState& state, const std::string& username, const std::string& password) {
  LoginRequest req;
  req.username = username;
  req.password = password;
  std::string base = base_address(state);
  auto platform = platform_of(state);
  req.device_id = device_id(*platform);
  req.device_name = device_name(*platform);
  req.app_version = build::kVersion;

  LoginResponse answer = sso_login(client_of(state), base, req);

  Credentials record;
  record.jwt = answer.jwt;
  record.refresh_token = answer.refresh_token;
  record.user_id = answer.user.id;
  record.device_id = req.device_id;
  // An unknown lifetime counts as expired now, so the next use renews at once.
  record.expires_at = answer.expires_in == 0 ? format_time_stamp(now_utc()) : expiry_after_seconds(answer.expires_in);
  record.last_user = answer.user;
  save_credentials(state, record);
  return answer;
}

void sign_out(AppState& state) {
  std::string base = base_address(state);
  if (auto token = current_jwt(state)) {
    try {
      sso_logout(client_of(state), base, *token);
    } catch (const AppError& e) {
      log_warn(kAccountTarget,
               "[ZRV] remote logout failed, clearing local credentials anyway: " + app_error_message(e));
    }
  }
  if (auto left = clear_credentials(state))
    log_warn(kAccountTarget, "[ZRV] stored credentials left in place after logout: " + app_error_message(*left));
}

std::uint64_t renew_session_now(AppState& state) {
  std::string base = base_address(state);
  Credentials creds = current_credentials(state);
  if (creds.refresh_token.empty() || creds.device_id.empty()) throw AppError(ErrorKind::AuthUnauthorized);
  Credentials next = renew_and_save(state, base, creds, [](const Credentials&) { return false; });
  return seconds_until(next.expires_at, now_utc());
}

UserProfile signed_in_profile(AppState& state) {
  std::string base = base_address(state);
  Credentials used = signed_in_session(state, base);
  UserProfile profile;
  try {
    profile = fetch_me(client_of(state), base, used.jwt);
  } catch (const AppError& e) {
    if (e.kind() != ErrorKind::AuthTokenExpired) throw;
    // The service rejected the token: renew once and ask once more.
    used = renew_and_save(state, base, used, &has_token);
    profile = fetch_me(client_of(state), base, used.jwt);
  }
  // Stored only on the session the request was made for.
  update_credentials(state, [&](const Credentials& cur) -> std::optional<Credentials> {
    if (!same_tokens(cur, used)) return std::nullopt;
    Credentials next = cur;
    next.last_user = profile;
    next.user_id = profile.id;
    return next;
  });
  return profile;
}

std::vector<Order> signed_in_orders(AppState& state) {
  std::string base = base_address(state);
  Credentials creds = signed_in_session(state, base);
  return fetch_orders(client_of(state), base, creds.jwt);
}

std::string browser_address(AppState& state, const std::string& url, bool with_sso) {
  if (!with_sso) return url;
  Credentials creds = current_credentials(state);
  if (creds.jwt.empty()) return url;
  try {
    std::string signed_in = fetch_browser_sso_url(client_of(state), base_address(state), creds.jwt, url);
    // The answer goes to the system's handler as received, blanks included: only a web address, never a
    // file or a program.
    if (!web_address_host(text::trim_unicode_space(signed_in)))
      throw AppError(ErrorKind::Internal, "browser SSO url is not a web address");
    return signed_in;
  } catch (const AppError& e) {
    log_warn(kBrowserTarget, "[ZRV] browser SSO token failed, opening plain URL: " + app_error_message(e));
  }
  return url;
}

}  // namespace zrv
