#include "commands/system/system_commands.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "deploy/library.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "core/log_viewer.hpp"
#include "core/shell_handle.hpp"
#include "notify/notify.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"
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
  if (!state.platform || !state.platform->autostart)
    throw AppError(ErrorKind::Internal, "autostart toggle failed: launch at log-in is not available");
  auto& facility = *state.platform->autostart;
  try {
    if (enable) facility.enable();
    else facility.disable();
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::Internal, std::string("autostart toggle failed: ") + e.what());
  }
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
  if (auto err = show_notification(state.shell.get(), title, body))
    log_warn(kNotifyTarget, "[ZRV] notification failed: " + *err);
  return "null";
}

std::string zrv_record_telemetry_event(AppState& state, const ArgReader& args) {
  const std::string kind = args.text("kind");
  const nlohmann::json& data = args.required("data");
  record_telemetry_event(state, kind, data);
  return "null";
}

// ---------------------------------------------------------------------------------------------------
// Opening paths.

namespace {

// The deploy folders of library.json, in the library's order. Nothing when the file is missing or is
// not a library (one bad item hides them all, as for every reader of the library).
// The deploy paths of library.json's items, read as the library reads them; none when it cannot be read.
std::vector<fs::path> library_deploy_paths(const fs::path& data_dir) {
  std::vector<fs::path> out;
  try {
    for (const auto& item : load_library_index_in(data_dir).items) out.push_back(text::path_from_text(item.deploy_path));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Components of a normalised path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal()) out.push_back(c);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  if (rc.empty() || rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (pc[i].native() != rc[i].native()) return false;
  return true;
}

bool has_mql_component(const fs::path& p) {
  for (const auto& c : p) {
    std::string t = text::path_text(c);
    if (t.size() == 4 && (text::ascii_iequals(t, "MQL4") || text::ascii_iequals(t, "MQL5"))) return true;
  }
  return false;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::vector<fs::path> open_path_roots(const AppState& state) {
  std::vector<fs::path> roots;
  std::optional<fs::path> data_dir;
  try {
    data_dir = data_dir_of(state);
    roots.push_back(*data_dir);
  } catch (const std::exception&) {
  }
  if (state.platform && state.platform->environment) {
    for (const char* var : {"APPDATA", "LOCALAPPDATA"})
      if (auto v = state.platform->environment->get(var)) roots.push_back(text::path_from_text(*v) / "MetaQuotes");
  }
  if (state.shared_settings) {
    const Settings s = read_settings(state);
    for (const auto& o : s.terminal_data_dir_overrides) roots.push_back(text::path_from_text(o.data_dir));
    for (const auto& entry : s.custom_terminal_paths) {
      fs::path p = text::path_from_text(entry);
      std::error_code ec;
      auto st = fs::status(p, ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) {
        if (p.has_parent_path() && !p.parent_path().empty()) roots.push_back(p.parent_path());
      } else {
        roots.push_back(p);
      }
    }
  }
  if (data_dir)
    for (auto& p : library_deploy_paths(*data_dir)) roots.push_back(std::move(p));
  return roots;
}

std::string zrv_open_path(AppState& state, const ArgReader& args) {
  const std::string raw = args.text("path");
  const fs::path given = text::path_from_text(raw);

  std::error_code ec;
  const auto st = fs::status(given, ec);
  if (raw.empty() || ec || !fs::exists(st)) throw AppError(ErrorKind::SystemIo, "path not exists: " + excerpt(raw));

  // The path that is checked is the path that is opened: links and ".." resolved.
  fs::path resolved = fs::canonical(given, ec);
  if (ec) {
    std::error_code aec;
    resolved = fs::absolute(given, aec).lexically_normal();
    if (aec) resolved = given.lexically_normal();
  }

  bool allowed = has_mql_component(resolved);
  if (!allowed) {
    for (const auto& root : open_path_roots(state)) {
      if (is_within(resolved, canonical_or_same(root))) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed)
    throw AppError(ErrorKind::DeployInvalidPath, "refused to open path outside allowed directories: " + raw);

  if (!state.platform || !state.platform->opener) throw AppError(ErrorKind::SystemIo, "no file manager available");
  try {
    // A folder is opened; a file only shown in its folder, so nothing runs from a page call.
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
