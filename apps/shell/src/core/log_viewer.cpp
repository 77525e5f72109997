/*
 * Turns the end of the most recently changed file in a folder into split log lines and serialises
 * such lines as JSON. newest_app_log_lines picks the file, reads its tail and cuts it at line
 * feeds, then hands the lines to parse_app_log_lines. No state is kept between calls, so each call
 * looks at the folder anew.
 */
#include "core/log_viewer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "error/app_error.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace zrv {

std::vector<AppLogLine> parse_app_log_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::vector<AppLogLine> out;
  const std::size_t take = std::min(n, lines.size());
  out.reserve(take);
  // take never exceeds lines.size(), so the start cannot wrap below zero: 5 lines with n = 2 gives
  // indexes 3 and 4.
  for (std::size_t i = lines.size() - take; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    AppLogLine l;
    auto first = line.find(' ');
    if (first == std::string_view::npos) {
      l.ts = std::string(line);
    } else {
      l.ts = std::string(line.substr(0, first));
      std::string_view rest = line.substr(first + 1);
      // Only single blanks separate the parts: "T INFO lib: up" gives "T", "INFO" and "lib: up",
      // but a second blank after the time would leave the level empty and push "INFO" into the
      // message.
      auto second = rest.find(' ');
      std::string_view level = second == std::string_view::npos ? rest : rest.substr(0, second);
      l.level = std::string(text::trim_chars(level, "[]"));
      if (second != std::string_view::npos) l.message = std::string(rest.substr(second + 1));
    }
    out.push_back(std::move(l));
  }
  return out;
}

const record::Schema& record_schema(record::Tag<AppLogLine>) {
  using T = AppLogLine;
  static const record::Schema s{"AppLogLine",
                                {
                                    record::required<&T::ts>("ts"),
                                    record::required<&T::level>("level"),
                                    record::required<&T::message>("message"),
                                }};
  return s;
}

std::string app_log_lines_json(const std::vector<AppLogLine>& lines) { return record::write_compact(lines); }

std::vector<AppLogLine> newest_app_log_lines(const fs::path& logs, std::uint64_t wanted) {
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) throw AppError(ErrorKind::SettingsIo, os_error_text(ec));

  struct Found {
    std::optional<fs::file_time_type> modified;
    fs::path path;
  };
  std::vector<Found> found;
  fs::directory_iterator it(logs, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    found.push_back({tec ? std::nullopt : std::optional(t), it->path()});
  }
  if (found.empty()) return {};
  // Entries without a readable time sort first, so one is chosen only when no entry has a time. On
  // equal times the entry listed last wins.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (!a.modified) return b.modified.has_value();
    if (!b.modified) return false;
    return *a.modified < *b.modified;
  });
  const fs::path newest = found.back().path;

  // Only a regular file is read (a pipe there would hold the command for ever), and of a large one
  // only its end, where the lines asked for are.
  std::string text = read_regular_file_tail(newest, kAppLogReadLimit, ec);
  if (ec || !text::is_valid_utf8(text)) text.clear();

  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  // Compared before the cast, so a huge count is not cut short where size_t is narrower than 64
  // bits.
  const std::size_t n = wanted > lines.size() ? lines.size() : static_cast<std::size_t>(wanted);
  return parse_app_log_lines(lines, n);
}

}  // namespace zrv
