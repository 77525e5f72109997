#pragma once
// The sign-in session record and the account service's records, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace zrv {

// The signed-in user's profile as the account service sends it.
struct UserProfile {
  std::uint64_t id = 0;                       // "id", required
  std::string username;                       // "username", required
  std::string email;                          // "email", required
  std::string nickname;                       // "nickname"
  std::string avatar_url;                     // "avatarUrl"
  std::vector<std::string> roles;             // "roles"
  bool vip = false;                           // "vip"
  std::optional<std::string> vip_expires_at;  // "vipExpiresAt", left out when none
  bool operator==(const UserProfile&) const = default;
};

// The sign-in session. The default record is the signed-out state.
struct Credentials {
  std::string jwt;                       // the access token; empty = none
  std::string refresh_token;             // "refreshToken"; empty = none
  std::uint64_t user_id = 0;             // "userId"; 0 = unknown
  std::string device_id;                 // "deviceId": the device the session was opened on
  std::string expires_at;                // "expiresAt": RFC 3339; empty = unknown
  std::optional<UserProfile> last_user;  // "lastUser"
  bool operator==(const Credentials&) const = default;
  bool signed_out() const { return *this == Credentials{}; }
};

// Body of a 2xx answer to POST /sso/login.
struct LoginResponse {
  std::string jwt;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds until jwt expires; 0 = unknown
  UserProfile user;
};

// Body of a 2xx answer to POST /sso/refresh.
struct RefreshResponse {
  std::string jwt;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

// One order of the signed-in user (object or seven-element array).
struct Order {
  std::string order_id;
  std::string product_name;
  std::string product_code;
  double amount = 0;
  std::string currency;
  std::string status;
  std::string created_at;
  bool operator==(const Order&) const = default;
};

// Body of a 2xx answer to POST /sso/browser-token.
struct BrowserTokenResponse {
  std::string url;
};

// The wrapper of credentials.json.
struct ProtectedCredentials {
  std::uint32_t version = 0;
  std::string protected_with;  // "protectedWith"
  std::string payload;         // standard Base64 of the protected bytes
};

inline constexpr std::uint32_t kProtectedCredentialsVersion = 2;
inline constexpr std::string_view kProtectedWith = "windows-dpapi-current-user";

const record::Schema& record_schema(record::Tag<UserProfile>);
const record::Schema& record_schema(record::Tag<Credentials>);
const record::Schema& record_schema(record::Tag<LoginResponse>);
const record::Schema& record_schema(record::Tag<RefreshResponse>);
const record::Schema& record_schema(record::Tag<Order>);
const record::Schema& record_schema(record::Tag<BrowserTokenResponse>);
const record::Schema& record_schema(record::Tag<ProtectedCredentials>);

// Readers of the account service's bodies; throw record::RecordError with the reader's message.
UserProfile parse_user_profile(std::string_view body);
LoginResponse parse_login_response(std::string_view body);
RefreshResponse parse_refresh_response(std::string_view body);
std::vector<Order> parse_orders(std::string_view body);
BrowserTokenResponse parse_browser_token_response(std::string_view body);

// Compact JSON of a profile ("vipExpiresAt" left out when none).
std::string write_user_profile(const UserProfile& profile);
// The orders as a compact JSON array.
std::string write_orders(const std::vector<Order>& orders);

// The stored plaintext: two-space indented, "lastUser" null when there is none.
std::string credentials_to_pretty_json(const Credentials& c);
// Throws record::RecordError.
Credentials credentials_from_text(std::string_view text);

// The credentials.json text: {version, protectedWith, payload}, two-space indented.
std::string protected_credentials_to_pretty_json(std::string_view payload_b64);
// Throws record::RecordError (also for a version above 255).
ProtectedCredentials protected_credentials_from_text(std::string_view text);

}  // namespace zrv
