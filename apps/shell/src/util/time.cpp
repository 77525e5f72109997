/*
 * Converts between RFC 3339 text and UTC times. Reading walks the text once by position, takes the
 * fixed 19 characters first, then an optional fraction and the offset, and yields nothing as soon
 * as one part fails. Writing splits a time into whole seconds and the rest, so that the fraction
 * takes the shortest of three widths that loses nothing.
 */
#include "util/time.hpp"

#include <cstdio>

#include <date/date.h>

namespace zrv {
namespace {

// Checks the end of the text itself, so a caller may ask past it and gets false; signs and blanks
// are refused.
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

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  long long frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first digit's worth in nanoseconds: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the scale is 0, so further digits are passed over and add
    // nothing.
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The clock holds the years 1677..2262; stamps beyond are held at the edges (far past, far future).
  if (y < 1680) return std::chrono::sys_time<std::chrono::nanoseconds>(date::sys_days(date::year{1680} / 1 / 1));
  if (y > 2260) return std::chrono::sys_time<std::chrono::nanoseconds>(date::sys_days(date::year{2260} / 12 / 31));
  const std::chrono::sys_time<std::chrono::nanoseconds> t = date::sys_days{ymd} + std::chrono::hours{h} +
                                                            std::chrono::minutes{mi} + std::chrono::seconds{sec} +
                                                            std::chrono::nanoseconds{frac_ns};
  // Local time less its offset is UTC: 08:00 at +08:00 loses 480 minutes and gives 00:00.
  return t - std::chrono::minutes{offset_min};
}

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // Rounding down keeps the rest non-negative before 1970 too: half a second before the epoch is
  // second -1 and ".500".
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

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string compact_utc_stamp(std::chrono::system_clock::time_point t) {
  // Cut to seconds first, as %S would otherwise print the clock's fraction as well.
  return date::format("%Y%m%d-%H%M%S", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace zrv
