/*
 * Builds each account request, sends it and turns the answer into a record or an AppError. No
 * state is kept here: the caller passes in the token or session and saves whatever comes back. The
 * profile and order requests go through send_classified, which tells a time-out from being
 * offline, while the others use send_plain. A 401 is handled before the body is parsed, because
 * its meaning differs by request.
 */
#include "sso/account_api.hpp"

#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "util/text.hpp"
#include "sso/time_stamp.hpp"

namespace zrv {
namespace {

// Every account answer is a small record: a profile, a token pair, an order list. An answer outside
// 2xx counts by its status alone, so a large error page is cut at the limit rather than failing.
constexpr std::uint64_t kAccountReplyLimit = 4u << 20;

std::string address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

HttpRequest json_post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

void bearer(HttpRequest& r, const std::string& token) { r.headers.set("Authorization", "Bearer " + token); }

AppError status_error(long status) { return AppError(ErrorKind::NetworkHttp, "HTTP " + std::to_string(status)); }

// Sends; a client failure becomes NetworkHttp with the client's text (no time-out or offline split).
HttpResponse send_plain(const HttpClient& client, HttpRequest r) {
  r.max_body_bytes = kAccountReplyLimit;
  r.past_limit = BodyPastLimit::CutUnlessOk;
  try {
    return client.send(r);
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::NetworkHttp, e.text());
  }
}

// Sends; a client failure becomes NetworkTimeout, NetworkOffline or NetworkHttp.
HttpResponse send_classified(const HttpClient& client, HttpRequest r) {
  r.max_body_bytes = kAccountReplyLimit;
  r.past_limit = BodyPastLimit::CutUnlessOk;
  try {
    return client.send(r);
  } catch (const HttpClientError& e) {
    throw app_error_from_http(e);
  }
}

// The parser is passed as a callable so that it runs inside the try block; a RecordError from an
// already evaluated argument would escape unconverted.
template <class F>
auto read_body(F&& parse) -> decltype(parse()) {
  try {
    return parse();
  } catch (const record::RecordError& e) {
    throw AppError(ErrorKind::NetworkHttp, e.what());
  }
}

}  // namespace

// The result holds the password in clear text, so it must stay out of logs and error texts.
std::string login_request_json(const LoginRequest& q) {
  record::JsonWriter w(false);
  w.begin_object();
  w.key("username");
  w.string(q.username);
  w.key("password");
  w.string(q.password);
  w.key("deviceId");
  w.string(q.device_id);
  w.key("deviceName");
  w.string(q.device_name);
  w.key("appVersion");
  w.string(q.app_version);
  w.end_object();
  return w.take();
}

LoginResponse sso_login(const HttpClient& client, std::string_view base, const LoginRequest& request) {
  HttpResponse r = send_plain(client, json_post(address(base, "/sso/login"), login_request_json(request)));
  // Tested ahead of the general status check, which would otherwise report a wrong password as
  // "HTTP 401".
  if (r.status == 401) throw AppError(ErrorKind::AuthWrongPassword);
  if (!r.ok()) throw status_error(r.status);
  return read_body([&] { return parse_login_response(r.body); });
}

void sso_logout(const HttpClient& client, std::string_view base, const std::string& token) {
  HttpRequest q;
  q.method = "POST";
  q.url = address(base, "/sso/logout");
  bearer(q, token);
  HttpResponse r = send_plain(client, q);
  // With a 401 the service no longer accepts the token, so signing out counts as done.
  if (r.ok() || r.status == 401) return;
  throw status_error(r.status);
}

UserProfile fetch_me(const HttpClient& client, std::string_view base, const std::string& token) {
  HttpRequest q;
  q.url = address(base, "/me");
  bearer(q, token);
  HttpResponse r = send_classified(client, q);
  // signed_in_profile waits for exactly this kind to renew the session and ask a second time;
  // another kind would end the request there.
  if (r.status == 401) throw AppError(ErrorKind::AuthTokenExpired);
  return read_body([&] { return parse_user_profile(r.body); });
}

std::vector<Order> fetch_orders(const HttpClient& client, std::string_view base, const std::string& token) {
  HttpRequest q;
  q.url = address(base, "/me/orders");
  bearer(q, token);
  HttpResponse r = send_classified(client, q);
  // Unlike the profile request, signed_in_orders does not retry on this error, so it reaches that
  // function's caller.
  if (r.status == 401) throw AppError(ErrorKind::AuthTokenExpired);
  return read_body([&] { return parse_orders(r.body); });
}

std::string fetch_browser_sso_url(const HttpClient& client, std::string_view base, const std::string& token,
                                  const std::string& redirect) {
  record::JsonWriter w(false);
  w.begin_object();
  w.key("redirectUrl");
  w.string(redirect);
  w.end_object();
  HttpRequest q = json_post(address(base, "/sso/browser-token"), w.take());
  bearer(q, token);
  HttpResponse r = send_plain(client, q);
  if (r.status == 401) throw AppError(ErrorKind::AuthTokenExpired);
  if (!r.ok()) throw status_error(r.status);
  auto answer = read_body([&] { return parse_browser_token_response(r.body); });
  // Trimming serves only this test. The address is returned with its blanks, and browser_address
  // trims again for its own check.
  if (text::trim_unicode_space(answer.url).empty())
    throw AppError(ErrorKind::Internal, "empty browser SSO url returned");
  return answer.url;
}

Credentials refresh_session(std::string_view base, const HttpClient& client, const Credentials& current) {
  // Both values go into the request body, so a session lacking either is turned down before
  // anything is sent.
  if (current.refresh_token.empty() || current.device_id.empty()) throw AppError(ErrorKind::AuthUnauthorized);
  record::JsonWriter w(false);
  w.begin_object();
  w.key("refreshToken");
  w.string(current.refresh_token);
  w.key("deviceId");
  w.string(current.device_id);
  w.end_object();
  HttpResponse r = send_plain(client, json_post(address(base, "/sso/refresh"), w.take()));
  if (r.status == 401) throw AppError(ErrorKind::AuthTokenExpired);
  if (!r.ok()) throw status_error(r.status);
  auto answer = read_body([&] { return parse_refresh_response(r.body); });
  // Starting from a copy keeps the user id, device id and last user, which the renewal does not
  // replace. The caller's record stays unchanged, so renew_and_save can still compare its tokens
  // with the live session.
  Credentials next = current;
  next.jwt = std::move(answer.jwt);
  next.refresh_token = std::move(answer.refresh_token);
  // Without a positive lifetime the old expiry stays. A session that was already due then remains
  // due, and ensure_session renews it again at its next use.
  if (answer.expires_in > 0) next.expires_at = expiry_after_seconds(answer.expires_in);
  return next;
}

}  // namespace zrv
