/*
 * Computes when an access token expires and whether it is due for renewal, on top of the RFC 3339
 * helpers. The overloads without a moment use the current time.
 */
#include "sso/time_stamp.hpp"

#include <cstdio>
#include <limits>

#include <date/date.h>

#include "util/text.hpp"
#include "util/time.hpp"

namespace zrv {

SysNanos now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_time_stamp(SysNanos t) { return format_rfc3339_utc(t); }

std::optional<SysNanos> parse_time_stamp(std::string_view s) { return parse_rfc3339(s); }

std::string expiry_after_seconds(std::uint64_t seconds, SysNanos now) {
  if (seconds == 0) return "";
  // The clock counts nanoseconds in 64 bits: the sum must stay below its end (year 2262).
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t base = now.time_since_epoch().count();
  // At most 9223372036 seconds pass, so the multiplication below cannot overflow.
  if (seconds > static_cast<std::uint64_t>(kMax / 1000000000)) return "";
  std::int64_t add = static_cast<std::int64_t>(seconds) * 1000000000;
  // For a moment before 1970 the subtraction itself would overflow, and the sum cannot, so the
  // check applies to a positive base only.
  if (base > 0 && add > kMax - base) return "";
  return format_time_stamp(now + std::chrono::nanoseconds(add));
}

std::string expiry_after_seconds(std::uint64_t seconds) { return expiry_after_seconds(seconds, now_utc()); }

bool token_needs_refresh(std::string_view expires_at, SysNanos now) {
  if (text::trim_unicode_space(expires_at).empty()) return true;
  auto t = parse_time_stamp(expires_at);
  if (!t) return true;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*t - now).count();  // truncates toward zero
  // 600.9 seconds left truncate to 600 and are due; 601 are not. A past stamp gives a negative
  // count and is due too.
  return left < 601;
}

bool token_needs_refresh(std::string_view expires_at) { return token_needs_refresh(expires_at, now_utc()); }

std::uint64_t seconds_until(std::string_view expires_at, SysNanos now) {
  auto t = parse_time_stamp(expires_at);
  if (!t) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*t - now).count();
  return left < 1 ? 0 : static_cast<std::uint64_t>(left);
}

}  // namespace zrv
