#include "commands/terminals/terminal_commands.hpp"

#include <algorithm>
#include <system_error>

#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"
#include "sniffer/discovery.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "sniffer/path_utils.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

const platform::Platform& platform_of(const AppState& state) {
  if (!state.platform) throw AppError(ErrorKind::Internal, "platform services are not set up");
  return *state.platform;
}

// The list reply of the editing commands: the terminals as the saved settings make them.
std::string list_reply(const AppState& state) { return write_terminal_list(discover_with_settings(state)); }

bool same_install(const std::string& written, const fs::path& install) {
  return paths_equal(text::path_from_text(written), install);
}

}  // namespace

std::string zrv_list_terminals(AppState& state, const ArgReader&) { return list_reply(state); }

std::string zrv_add_custom_terminal(AppState& state, const ArgReader& args) {
  const std::string path = args.text("path");
  save_settings(state, [&](Settings& s) {
    auto& list = s.custom_terminal_paths;
    bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& p) { return paths_equal_as_written(p, path); });
    if (!listed) list.push_back(path);
  });
  return list_reply(state);
}

std::string zrv_remove_custom_terminal(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  const std::string install_text = text::path_text(t.install_path);
  save_settings(state, [&](Settings& s) {
    std::erase_if(s.custom_terminal_paths, [&](const std::string& p) {
      if (paths_equal_as_written(p, install_text)) return true;
      auto parent = parent_as_written(p);
      return parent && paths_equal_as_written(*parent, install_text);
    });
    std::erase_if(s.terminal_data_dir_overrides,
                  [&](const TerminalDataDirOverride& o) { return same_install(o.install_path, t.install_path); });
  });
  return list_reply(state);
}

std::string zrv_set_terminal_data_dir(AppState& state, const ArgReader& args) {
  const std::string id = args.text("terminalId");
  const std::string data_dir = args.text("dataDir");
  const TerminalInfo t = find_terminal(state, id);
  const std::string mql(mql_folder_name(t.platform));

  std::error_code ec;
  fs::path chosen = text::path_from_text(data_dir);
  fs::path s = canonical_form(chosen, ec);
  if (ec) s = chosen;
  // The user may have picked the MQL folder itself: take the folder above it.
  fs::path last_holder = s;
  if (last_holder.filename().empty() && last_holder.has_parent_path()) last_holder = last_holder.parent_path();
  const fs::path last = last_holder.filename();
  if (text::path_is_unicode(last) && text::path_text(last).size() == 4 && text::ascii_iequals(text::path_text(last), mql))
    s = last_holder.parent_path();

  const fs::path mql_dir = s / mql;
  std::error_code dec;
  if (!fs::is_directory(mql_dir, dec)) {
    throw AppError(ErrorKind::DeployDataDirUnresolved,
                   "所选目录不是有效的 " + std::string(platform_text(t.platform)) + " 数据目录：缺少 " + mql + " 子目录");
  }
  if (std::error_code pec = probe_dir_writable(mql_dir)) {
    throw AppError(ErrorKind::DeployDataDirNotWritable, "所选数据目录不可写 " + text::path_text(s) + "：" + os_error_text(pec));
  }
  const std::string install_text = text::path_text(t.install_path);
  const std::string data_text = text::path_text(s);
  save_settings(state, [&](Settings& st) {
    std::erase_if(st.terminal_data_dir_overrides,
                  [&](const TerminalDataDirOverride& o) { return same_install(o.install_path, t.install_path); });
    st.terminal_data_dir_overrides.push_back({install_text, data_text});
  });
  return list_reply(state);
}

std::string zrv_clear_terminal_data_dir(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  save_settings(state, [&](Settings& s) {
    std::erase_if(s.terminal_data_dir_overrides,
                  [&](const TerminalDataDirOverride& o) { return same_install(o.install_path, t.install_path); });
  });
  return list_reply(state);
}

std::string zrv_open_terminal(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  if (t.is_running) return "null";
  fs::path program;
  if (t.platform == Platform::MT5) {
    program = t.install_path / "terminal64.exe";
  } else {
    std::error_code ec;
    auto st = fs::symlink_status(t.install_path / "terminal.exe", ec);
    program = (!ec && st.type() != fs::file_type::not_found) ? t.install_path / "terminal.exe"
                                                              : t.install_path / "terminal64.exe";
  }
  platform::ProcessStart req;
  req.program = program;
  req.working_dir = t.install_path;
  try {
    platform_of(state).processes->start(req);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

std::string zrv_open_terminal_data_dir(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  if (!t.data_dir) throw AppError(ErrorKind::DeployDataDirUnresolved, "真实数据目录尚未确认，请先重新检测或手动指定数据目录");
  try {
    platform_of(state).opener->open_folder(*t.data_dir);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

}  // namespace zrv
