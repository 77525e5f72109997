#pragma once
// The table of known MetaTrader log messages: the built-in pattern file merged with the user's
// log-patterns.json, compiled with RE2 (linear-time matching, whatever a user pattern holds).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "record/record.hpp"

namespace zrv {

struct AppState;

// A suggested action shown next to a log match or a diagnostic check.
struct LogPatternAction {
  std::string kind;                   // "kind", required
  std::optional<std::string> target;  // "target"
  std::optional<std::string> label;   // "label"
  bool operator==(const LogPatternAction&) const = default;
};

struct LogPattern {
  std::string id;                          // "id", required
  std::string pattern;                     // "pattern", required; as written, without the "(?i)" that compilation adds
  std::string category;                    // "category"
  std::string severity;                    // "severity", free text
  std::string hint_zh;                     // "hintZh", may hold $1, $2, ...
  std::string hint_en;                     // "hintEn"
  std::optional<LogPatternAction> action;  // "action"
  bool operator==(const LogPattern&) const = default;
};

// The form of the built-in pattern file and of log-patterns.json.
struct PatternFile {
  std::uint32_t schema_version = 0;  // "schemaVersion", read and not used
  std::string generated_at;          // "generatedAt", read and not used
  std::vector<LogPattern> patterns;  // "patterns"
};

const record::Schema& record_schema(record::Tag<LogPatternAction>);
const record::Schema& record_schema(record::Tag<LogPattern>);
const record::Schema& record_schema(record::Tag<PatternFile>);

struct CompiledLogPattern {
  LogPattern pattern;
  std::shared_ptr<const re2::RE2> regex;
};

// The built-in pattern file (UTF-8 JSON).
std::string_view builtin_pattern_file_text() noexcept;

// Readers of the three records (object or positional form); they throw record::RecordError with the
// reader's message.
PatternFile read_pattern_file(std::string_view text);

// Replaces entries of `table` with the same id in place, appends the rest, in file order.
void merge_log_patterns(std::vector<LogPattern>& table, std::vector<LogPattern> user);

// The expression compiled for a pattern: the text itself when it starts with "(?i)", else "(?i)"
// in front of it.
std::string effective_log_regex(std::string_view pattern);

// Compiles in table order; an entry that RE2 rejects is logged and left out.
std::vector<CompiledLogPattern> compile_log_patterns(std::vector<LogPattern> table);

// The whole loader over a given data folder (nullopt: the data folder could not be resolved).
// Throws AppError(Internal) only when the built-in file cannot be read.
std::vector<CompiledLogPattern> load_log_patterns_from(const std::optional<std::filesystem::path>& data_dir);
// The loader for the commands: resolves the data folder itself.
std::vector<CompiledLogPattern> load_log_patterns(const AppState& state);

// Fills $N placeholders with capture N, highest number first.
std::string expand_hint(std::string_view hint, const std::vector<std::string>& captures);

// "2024.05.01 12:34:56..." -> "2024-05-01T12:34:56Z"; anything else -> "".
std::string log_line_timestamp(std::string_view line);
// The day a terminal's log file holds, from its name "YYYYMMDD.log": "YYYY-MM-DD"; "" for other names.
std::string log_file_date(std::string_view file_name);
// The time stamp of a line of a log file of the day `file_date` ("YYYY-MM-DD", or "" when unknown). A line
// that begins with its own date gives log_line_timestamp's; a line as the terminals write it, MT4
// "<type>\t<HH:MM:SS.mmm>\t<source>: <text>" or MT5 "<code>\t<type>\t<HH:MM:SS.mmm>\t<source>\t<text>",
// gives the file's day with that time: "2024-05-01T12:34:56.789Z" (the terminal's clock, as written).
std::string log_line_timestamp(std::string_view line, std::string_view file_date);

// Groups 1..n of one match (groups[0] is the whole match); a group that took no part gives "".
std::vector<std::string> capture_texts(const std::vector<re2::StringPiece>& groups);

// Searches `line` (unanchored, leftmost match); the capture texts when it matches. `where`, when given,
// gets the byte offsets of the whole match.
struct MatchSpan {
  std::size_t begin = 0, end = 0;
};
std::optional<std::vector<std::string>> match_log_pattern(const CompiledLogPattern& entry, std::string_view line,
                                                          MatchSpan* where = nullptr);

// The reply of zrv_list_log_patterns: one object per loaded entry, pattern as stored.
std::string write_log_pattern_list(const std::vector<CompiledLogPattern>& table);

}  // namespace zrv
