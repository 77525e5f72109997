#include "sso/time_stamp.hpp"

#include <cstdio>
#include <limits>

#include <date/date.h>

#include "platform/unicode.hpp"

namespace zrv {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

SysNanos now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_time_stamp(SysNanos t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = (t - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (frac != 0) {
    char buf[32];
    if (frac % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1000000));
    else if (frac % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1000));
    else std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

std::optional<SysNanos> parse_time_stamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The clock holds 1677..2262; stamps beyond are held at the edges (far past, far future).
  if (y < 1680) return SysNanos(date::sys_days(date::year{1680} / 1 / 1));
  if (y > 2260) return SysNanos(date::sys_days(date::year{2260} / 12 / 31));
  auto t = SysNanos(date::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) - std::chrono::minutes(offset_minutes);
  return t;
}

std::string expiry_after_seconds(std::uint64_t seconds, SysNanos now) {
  if (seconds == 0) return "";
  // The clock counts nanoseconds in 64 bits: the sum must stay below its end (year 2262).
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t base = now.time_since_epoch().count();
  if (seconds > static_cast<std::uint64_t>(kMax / 1000000000)) return "";
  std::int64_t add = static_cast<std::int64_t>(seconds) * 1000000000;
  if (base > 0 && add > kMax - base) return "";
  return format_time_stamp(now + std::chrono::nanoseconds(add));
}

std::string expiry_after_seconds(std::uint64_t seconds) { return expiry_after_seconds(seconds, now_utc()); }

bool token_needs_refresh(std::string_view expires_at, SysNanos now) {
  if (text::trim_unicode_space(expires_at).empty()) return true;
  auto t = parse_time_stamp(expires_at);
  if (!t) return true;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*t - now).count();  // truncates toward zero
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
