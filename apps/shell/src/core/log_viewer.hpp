#pragma once
// The log viewer: the last lines of the program's newest log file, each split into time stamp, level
// and message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace zrv {

// One line of the log viewer: the text before the first blank, the second blank-separated part without
// its surrounding "[" and "]", and the rest of the line.
struct AppLogLine {
  std::string ts;
  std::string level;
  std::string message;
  bool operator==(const AppLogLine&) const = default;
};
const record::Schema& record_schema(record::Tag<AppLogLine>);

// The last `n` of `lines`, in their order, each split into an AppLogLine.
std::vector<AppLogLine> parse_app_log_lines(const std::vector<std::string>& lines, std::size_t n);
// The reply form: [{"ts","level","message"},...] compact, keys in that order.
std::string app_log_lines_json(const std::vector<AppLogLine>& lines);

// How much of the end of a log file the viewer reads.
inline constexpr std::uintmax_t kAppLogReadLimit = 8u << 20;

// The last `wanted` lines of the most recently changed file in `logs` (created when missing; SettingsIo
// when it cannot be), of at most its last kAppLogReadLimit bytes. A file that cannot be read, is not a
// regular file or is not UTF-8 gives no lines.
std::vector<AppLogLine> newest_app_log_lines(const std::filesystem::path& logs, std::uint64_t wanted);

}  // namespace zrv
