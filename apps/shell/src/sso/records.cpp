/*
 * Maps the session, the profile and the account service's bodies to JSON and back. Each
 * record_schema overload ties a struct's members to their JSON keys and is chosen by the Tag type;
 * the parse and write functions hand their text or record to the shared reader and writer, which
 * work from those schemas. The two stored forms are instead written key by key with JsonWriter but
 * read back through their schemas, so a key changed in one place must be changed in the other.
 */
#include "sso/records.hpp"

namespace zrv {

// The profile is nested in both LoginResponse and Credentials, so a key made required here also
// decides which sign-in answers and which stored sessions can be read. The static is built on the
// first call, safely across threads, and later calls return the same object.
const record::Schema& record_schema(record::Tag<UserProfile>) {
  using T = UserProfile;
  static const record::Schema s{"UserProfile",
                                {
                                    record::required<&T::id>("id"),
                                    record::required<&T::username>("username"),
                                    record::required<&T::email>("email"),
                                    record::defaulted<&T::nickname>("nickname"),
                                    record::defaulted<&T::avatar_url>("avatarUrl"),
                                    record::defaulted<&T::roles>("roles"),
                                    record::defaulted<&T::vip>("vip"),
                                    record::optional<&T::vip_expires_at>("vipExpiresAt"),
                                }};
  return s;
}

// Both tokens are required keys, though they may be empty: the signed-out record is stored with
// two empty strings, not with the keys left out.
const record::Schema& record_schema(record::Tag<Credentials>) {
  using T = Credentials;
  static const record::Schema s{"Credentials",
                                {
                                    record::required<&T::jwt>("jwt"),
                                    record::required<&T::refresh_token>("refreshToken"),
                                    record::defaulted<&T::user_id>("userId"),
                                    record::defaulted<&T::device_id>("deviceId"),
                                    record::defaulted<&T::expires_at>("expiresAt"),
                                    record::optional<&T::last_user>("lastUser"),
                                }};
  return s;
}

// A body without "expiresIn" leaves 0, which expiry_after_seconds turns into an empty stamp and
// token_needs_refresh then treats as due. A body without "user" is refused.
const record::Schema& record_schema(record::Tag<LoginResponse>) {
  using T = LoginResponse;
  static const record::Schema s{"LoginResponse",
                                {
                                    record::required<&T::jwt>("jwt"),
                                    record::required<&T::refresh_token>("refreshToken"),
                                    record::defaulted<&T::expires_in>("expiresIn"),
                                    record::required<&T::user>("user"),
                                }};
  return s;
}

// Unlike the sign-in answer this one has no "user", so the profile has to come from the record
// already held. The refresh token is required here too: an answer that brings only a new jwt is
// refused.
const record::Schema& record_schema(record::Tag<RefreshResponse>) {
  using T = RefreshResponse;
  static const record::Schema s{"RefreshResponse",
                                {
                                    record::required<&T::jwt>("jwt"),
                                    record::required<&T::refresh_token>("refreshToken"),
                                    record::defaulted<&T::expires_in>("expiresIn"),
                                }};
  return s;
}

// An order may also arrive as a seven-element array, which carries no keys, so the sequence of
// these entries matters as well as their names.
const record::Schema& record_schema(record::Tag<Order>) {
  using T = Order;
  static const record::Schema s{"Order",
                                {
                                    record::required<&T::order_id>("orderId"),
                                    record::required<&T::product_name>("productName"),
                                    record::required<&T::product_code>("productCode"),
                                    record::required<&T::amount>("amount"),
                                    record::required<&T::currency>("currency"),
                                    record::required<&T::status>("status"),
                                    record::required<&T::created_at>("createdAt"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<BrowserTokenResponse>) {
  using T = BrowserTokenResponse;
  static const record::Schema s{"BrowserTokenResponse", {record::required<&T::url>("url")}};
  return s;
}

// With all three keys required, a file holding the bare session JSON fails to read as a wrapper.
const record::Schema& record_schema(record::Tag<ProtectedCredentials>) {
  using T = ProtectedCredentials;
  static const record::Schema s{"ProtectedCredentials",
                                {
                                    record::required<&T::version>("version"),
                                    record::required<&T::protected_with>("protectedWith"),
                                    record::required<&T::payload>("payload"),
                                }};
  return s;
}

UserProfile parse_user_profile(std::string_view body) { return record::read_text<UserProfile>(body); }
LoginResponse parse_login_response(std::string_view body) { return record::read_text<LoginResponse>(body); }
RefreshResponse parse_refresh_response(std::string_view body) { return record::read_text<RefreshResponse>(body); }
std::vector<Order> parse_orders(std::string_view body) { return record::read_text<std::vector<Order>>(body); }
BrowserTokenResponse parse_browser_token_response(std::string_view body) {
  return record::read_text<BrowserTokenResponse>(body);
}

std::string write_user_profile(const UserProfile& profile) { return record::write_compact(profile); }
std::string write_orders(const std::vector<Order>& orders) { return record::write_compact(orders); }

std::string credentials_to_pretty_json(const Credentials& c) {
  record::JsonWriter w(true, 512);
  w.begin_object();
  w.key("jwt");
  w.string(c.jwt);
  w.key("refreshToken");
  w.string(c.refresh_token);
  w.key("userId");
  w.u64(c.user_id);
  w.key("deviceId");
  w.string(c.device_id);
  w.key("expiresAt");
  w.string(c.expires_at);
  w.key("lastUser");
  // The nested profile is written through its own schema, so a missing "vipExpiresAt" is left out
  // inside it, while a missing profile is an explicit null here.
  if (c.last_user) record::write_value(w, *c.last_user);
  else w.null();
  w.end_object();
  return w.take();
}

Credentials credentials_from_text(std::string_view text) { return record::read_text<Credentials>(text); }

// Expects the payload already in Base64 and does no sealing or encoding itself; the version and
// protection name come from the constants.
std::string protected_credentials_to_pretty_json(std::string_view payload_b64) {
  record::JsonWriter w(true, payload_b64.size() + 96);
  w.begin_object();
  w.key("version");
  w.u64(kProtectedCredentialsVersion);
  w.key("protectedWith");
  w.string(kProtectedWith);
  w.key("payload");
  w.string(payload_b64);
  w.end_object();
  return w.take();
}

// Checks only the shape and the version's range. Comparing the version and "protectedWith" with
// the constants is left to the caller.
ProtectedCredentials protected_credentials_from_text(std::string_view text) {
  auto p = record::read_text<ProtectedCredentials>(text);
  // The member is 32 bits wide, so 300 gets through the reader and is refused here; 255 still
  // passes.
  if (p.version > 255)
    throw record::RecordError("invalid value: integer `" + std::to_string(p.version) + "`, expected u8");
  return p;
}

}  // namespace zrv
