#pragma once
// The back end's log: one line per event on standard output with the UTC time, the level, the target
// and the message, filtered by target-prefix directives ("info,zarvio_shell=debug"); the same lines go
// to a size-bounded file in the data folder's "logs" folder, which the log viewer reads (a program
// started from Explorer has no standard output).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace zrv {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The environment variable that replaces the default filter.
inline constexpr const char* kLogFilterEnv = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultLogFilter = "info,zarvio_shell=debug";
// The library's own target; modules extend it with "::" and their name.
inline constexpr std::string_view kLibTarget = "zarvio_shell_lib";

struct LogDirective {
  std::string target;  // empty: every target
  LogLevel level;
};

class LogFilter {
 public:
  // Comma-separated directives; empty items are skipped. nullopt when any item does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for the variable's value: nullptr (unset), text that is not UTF-8 or does not parse
  // give the default filter; an empty text gives a filter that lets nothing through.
  static LogFilter from_env_value(const char* value);
  static LogFilter default_filter();

  // The lowest level written for a target: the directive with the longest matching target prefix
  // decides; no match: Off.
  LogLevel threshold(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const {
    return level != LogLevel::Off && level >= threshold(target);
  }
  // The most verbose level any directive lets through (Off when none).
  LogLevel max_level() const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

std::optional<LogLevel> parse_log_level(std::string_view word);
// Colour is off when NO_COLOR holds a non-empty text.
bool log_colour_from_env(const char* no_color_value);

// The log file in the data folder's "logs" folder. When it reaches kLogFileBytes it becomes
// "zarvio_shell.1.log" (the older ones move up, the oldest of kLogFileCount goes) and a new one starts.
inline constexpr const char* kLogFileName = "zarvio_shell.log";
inline constexpr std::size_t kLogFileBytes = 5u << 20;
inline constexpr std::size_t kLogFileCount = 3;

struct LogFileOptions {
  std::filesystem::path path;  // empty: no file
  std::size_t max_bytes = kLogFileBytes;
  std::size_t max_files = kLogFileCount;  // the file and the older ones together
  // Opened by start_log_file() rather than at once; the lines before it are kept in memory and written
  // then. A second start of the program, which hands over to the running one and ends, never touches
  // the file that one writes.
  bool deferred = false;
};

// Installs the process-wide subscriber: standard output (or `sink` for tests), and the log file when
// `file` names one (its folder is created; a file that cannot be opened is left out with a warning on
// the other output). A rotation that cannot move a file away (another program holds it) keeps writing
// to the current file: no line is lost to it. Returns false, changing nothing, when one is installed
// already.
bool init_logging(const LogFilter& filter, bool colour, spdlog::sink_ptr sink = nullptr,
                  const LogFileOptions& file = {});
// Starts a deferred log file (see LogFileOptions::deferred). False when there is none or it cannot be
// written (then with a warning on the other output).
bool start_log_file();
// Removes the subscriber so a test can install another one.
void reset_logging();

// Writes `line` and a line feed to standard output in one write, under the lock the log's console lines
// take: a log line another thread writes at the same moment comes before or after it, never inside it.
// For a line another program reads, such as the test bridge's announcement.
void write_console_line(std::string_view line);

// Writes one event when the filter lets it through. Safe from any thread; before init_logging nothing
// is written.
void log_event(LogLevel level, std::string_view target, std::string_view message);
inline void log_info(std::string_view target, std::string_view message) { log_event(LogLevel::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log_event(LogLevel::Warn, target, message); }
inline void log_debug(std::string_view target, std::string_view message) {
  log_event(LogLevel::Debug, target, message);
}
inline void log_error(std::string_view target, std::string_view message) {
  log_event(LogLevel::Error, target, message);
}

}  // namespace zrv
