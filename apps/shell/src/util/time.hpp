#pragma once
// RFC 3339 date-times as the program's records carry them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

// An RFC 3339 date-time ("T", "t" or a blank between date and time; an offset or "Z" required) as a UTC
// time; none when it does not read.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

// A UTC time as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" (a fraction only when not zero).
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace zrv
