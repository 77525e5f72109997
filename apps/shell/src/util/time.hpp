#pragma once
// Date-times as the program writes and reads them: RFC 3339 in records, a compact stamp in names.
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
// The same for a clock reading (records stamp "now" this way).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// A UTC time to the second as "YYYYMMDD-HHMMSS", for file and folder names that sort by time.
std::string compact_utc_stamp(std::chrono::system_clock::time_point t);

}  // namespace zrv
