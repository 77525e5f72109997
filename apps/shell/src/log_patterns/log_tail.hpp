#pragma once
// Log tailing: the newest log files of a terminal's MQL4/MQL5 "Logs" folder, their last lines, and
// every line matched against the log-pattern table, newest first.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_patterns/log_patterns.hpp"

namespace zrv {

inline constexpr std::uintmax_t kLogWholeFileLimit = 2u * 1024 * 1024;  // read whole up to this size
inline constexpr std::uintmax_t kLogTailSize = 1u * 1024 * 1024;        // else this many bytes from the end

inline constexpr std::uint64_t kDefaultMaxFiles = 3, kMinMaxFiles = 1, kMaxMaxFiles = 30;
inline constexpr std::uint64_t kDefaultPerFileLines = 500, kMinPerFileLines = 50, kMaxPerFileLines = 5000;

// What one scan replies at most: lines that match several entries each would otherwise make a reply of
// hundreds of megabytes. The matches kept are the first in reply order; a line or capture carried is cut
// (on a character boundary, "…" appended) past kMaxCarriedTextBytes. The reply says when it was cut.
inline constexpr std::size_t kMaxReplyMatches = 2000;
inline constexpr std::size_t kMaxCarriedTextBytes = 1024;

std::uint64_t bound_max_files(std::optional<std::uint64_t> v) noexcept;
std::uint64_t bound_per_file_lines(std::optional<std::uint64_t> v) noexcept;

struct LogMatch {
  std::string pattern_id;
  std::string category;
  std::string severity;
  std::string hint_zh;
  std::string hint_en;
  std::optional<LogPatternAction> action;
  std::vector<std::string> captures;
  std::string original_line;
  std::uint64_t line_no = 0;
  std::string ts;
};

struct TailLogsResult {
  std::string terminal_id;
  std::vector<std::string> scanned_files;
  std::vector<LogMatch> matches;
  std::uint64_t lines_scanned = 0;
  // Matches were left out, or a line or capture carried was cut short.
  bool truncated = false;
  // What was read, so that a scan that found nothing says of what: the last per_file_lines pieces of each
  // file read, out of log_files_found in the folder; the earliest and latest time stamp among the lines
  // examined ("" when none has one); and whether lines older than those were left unread (a file read
  // from inside, more pieces than the bound, or older files not read).
  std::uint64_t per_file_lines = 0;
  std::uint64_t log_files_found = 0;
  std::string span_from;
  std::string span_to;
  bool older_lines_unread = false;
};

// The reply forms: the keys in declaration order, action left out when there is none.
const record::Schema& record_schema(record::Tag<LogMatch>);
const record::Schema& record_schema(record::Tag<TailLogsResult>);

// The newest "*.log" regular files of `folder`, newest first, at most `max_count`; `found`, when given,
// gets the number of log files there were. A missing folder gives an empty list; a failure to list the
// folder throws the converted AppError. An entry that is gone by the time its status is asked, or that
// cannot be followed (a dangling link, a loop of links), is passed over with a warning naming it.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder, std::size_t max_count,
                                                  std::size_t* found = nullptr);

// The code page of a log file that a terminal wrote through the narrow (ANSI) calls: the system's ANSI
// code page on Windows. Elsewhere, where the logs come from a Windows computer, 936 (GBK), the code page
// of most of this program's users.
unsigned log_code_page() noexcept;

struct LogTailWindow {
  std::string text;        // UTF-8
  bool from_start = true;  // false: lines before `text` were left out (the window, or the bound on pieces)
};

// A log file's tail window as text: the whole file up to 2 MiB, else the last 1 MiB less everything up
// to its first line feed; of a file without the UTF-16 mark, only its last `max_pieces` pieces (split at
// line feeds). The encoding is decided per file: a byte-order mark says UTF-16LE (window on an even
// byte) or UTF-8, and is removed; else bytes that are well-formed UTF-8 (a character cut off at the end
// aside) are UTF-8; else they are in `code_page`. Bytes that do not decode become U+FFFD.
// Throws std::system_error when the file cannot be sized, opened, positioned or read.
LogTailWindow read_log_tail(const std::filesystem::path& file, unsigned code_page = log_code_page(),
                            std::size_t max_pieces = std::numeric_limits<std::size_t>::max());

// The last `n` pieces of `text` split at every line feed (the piece after the last one included).
std::vector<std::string_view> last_line_pieces(std::string_view text, std::size_t n);

struct LineCursor {
  const std::vector<std::string_view>* pieces = nullptr;
  std::size_t pos = 0;
};
// The next piece that is not empty once its trailing carriage returns are removed (without them).
std::optional<std::string> next_nonempty_line(LineCursor& cursor);

// Scans the given files in order (as list_log_files returned them) and sorts the matches.
TailLogsResult tail_log_files(std::string terminal_id, const std::vector<std::filesystem::path>& files,
                              const std::vector<CompiledLogPattern>& table, std::uint64_t per_file_lines,
                              unsigned code_page = log_code_page());

// The log folder of a terminal: <dataDir>/MQL5/Logs for MT5, <dataDir>/MQL4/Logs otherwise.
std::filesystem::path terminal_log_dir(const std::filesystem::path& data_dir, bool is_mt5);

// Everything after the terminal lookup and the table load: the data-folder test, the bounds, the
// listing and the scan.
TailLogsResult tail_terminal_logs(const std::string& terminal_id, bool is_mt5,
                                  const std::optional<std::filesystem::path>& data_dir,
                                  const std::vector<CompiledLogPattern>& table, std::optional<std::uint64_t> max_files,
                                  std::optional<std::uint64_t> per_file_lines);

// The reply of zrv_tail_terminal_logs, compact, keys in declaration order.
std::string write_tail_logs_result(const TailLogsResult& r);

}  // namespace zrv
