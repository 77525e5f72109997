/*
 * Serves the page's calls by handing each to the shell, a platform service or a module function,
 * then answering in JSON text. The shell and the platform services sit behind pointers in AppState
 * that may be empty. Without a shell the window and quit calls do nothing and still answer null,
 * while setting autostart or opening a path without its service throws an AppError.
 */
#include "commands/system/system_commands.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/data_root.hpp"
#include "core/log.hpp"
#include "core/log_viewer.hpp"
#include "core/shell_handle.hpp"
#include "deploy/openable_paths.hpp"
#include "error/app_error.hpp"
#include "notify/notify.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace fs = std::filesystem;

namespace zrv {

const char* const kTestNotificationTitle = "Kelvra工具箱";
const char* const kTestNotificationBody = "通知功能正常 — 后续重要事件会从这里推送";

// ---------------------------------------------------------------------------------------------------
// Window and process.

std::string zrv_show_window(AppState& state, const ArgReader&) {
  if (state.shell) state.shell->show_main_window();
  return "null";
}

std::string zrv_hide_window(AppState& state, const ArgReader&) {
  if (state.shell) state.shell->hide_main_window();
  return "null";
}

std::string zrv_quit_app(AppState& state, const ArgReader&) {
  // Nothing is flushed: the data files are written at each change, queued telemetry is given up.
  if (state.shell) state.shell->quit(0);
  return "null";
}

// ---------------------------------------------------------------------------------------------------
// Launch at log-in.

std::string zrv_get_autostart(AppState& state, const ArgReader&) {
  // False stands for each case where the state cannot be read: no platform, no autostart service,
  // or a query that throws a std::exception.
  bool on = false;
  try {
    if (state.platform && state.platform->autostart) on = state.platform->autostart->is_enabled();
  } catch (const std::exception&) {
    on = false;
  }
  return on ? "true" : "false";
}

std::string zrv_set_autostart(AppState& state, const ArgReader& args) {
  const bool enable = args.boolean("enable");
  // Unlike the read above, a missing service is an error here, so the page is not told of a change
  // that never took place.
  if (!state.platform || !state.platform->autostart)
    throw AppError(ErrorKind::Internal, "autostart toggle failed: launch at log-in is not available");
  auto& facility = *state.platform->autostart;
  try {
    if (enable) facility.enable();
    else facility.disable();
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::Internal, "autostart toggle failed: " + exception_text(e));
  }
  // The reply is the state read back after the change, which may differ from the one asked for. If
  // only the reading back throws, the change itself has already returned normally, so the
  // requested value is answered instead.
  bool now = enable;
  try {
    now = facility.is_enabled();
  } catch (const std::exception&) {
    now = enable;
  }
  return now ? "true" : "false";
}

// ---------------------------------------------------------------------------------------------------
// Notifications and telemetry.

std::string zrv_send_test_notification(AppState& state, const ArgReader& args) {
  const std::string title = args.opt_text("title").value_or(kTestNotificationTitle);
  const std::string body = args.opt_text("body").value_or(kTestNotificationBody);
  // A failure comes back as a text, not an exception, and is only logged: the page gets null
  // either way.
  if (auto err = show_notification(state.shell.get(), title, body))
    log_warn(kNotifyTarget, "[ZRV] notification failed: " + *err);
  return "null";
}

std::string zrv_record_telemetry_event(AppState& state, const ArgReader& args) {
  const std::string kind = args.text("kind");
  // Sent on as the page wrote it.
  record_telemetry_event_text(state, kind, args.json_text("data"));
  return "null";
}

// ---------------------------------------------------------------------------------------------------
// Opening paths.

std::string zrv_open_path(AppState& state, const ArgReader& args) {
  // Only the path that openable_path returns is used from here on. The call stands outside the try
  // block, so its own errors reach the caller unchanged.
  const fs::path resolved = openable_path(state, args.path("path"));
  if (!state.platform || !state.platform->opener) throw AppError(ErrorKind::SystemIo, "no file manager available");
  try {
    // A folder is opened; a file only shown in its folder, so nothing runs from a page call.
    std::error_code ec;
    // With an error code, is_directory answers false on failure and does not throw, so a path that
    // cannot be examined takes the reveal branch.
    if (fs::is_directory(resolved, ec)) state.platform->opener->open_folder(resolved);
    else state.platform->opener->reveal_file(resolved);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

// ---------------------------------------------------------------------------------------------------
// The log viewer.

std::string zrv_get_logs(AppState& state, const ArgReader& args) {
  const std::uint64_t wanted = args.opt_u64("lines").value_or(200);
  // The data folder's failure (SettingsIo) is the reply.
  return app_log_lines_json(newest_app_log_lines(data_dir_of(state) / "logs", wanted));
}

}  // namespace zrv
