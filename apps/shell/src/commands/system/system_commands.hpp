#pragma once
// The program's own services for the page: window and quit, launch at log-in, test notifications,
// telemetry events, opening paths and the log viewer.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_args.hpp"
#include "record/record.hpp"

namespace zrv {

std::string zrv_show_window(AppState& state, const ArgReader& args);
std::string zrv_hide_window(AppState& state, const ArgReader& args);
std::string zrv_quit_app(AppState& state, const ArgReader& args);
std::string zrv_get_autostart(AppState& state, const ArgReader& args);
std::string zrv_set_autostart(AppState& state, const ArgReader& args);
std::string zrv_send_test_notification(AppState& state, const ArgReader& args);
std::string zrv_record_telemetry_event(AppState& state, const ArgReader& args);
std::string zrv_open_path(AppState& state, const ArgReader& args);
std::string zrv_get_logs(AppState& state, const ArgReader& args);

// The default texts of the test notification.
extern const char* const kTestNotificationTitle;
extern const char* const kTestNotificationBody;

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

// The folders zrv_open_path may open (besides any path with an "MQL4"/"MQL5" component), in the order
// they are tested: the data folder, %APPDATA%\MetaQuotes, %LOCALAPPDATA%\MetaQuotes, the data-folder
// overrides, the custom terminal paths (a file's holding folder), and the library's deploy folders.
std::vector<std::filesystem::path> open_path_roots(const AppState& state);

}  // namespace zrv
