#pragma once
// The program's own services for the page: window and quit, launch at log-in, test notifications,
// telemetry events, opening paths and the log viewer.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_args.hpp"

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

}  // namespace zrv
