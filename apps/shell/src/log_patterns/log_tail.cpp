#include "log_patterns/log_tail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include <re2/set.h>
#include "core/log.hpp"

#include "error/app_error.hpp"
#include "util/c_file.hpp"
#include "util/text.hpp"

namespace zrv {

namespace {
std::string utf16le_text(std::string_view bytes) {
  return text::utf16le_bytes_to_utf8_lossy(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

std::uint64_t bound_max_files(std::optional<std::uint64_t> v) noexcept {
  if (!v) return kDefaultMaxFiles;
  return std::clamp(*v, kMinMaxFiles, kMaxMaxFiles);
}

std::uint64_t bound_per_file_lines(std::optional<std::uint64_t> v) noexcept {
  if (!v) return kDefaultPerFileLines;
  return std::clamp(*v, kMinPerFileLines, kMaxPerFileLines);
}

std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder, std::size_t max_count,
                                                  std::size_t* found_count) {
  namespace fs = std::filesystem;
  if (found_count) *found_count = 0;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};

  struct Found {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  fs::directory_iterator it(folder, ec);
  if (ec) throw app_error_from_io(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // The extension is what follows the last dot; a name whose only dot leads it has none.
    const auto name = entry.path().filename().native();
    const auto dot = name.rfind('.');
    if (dot == decltype(name)::npos || dot == 0) continue;
    const auto ext = name.substr(dot + 1);
    if (ext.size() != 3 || ext[0] != 'l' || ext[1] != 'o' || ext[2] != 'g') continue;
    // Logs are deleted and made anew while the folder is listed (a cleaner, the trader tidying up), and a
    // link may lead nowhere: such an entry is passed over, the others are scanned.
    std::error_code eec;
    const bool regular = entry.is_regular_file(eec);
    const auto mtime = regular && !eec ? entry.last_write_time(eec) : fs::file_time_type{};
    if (eec) {
      log_warn("zarvio_shell_lib::commands::logs",
               "[ZRV] log file passed over: " + text::path_text(entry.path()) + ": " + os_error_text(eec));
      continue;
    }
    if (!regular) continue;
    found.push_back({entry.path(), mtime});
  }
  if (ec) throw app_error_from_io(ec);

  if (found_count) *found_count = found.size();
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
  if (found.size() > max_count) found.resize(max_count);
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

unsigned log_code_page() noexcept {
#ifdef _WIN32
  return text::ansi_code_page();
#else
  return 936;
#endif
}

namespace {

using FilePtr = CFile;

[[noreturn]] void throw_errno(int err) {
  // errno values: the generic category names them on every system (Windows' system category would
  // read them as Win32 error codes).
  throw std::system_error(std::error_code(err ? err : EIO, std::generic_category()));
}

FilePtr open_for_reading(const std::filesystem::path& p) {
  errno = 0;
  std::FILE* f = open_native_file(p, "rb");
  if (!f) throw_errno(errno);
  return FilePtr(f);
}

void seek_to(std::FILE* f, std::uintmax_t offset) {
  errno = 0;
#ifdef _WIN32
  int rc = _fseeki64(f, static_cast<long long>(offset), SEEK_SET);
#else
  int rc = fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
  if (rc != 0) throw_errno(errno);
}

// Reads from the current position to the end of the file (bytes appended meanwhile included).
std::string read_to_end(std::FILE* f, std::uintmax_t expected) {
  std::string out;
  out.reserve(static_cast<std::size_t>(expected));
  char buf[64 * 1024];
  for (;;) {
    errno = 0;
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) throw_errno(errno);
      break;
    }
  }
  return out;
}

enum class Mark { None, Utf16le, Utf8 };

// The byte-order mark the file starts with.
Mark read_byte_order_mark(std::FILE* f, std::uintmax_t size) {
  unsigned char head[3] = {};
  const std::size_t want = size < 3 ? static_cast<std::size_t>(size) : 3;
  errno = 0;
  const std::size_t n = std::fread(head, 1, want, f);
  if (n < want && std::ferror(f)) throw_errno(errno);
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) return Mark::Utf16le;
  if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return Mark::Utf8;
  return Mark::None;
}

void drop_first_line(std::string& s) {
  const auto nl = s.find('\n');
  if (nl != std::string::npos) s.erase(0, nl + 1);
}

}  // namespace

LogTailWindow read_log_tail(const std::filesystem::path& file, unsigned code_page, std::size_t max_pieces) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) throw std::system_error(ec);
  FilePtr f = open_for_reading(file);
  const Mark mark = read_byte_order_mark(f.get(), size);

  LogTailWindow window;
  std::string bytes;
  if (size <= kLogWholeFileLimit) {
    seek_to(f.get(), mark == Mark::Utf16le ? 2 : mark == Mark::Utf8 ? 3 : 0);
    bytes = read_to_end(f.get(), size);
  } else {
    std::uintmax_t offset = size - kLogTailSize;
    if (mark == Mark::Utf16le) offset &= ~static_cast<std::uintmax_t>(1);  // stay on a code-unit boundary
    seek_to(f.get(), offset);
    bytes = read_to_end(f.get(), kLogTailSize);
    window.from_start = false;
  }

  if (mark == Mark::Utf16le) {
    window.text = utf16le_text(bytes);
    if (!window.from_start) drop_first_line(window.text);
    return window;
  }
  // In UTF-8 and in the ANSI code pages a line feed is never part of another character: a window that
  // begins inside a character loses only its first, partial line.
  if (!window.from_start) drop_first_line(bytes);
  // Only the pieces that will be examined are decided on and decoded.
  std::string_view read(bytes);
  const auto pieces = last_line_pieces(read, max_pieces);
  if (!pieces.empty() && pieces.front().data() != read.data()) {
    read.remove_prefix(static_cast<std::size_t>(pieces.front().data() - read.data()));
    window.from_start = false;
  }
  const std::size_t complete = text::utf8_complete_length(read);
  if (mark != Mark::Utf8 && !text::is_valid_utf8(read.substr(0, complete)))
    window.text = text::code_page_to_utf8_lossy(read, code_page);
  else if (complete == read.size() && mark != Mark::Utf8) window.text = std::string(read);  // checked whole just now
  else window.text = text::utf8_lossy(read);
  return window;
}

std::vector<std::string_view> last_line_pieces(std::string_view text, std::size_t n) {
  std::vector<std::string_view> rev;
  std::size_t end = text.size();
  while (rev.size() < n) {
    const auto nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (nl == std::string_view::npos) {
      rev.push_back(text.substr(0, end));
      break;
    }
    rev.push_back(text.substr(nl + 1, end - nl - 1));
    end = nl;
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::optional<std::string> next_nonempty_line(LineCursor& cursor) {
  if (!cursor.pieces) return std::nullopt;
  while (cursor.pos < cursor.pieces->size()) {
    std::string_view piece = (*cursor.pieces)[cursor.pos++];
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

namespace {

// The file's name for originalLine, when it is a non-empty, valid Unicode name.
std::optional<std::string> file_name_text(const std::filesystem::path& p) {
  const std::filesystem::path name = p.filename();
  if (name.empty() || !text::path_is_unicode(name)) return std::nullopt;
  return text::path_text(name);
}

// Tells, in one pass over a line, which entries can match it, so that only those are searched for
// their captures. Without a usable set (it failed to build, or ran out of memory on a line) every
// entry is searched, which gives the same matches.
class EntryFilter {
 public:
  explicit EntryFilter(const std::vector<CompiledLogPattern>& table) : set_(set_options(), RE2::UNANCHORED) {
    for (const auto& entry : table) {
      if (set_.Add(entry.regex->pattern(), nullptr) < 0) return;
    }
    usable_ = set_.Compile();
  }

  // Indices of the entries to search, in table order.
  const std::vector<int>& candidates(std::string_view line, std::size_t table_size) {
    hits_.clear();
    if (usable_) {
      re2::RE2::Set::ErrorInfo info{};
      if (set_.Match(re2::StringPiece(line.data(), line.size()), &hits_, &info)) {
        std::sort(hits_.begin(), hits_.end());
        return hits_;
      }
      if (info.kind == re2::RE2::Set::kNoError) return hits_;  // nothing matches
      hits_.clear();
    }
    for (std::size_t i = 0; i < table_size; ++i) hits_.push_back(static_cast<int>(i));
    return hits_;
  }

 private:
  static RE2::Options set_options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  re2::RE2::Set set_;
  bool usable_ = false;
  std::vector<int> hits_;
};

// Cuts `s` to at most kMaxCarriedTextBytes (the text is UTF-8: the cut falls on a character boundary);
// true when it was cut.
bool cut_carried(std::string& s) {
  if (s.size() <= kMaxCarriedTextBytes) return false;
  std::size_t end = kMaxCarriedTextBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  s += "\u2026";
  return true;
}

// The part of a long line around its match [begin, end), so that the match shows: at most `limit` bytes
// of the line, cut on character boundaries, with "…" where it was cut; true when it was cut.
bool line_around_match(std::string_view line, MatchSpan match, std::size_t limit, std::string& out) {
  if (line.size() <= limit) {
    out.append(line);
    return false;
  }
  const std::size_t length = std::min(match.end - match.begin, limit);
  std::size_t start = match.begin - std::min(match.begin, (limit - length) / 2);
  start = std::min(start, line.size() - limit);
  std::size_t end = start + limit;
  const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80; };
  while (start < end && continues(start)) ++start;
  while (end > start && end < line.size() && continues(end)) --end;
  if (start > 0) out += "\u2026";
  out.append(line.substr(start, end - start));
  if (end < line.size()) out += "\u2026";
  return true;
}

// Newest time stamp first; lines without one last; otherwise the scan order stays.
void sort_matches(std::vector<LogMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const LogMatch& a, const LogMatch& b) {
    if (a.ts.empty()) return false;
    if (b.ts.empty()) return true;
    return a.ts > b.ts;
  });
}

// Keeps the first kMaxReplyMatches in reply order. Those kept stand before any added later, so a stable
// sort after more are added keeps the order a single sort of all of them would give.
void keep_first_matches(TailLogsResult& result) {
  if (result.matches.size() <= kMaxReplyMatches) return;
  sort_matches(result.matches);
  result.matches.resize(kMaxReplyMatches);
  result.truncated = true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

TailLogsResult tail_log_files(std::string terminal_id, const std::vector<std::filesystem::path>& files,
                              const std::vector<CompiledLogPattern>& table, std::uint64_t per_file_lines,
                              unsigned code_page) {
  TailLogsResult result;
  result.terminal_id = std::move(terminal_id);
  result.per_file_lines = per_file_lines;
  result.log_files_found = files.size();
  EntryFilter filter(table);

  for (const auto& file : files) {
    result.scanned_files.push_back(text::path_text(file));
    LogTailWindow window;
    try {
      window = read_log_tail(file, code_page, static_cast<std::size_t>(per_file_lines));
    } catch (const std::system_error& e) {
      log_warn("zarvio_shell_lib::commands::logs",
               "[ZRV] tail log read failed for " + text::path_text(file) + ": " + os_error_text(e.code()));
      continue;
    }
    const auto name = file_name_text(file);
    const std::string prefix = name ? "[" + *name + "] " : std::string();
    // Room for the line in originalLine: the file name and two ellipses leave the rest.
    const std::size_t room =
        std::max<std::size_t>(kMaxCarriedTextBytes - std::min(kMaxCarriedTextBytes, prefix.size() + 6), 64);
    const std::string file_date = name ? log_file_date(*name) : std::string();
    const auto pieces = last_line_pieces(window.text, static_cast<std::size_t>(per_file_lines));
    if (!window.from_start || (!pieces.empty() && pieces.front().data() != window.text.data()))
      result.older_lines_unread = true;
    LineCursor cursor{&pieces, 0};
    std::uint64_t line_no = 0;
    while (auto line = next_nonempty_line(cursor)) {
      ++line_no;
      const std::string ts = log_line_timestamp(*line, file_date);
      if (!ts.empty()) {
        if (result.span_from.empty() || ts < result.span_from) result.span_from = ts;
        if (ts > result.span_to) result.span_to = ts;
      }
      for (int index : filter.candidates(*line, table.size())) {
        const CompiledLogPattern& entry = table[static_cast<std::size_t>(index)];
        MatchSpan where;
        auto captures = match_log_pattern(entry, *line, &where);
        if (!captures) continue;
        std::string original = prefix;
        if (line_around_match(*line, where, room, original)) result.truncated = true;
        for (auto& c : *captures)
          if (cut_carried(c)) result.truncated = true;
        const LogPattern& p = entry.pattern;
        LogMatch m;
        m.pattern_id = p.id;
        m.category = p.category;
        m.severity = p.severity;
        m.hint_zh = expand_hint(p.hint_zh, *captures);
        m.hint_en = expand_hint(p.hint_en, *captures);
        m.action = p.action;
        m.captures = std::move(*captures);
        m.original_line = std::move(original);
        m.line_no = line_no;
        m.ts = ts;
        result.matches.push_back(std::move(m));
        if (result.matches.size() >= 2 * kMaxReplyMatches) keep_first_matches(result);
      }
    }
    result.lines_scanned = saturating_add(result.lines_scanned, line_no);
  }

  sort_matches(result.matches);
  keep_first_matches(result);
  return result;
}

std::filesystem::path terminal_log_dir(const std::filesystem::path& data_dir, bool is_mt5) {
  return data_dir / (is_mt5 ? "MQL5" : "MQL4") / "Logs";
}

TailLogsResult tail_terminal_logs(const std::string& terminal_id, bool is_mt5,
                                  const std::optional<std::filesystem::path>& data_dir,
                                  const std::vector<CompiledLogPattern>& table, std::optional<std::uint64_t> max_files,
                                  std::optional<std::uint64_t> per_file_lines) {
  if (!data_dir) {
    throw AppError(ErrorKind::DeployDataDirUnresolved, "真实数据目录尚未确认，无法读取 MQL 日志");
  }
  const auto log_dir = terminal_log_dir(*data_dir, is_mt5);
  std::size_t found = 0;
  const auto files = list_log_files(log_dir, static_cast<std::size_t>(bound_max_files(max_files)), &found);
  auto result = tail_log_files(terminal_id, files, table, bound_per_file_lines(per_file_lines));
  result.log_files_found = found;
  if (found > files.size()) result.older_lines_unread = true;
  return result;
}

const record::Schema& record_schema(record::Tag<LogMatch>) {
  using T = LogMatch;
  static const record::Schema s{"LogMatch",
                                {
                                    record::required<&T::pattern_id>("patternId"),
                                    record::required<&T::category>("category"),
                                    record::required<&T::severity>("severity"),
                                    record::required<&T::hint_zh>("hintZh"),
                                    record::required<&T::hint_en>("hintEn"),
                                    record::optional<&T::action>("action"),
                                    record::required<&T::captures>("captures"),
                                    record::required<&T::original_line>("originalLine"),
                                    record::required<&T::line_no>("lineNo"),
                                    record::required<&T::ts>("ts"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<TailLogsResult>) {
  using T = TailLogsResult;
  static const record::Schema s{"TailLogsResult",
                                {
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::scanned_files>("scannedFiles"),
                                    record::required<&T::matches>("matches"),
                                    record::required<&T::lines_scanned>("linesScanned"),
                                    record::required<&T::truncated>("truncated"),
                                    record::required<&T::per_file_lines>("perFileLines"),
                                    record::required<&T::log_files_found>("logFilesFound"),
                                    record::required<&T::span_from>("spanFrom"),
                                    record::required<&T::span_to>("spanTo"),
                                    record::required<&T::older_lines_unread>("olderLinesUnread"),
                                }};
  return s;
}

std::string write_tail_logs_result(const TailLogsResult& r) { return record::write_compact(r); }

}  // namespace zrv
