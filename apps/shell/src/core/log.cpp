#include "core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/details/console_globals.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "error/app_error.hpp"
#include "util/c_file.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

std::string_view trim(std::string_view s) { return text::trim_chars(s, " \t"); }

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Upper-case level names, on the console padded to five characters (" INFO", " WARN") so that the
// messages line up. The file's are not padded: the log viewer takes the second blank-separated part of
// a line as its level.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool padded) : padded_(padded) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto n = names[static_cast<int>(msg.level)];
    if (!padded_) n = text::trim_chars(n, " ");
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(padded_); }

 private:
  bool padded_;
};

// The message with its control characters escaped. Messages carry outside text (ids, names, paths, a
// server's words, a damaged file's content): one event stays one line, whether it came through
// log_event or through spdlog directly.
class MessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view message(msg.payload.data(), msg.payload.size());
    if (!text::has_controls(message)) {
      dest.append(message.data(), message.data() + message.size());
      return;
    }
    const std::string escaped = text::escape_controls(message);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(bool padded) {
  auto fmt = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  fmt->add_flag<LevelFlag>('*', padded)
      .add_flag<MessageFlag>('&')
      .set_pattern(padded ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&" : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %&");
  return fmt;
}

// The log file with its older generations ("zarvio_shell.1.log", ...). Until it is started its lines are
// kept in memory (up to kEarlyLogBytes). When the next line would take it past its bound, the older
// files move up and a new one starts; when a rename fails (another program holds a file without
// letting it be renamed) it stays the current file and takes the lines on, and the rotation is tried
// again after another part of the bound: a rotation never empties a file that was not moved away.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(const LogFileOptions& options) : options_(options) {}
  const std::filesystem::path& path() const { return options_.path; }

  // Opens the file and writes the lines kept so far; the error's text, or empty. Once only.
  std::string start() {
    std::lock_guard lk(mutex_);
    if (started_) return {};
    started_ = true;
    std::string kept = std::move(kept_);
    kept_.clear();
    std::error_code ec;
    std::filesystem::create_directories(options_.path.parent_path(), ec);
    if (!ec) open(ec);
    if (ec) return os_error_text(ec);
    write(kept);
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    if (!started_) {
      if (kept_.size() + text.size() <= kEarlyLogBytes) kept_.append(text);
      return;
    }
    if (!file_) return;
    if (size_ > 0 && size_ + text.size() > options_.max_bytes && size_ >= next_try_) rotate();
    write(text);
  }
  void flush_() override {
    if (file_) std::fflush(file_.get());
  }

 private:
  static constexpr std::size_t kEarlyLogBytes = 64u << 10;

  std::filesystem::path generation(std::size_t n) const {
    if (n == 0) return options_.path;
    std::filesystem::path p = options_.path;
    return p.replace_extension(std::to_string(n) + text::path_text(options_.path.extension()));
  }

  void open(std::error_code& ec) {
    file_.reset(append_native_file_shared(options_.path, ec));
    std::error_code sec;
    const auto size = std::filesystem::file_size(options_.path, sec);
    size_ = sec ? 0 : size;
    next_try_ = 0;
  }

  void write(std::string_view text) {
    if (!file_ || text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), file_.get());
    std::fflush(file_.get());
    size_ += text.size();
  }

  // The older files move up, the oldest beyond the count is replaced; then a new file starts.
  void rotate() {
    file_.reset();
    bool moved = true;
    if (options_.max_files <= 1) {
      std::error_code ec;
      std::filesystem::resize_file(options_.path, 0, ec);  // no older files are kept
    }
    for (std::size_t n = options_.max_files > 1 ? options_.max_files - 1 : 0; n > 0 && moved; --n) {
      std::error_code ec;
      const auto from = generation(n - 1);
      if (!std::filesystem::exists(from, ec)) continue;
      moved = !rename_file_once(from, generation(n));
    }
    std::error_code ec;
    const std::uintmax_t kept = size_;
    open(ec);
    if (!moved && file_) next_try_ = kept + std::max<std::size_t>(options_.max_bytes / 64, 1);
  }

  LogFileOptions options_;
  bool started_ = false;
  std::string kept_;
  CFile file_;
  std::uintmax_t size_ = 0;
  std::uintmax_t next_try_ = 0;  // the size below which a failed rotation is not tried again
};

struct Subscriber {
  LogFilter filter;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<LogFileSink> file;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

std::mutex g_mu;
std::unique_ptr<Subscriber> g_sub;

// The console sink spdlog's compiled library carries on this system (escape sequences on POSIX, console
// text attributes on Windows), with one colour per level.
spdlog::sink_ptr make_console_sink(bool colour) {
#ifdef _WIN32
  // Coloured lines go out through WriteConsole, which writes nothing into a pipe or a file: colour only
  // where the output is a console, or every line is lost when the output is redirected.
  const auto coloured = spdlog::color_mode::automatic;
#else
  const auto coloured = spdlog::color_mode::always;
#endif
  auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? coloured : spdlog::color_mode::never);
#ifdef _WIN32
  s->set_color(spdlog::level::trace, FOREGROUND_RED | FOREGROUND_BLUE);
  s->set_color(spdlog::level::debug, FOREGROUND_BLUE);
  s->set_color(spdlog::level::info, FOREGROUND_GREEN);
  s->set_color(spdlog::level::warn, FOREGROUND_RED | FOREGROUND_GREEN);
  s->set_color(spdlog::level::err, FOREGROUND_RED);
#else
  s->set_color(spdlog::level::trace, s->magenta);
  s->set_color(spdlog::level::debug, s->blue);
  s->set_color(spdlog::level::info, s->green);
  s->set_color(spdlog::level::warn, s->yellow);
  s->set_color(spdlog::level::err, s->red);
#endif
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(Subscriber& sub, std::string_view target) {
  auto lg = std::make_shared<spdlog::logger>(std::string(target), sub.sinks.begin(), sub.sinks.end());
  lg->set_level(to_spdlog(sub.filter.threshold(target)));
  lg->flush_on(spdlog::level::trace);
  // Also reachable as spdlog::get(target) for code that logs through spdlog directly.
  spdlog::drop(std::string(target));
  spdlog::register_logger(lg);
  return lg;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view w) {
  const std::string s = text::ascii_lower(w);
  if (s == "trace") return LogLevel::Trace;
  if (s == "debug") return LogLevel::Debug;
  if (s == "info") return LogLevel::Info;
  if (s == "warn") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  if (s == "off") return LogLevel::Off;
  return std::nullopt;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_log_level(item);
        if (!level) return std::nullopt;
        f.directives_.push_back({"", *level});
      } else {
        auto target = trim(item.substr(0, eq));
        auto level = parse_log_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

LogFilter LogFilter::default_filter() { return *parse(kDefaultLogFilter); }

LogFilter LogFilter::from_env_value(const char* value) {
  if (!value || !text::is_valid_utf8(value)) return default_filter();
  auto f = parse(value);
  return f ? *f : default_filter();
}

LogLevel LogFilter::threshold(std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // The longest target decides; among equal ones the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::Off;
}

LogLevel LogFilter::max_level() const {
  LogLevel m = LogLevel::Off;
  for (const auto& d : directives_) m = std::min(m, d.level);
  return m;
}

bool log_colour_from_env(const char* v) { return !(v && *v); }

bool init_logging(const LogFilter& filter, bool colour, spdlog::sink_ptr sink, const LogFileOptions& file) {
  std::unique_lock lk(g_mu);
  if (g_sub) return false;
  auto sub = std::make_unique<Subscriber>();
  sub->filter = filter;
  if (!sink) sink = make_console_sink(colour);
  sink->set_formatter(line_formatter(true));
  sink->set_level(spdlog::level::trace);
  sub->sinks.push_back(sink);
  if (!file.path.empty()) {
    sub->file = std::make_shared<LogFileSink>(file);
    sub->file->set_formatter(line_formatter(false));
    sub->file->set_level(spdlog::level::trace);
    sub->sinks.push_back(sub->file);
  }
  // Plain spdlog calls go to the library's target.
  auto def = make_logger(*sub, kLibTarget);
  sub->loggers.emplace(std::string(kLibTarget), def);
  spdlog::set_default_logger(def);
  g_sub = std::move(sub);
  lk.unlock();
  if (!file.deferred) start_log_file();
  return true;
}

bool start_log_file() {
  std::shared_ptr<LogFileSink> file;
  {
    std::lock_guard lk(g_mu);
    if (!g_sub || !g_sub->file) return false;
    file = g_sub->file;
  }
  const std::string failure = file->start();
  if (failure.empty()) return true;
  log_warn(kLibTarget, "[ZRV] log file " + text::path_text(file->path()) + " cannot be written: " + failure);
  return false;
}

void reset_logging() {
  std::lock_guard lk(g_mu);
  if (!g_sub) return;
  for (auto& [name, lg] : g_sub->loggers) spdlog::drop(name);
  g_sub.reset();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", spdlog::sinks_init_list{}));
}

void write_console_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  // Every console sink of spdlog writes its lines under this one lock.
  std::lock_guard lk(spdlog::details::console_mutex::mutex());
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  if (level == LogLevel::Off) return;
  std::shared_ptr<spdlog::logger> lg;
  {
    std::lock_guard lk(g_mu);
    if (!g_sub) return;
    auto it = g_sub->loggers.find(target);
    if (it == g_sub->loggers.end()) it = g_sub->loggers.emplace(std::string(target), make_logger(*g_sub, target)).first;
    lg = it->second;
  }
  // The line formatter escapes the message's control characters.
  lg->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace zrv
