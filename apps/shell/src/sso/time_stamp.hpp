#pragma once
// The time stamps of the sign-in session: RFC 3339 in UTC with the zero offset written "+00:00" and a
// fraction of 3, 6 or 9 digits only when it is not zero.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_time_stamp(SysNanos t);
// An RFC 3339 date-time with any offset ("Z" or "+hh:mm"), nothing when it does not parse. No
// surrounding white space is allowed.
std::optional<SysNanos> parse_time_stamp(std::string_view text);

// The time stamp `seconds` from `now`; "" for 0 and for a moment the clock type cannot hold.
std::string expiry_after_seconds(std::uint64_t seconds, SysNanos now);
std::string expiry_after_seconds(std::uint64_t seconds);

// True when the token must be renewed: no usable stamp, or at most 600 whole seconds left.
bool token_needs_refresh(std::string_view expires_at, SysNanos now);
bool token_needs_refresh(std::string_view expires_at);

// Whole seconds from `now` until the stamp, truncated toward zero; 0 when below 1 or unparsable.
std::uint64_t seconds_until(std::string_view expires_at, SysNanos now);

SysNanos now_utc();

}  // namespace zrv
