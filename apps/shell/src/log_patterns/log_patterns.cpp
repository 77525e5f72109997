/*
 * Builds the table of log message patterns and applies its entries to single log lines. Loading
 * parses the built-in JSON, lays the user's entries over it by id and compiles the merged list
 * with RE2; broken built-in text raises an error, while a user file that fails to parse leaves the
 * built-in entries in force. A match yields the capture texts, which hint expansion then puts in
 * place of the $N placeholders. The time stamp helpers work apart from the table: they rewrite a
 * line's own date, or the date in the file name joined with the line's time, as year-first text
 * that sorts by plain string comparison.
 */
#include "log_patterns/log_patterns.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unicode/utf8.h>

#include "core/log.hpp"

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace zrv {

namespace {

constexpr std::string_view kCaseInsensitive = "(?i)";

void warn(const std::string& message) { log_warn("zarvio_shell_lib::log_patterns", message); }

// The user file is small in practice; anything past this is not a pattern table and is not read.
constexpr std::uintmax_t kMaxUserFileBytes = 16u * 1024 * 1024;

// Every read error becomes nullopt, so the loader treats an unreadable file like an absent one.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::string bytes = read_regular_file(p, kMaxUserFileBytes, ec);
  if (ec) return std::nullopt;
  return bytes;
}

}  // namespace

void merge_log_patterns(std::vector<LogPattern>& table, std::vector<LogPattern> user) {
  for (auto& rec : user) {
    // Linear search from the front. If the user file repeats an id, the later record overwrites
    // the earlier one and keeps its place in the table.
    auto same = std::find_if(table.begin(), table.end(), [&](const LogPattern& e) { return e.id == rec.id; });
    if (same != table.end()) *same = std::move(rec);
    else table.push_back(std::move(rec));
  }
}

std::string effective_log_regex(std::string_view pattern) {
  // substr shortens its length to what is there, so a pattern under four characters just compares
  // unequal. "error" becomes "(?i)error"; "(?i)error" stays as it is.
  if (pattern.substr(0, kCaseInsensitive.size()) == kCaseInsensitive) return std::string(pattern);
  std::string expr(kCaseInsensitive);
  expr.append(pattern);
  return expr;
}

std::vector<CompiledLogPattern> compile_log_patterns(std::vector<LogPattern> table) {
  std::vector<CompiledLogPattern> out;
  out.reserve(table.size());
  RE2::Options opts;
  opts.set_log_errors(false);  // each failure is reported below, naming its pattern
  for (auto& entry : table) {
    auto re = std::make_shared<const RE2>(effective_log_regex(entry.pattern), opts);
    if (!re->ok()) {
      warn(fmt::format("[ZRV] skip bad regex '{}': {}", entry.id, re->error()));
      continue;
    }
    // The entry is moved out only here, after its pattern and id have served the compilation and
    // the warning.
    out.push_back(CompiledLogPattern{std::move(entry), std::move(re)});
  }
  return out;
}

std::vector<CompiledLogPattern> load_log_patterns_from(const std::optional<std::filesystem::path>& data_dir) {
  PatternFile builtin;
  try {
    builtin = read_pattern_file(builtin_pattern_file_text());
  } catch (const std::exception& e) {
    // The built-in text is part of the program, so a failure here is an internal error and not
    // something to fall back from.
    throw AppError(ErrorKind::Internal, std::string("default log-patterns.json broken: ") + e.what());
  }
  std::vector<LogPattern> table = std::move(builtin.patterns);

  if (data_dir) {
    const auto file = *data_dir / "log-patterns.json";
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it counts as no user file.
    if (std::filesystem::is_regular_file(file, ec)) {
      auto bytes = read_small_file(file);
      if (bytes && text::is_valid_utf8(*bytes)) {
        try {
          // Parsing finishes before the merge starts, so a record error leaves the built-in table
          // untouched.
          PatternFile user = read_pattern_file(*bytes);
          merge_log_patterns(table, std::move(user.patterns));
        } catch (const std::exception&) {
          warn("[ZRV] user log-patterns.json parse failed, using defaults only");
        }
      }
    }
  }
  return compile_log_patterns(std::move(table));
}

std::vector<CompiledLogPattern> load_log_patterns(const AppState&) {
  std::optional<std::filesystem::path> data_dir;
  try {
    data_dir = data_root_dir();
  } catch (const AppError&) {
    // No data folder can be named: the built-in table alone.
  }
  return load_log_patterns_from(data_dir);
}

std::string expand_hint(std::string_view hint, const std::vector<std::string>& captures) {
  std::string text(hint);
  if (captures.empty() || text.find('$') == std::string::npos) return text;
  // Going downwards keeps "$1" from eating the start of "$12": with twelve captures, "$12" is
  // replaced first. The loop ends at 1 because captures[n - 1] needs n to be at least 1.
  for (std::size_t n = captures.size(); n >= 1; --n) {
    const std::string token = "$" + std::to_string(n);
    const std::string& value = captures[n - 1];
    std::string next;
    std::size_t from = 0;
    // The search resumes behind the token in the old text while the result grows in `next`, so a
    // value that contains its own token cannot make this loop run forever.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
      next.append(text, from, at - from);
      next.append(value);
      from = at + token.size();
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  return text;
}

std::string log_line_timestamp(std::string_view line) {
  if (line.size() < 19) return {};
  // A UTF-8 trail byte at index 19 means that the 19-byte prefix ends inside a character, so it is
  // not a complete stamp.
  if (line.size() > 19 && U8_IS_TRAIL(static_cast<std::uint8_t>(line[19]))) return {};
  if (line[4] != '.' || line[7] != '.' || line[10] != ' ' || line[13] != ':' || line[16] != ':') return {};
  std::string ts;
  ts.reserve(20);
  ts.append(line.substr(0, 4)).append("-").append(line.substr(5, 2)).append("-").append(line.substr(8, 2));
  ts.append("T").append(line.substr(11, 8)).append("Z");
  return ts;
}

namespace {

bool all_digits(std::string_view s) noexcept {
  // An empty field is refused explicitly, since all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HH:MM:SS" or "HH:MM:SS.mmm", digits only.
bool is_time_of_day(std::string_view s) noexcept {
  // The length test comes first because the fixed indexes below rely on it.
  if (s.size() != 8 && s.size() != 12) return false;
  if (s[2] != ':' || s[5] != ':' || !all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) ||
      !all_digits(s.substr(6, 2)))
    return false;
  return s.size() == 8 || (s[8] == '.' && all_digits(s.substr(9)));
}

// A leading field of the terminals' line forms: the message type or the MT5 source code, a few letters
// or digits.
bool is_code_field(std::string_view s) noexcept {
  return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

std::string log_file_date(std::string_view file_name) {
  // The length is tested first, which keeps substr(8) in range. "20240501.log" gives "2024-05-01";
  // "20241301.log" gives "" because there is no month 13.
  if (file_name.size() != 12 || file_name.substr(8) != ".log" || !all_digits(file_name.substr(0, 8))) return {};
  const int month = (file_name[4] - '0') * 10 + (file_name[5] - '0');
  const int day = (file_name[6] - '0') * 10 + (file_name[7] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return {};
  std::string date;
  date.append(file_name.substr(0, 4)).append("-").append(file_name.substr(4, 2)).append("-");
  date.append(file_name.substr(6, 2));
  return date;
}

std::string log_line_timestamp(std::string_view line, std::string_view file_date) {
  std::string own = log_line_timestamp(line);
  if (!own.empty() || file_date.empty()) return own;
  // The time is the second field (MT4) or the third (MT5); the fields before it are short codes.
  std::size_t start = 0;
  // Field 0 can only be a code. With the date "2024-05-01", "0\t12:34:56.789\tsrc: text" passes
  // "0" as a code and finds the time in field 1, giving "2024-05-01T12:34:56.789Z".
  for (int field = 0; field < 3; ++field) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view value =
        line.substr(start, tab == std::string_view::npos ? line.size() - start : tab - start);
    if (field > 0 && is_time_of_day(value)) {
      std::string ts;
      ts.reserve(file_date.size() + value.size() + 2);
      ts.append(file_date).append("T").append(value).append("Z");
      return ts;
    }
    // Tested after the time, so a time that ends the line still counts. A field that is neither a
    // time nor a short code ends the search, which keeps a time inside tabbed message text from
    // being taken for the line's own.
    if (tab == std::string_view::npos || !is_code_field(value)) return {};
    start = tab + 1;
  }
  return {};
}

std::vector<std::string> capture_texts(const std::vector<re2::StringPiece>& groups) {
  std::vector<std::string> out;
  if (groups.size() > 1) out.reserve(groups.size() - 1);
  for (std::size_t i = 1; i < groups.size(); ++i) {
    const auto& g = groups[i];
    // A group without a part in the match has null data and still takes its slot, so captures[n -
    // 1] stays group n for expand_hint. "(a)|(b)" on "b" gives "" and "b", and $2 is still "b".
    out.emplace_back(g.data() ? std::string(g.data(), g.size()) : std::string());
  }
  return out;
}

std::optional<std::vector<std::string>> match_log_pattern(const CompiledLogPattern& entry, std::string_view line,
                                                          MatchSpan* where) {
  const RE2& re = *entry.regex;
  // One slot more than the capturing groups, because slot 0 receives the whole match.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece text(line.data(), line.size());
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  // The groups are views into `line`, so subtracting the pointers gives byte offsets. The returned
  // captures are copies and may outlive the line.
  if (where) {
    where->begin = static_cast<std::size_t>(groups[0].data() - line.data());
    where->end = where->begin + groups[0].size();
  }
  return capture_texts(groups);
}

std::string write_log_pattern_list(const std::vector<CompiledLogPattern>& table) {
  record::JsonWriter w(false, 256 * table.size() + 2);
  w.begin_array();
  // Entries that failed to compile are already gone from the table, so they do not appear in the
  // reply.
  for (const auto& entry : table) record::write_value(w, entry.pattern);
  w.end_array();
  return w.take();
}

}  // namespace zrv
