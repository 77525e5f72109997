#pragma once
// The requests to the maker's account service. Every address is the service base address (every
// trailing "/" removed) followed by the path; bodies are compact JSON with Content-Type
// "application/json"; requests for the signed-in user carry "Authorization: Bearer <jwt>".
// All failures are thrown as AppError; no token or password ever appears in an error text.
#include <string>
#include <string_view>
#include <vector>

#include "sso/records.hpp"

namespace zrv {

class HttpClient;

struct LoginRequest {
  std::string username;
  std::string password;
  std::string device_id;
  std::string device_name;
  std::string app_version;
};

// The compact sign-in body: username, password, deviceId, deviceName, appVersion.
std::string login_request_json(const LoginRequest& request);

// POST /sso/login. 401: AuthWrongPassword; other non-2xx: NetworkHttp "HTTP <status>"; no answer or a
// bad body: NetworkHttp with the client's or reader's text.
LoginResponse sso_login(const HttpClient& client, std::string_view base, const LoginRequest& request);
// POST /sso/logout with the bearer token. 2xx and 401 succeed; else NetworkHttp.
void sso_logout(const HttpClient& client, std::string_view base, const std::string& token);
// GET /me. No answer: app_error_from_http; 401: AuthTokenExpired; any other status: the body is read
// as a profile (NetworkHttp with the reader's text when it is not one).
UserProfile fetch_me(const HttpClient& client, std::string_view base, const std::string& token);
// GET /me/orders, as fetch_me, the body a JSON array of orders.
std::vector<Order> fetch_orders(const HttpClient& client, std::string_view base, const std::string& token);
// POST /sso/browser-token {"redirectUrl"} with the bearer token: the signed-in address. 401:
// AuthTokenExpired; other non-2xx: NetworkHttp "HTTP <status>"; a blank url: Internal "empty browser
// SSO url returned".
std::string fetch_browser_sso_url(const HttpClient& client, std::string_view base, const std::string& token,
                                  const std::string& redirect);

// Renews the session once: POST /sso/refresh {refreshToken, deviceId}. Neither saves nor touches the
// session. AuthUnauthorized without a refresh token or device id (nothing sent); 401:
// AuthTokenExpired; no answer, another status or a bad body: NetworkHttp.
Credentials refresh_session(std::string_view base, const HttpClient& client, const Credentials& current);

}  // namespace zrv
