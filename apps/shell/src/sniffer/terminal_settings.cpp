/*
 * Edits the custom paths and data-folder overrides inside save_settings callbacks, and works out
 * how a terminal is started. Setting a data folder first drops the terminal's earlier overrides
 * and then adds one, so a single entry is left for it. The chosen folder is checked before the
 * save, so a refused folder leaves the settings as they were.
 */
#include "sniffer/terminal_settings.hpp"

#include <algorithm>
#include <system_error>

#include "error/app_error.hpp"
#include "settings/settings.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/terminal_platform.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

bool same_install(const std::string& written, const fs::path& install) {
  return paths_equal(text::path_from_text(written), install);
}

void drop_override(Settings& s, const TerminalInfo& t) {
  std::erase_if(s.terminal_data_dir_overrides,
                [&](const TerminalDataDirOverride& o) { return same_install(o.install_path, t.install_path); });
}

}  // namespace

void add_custom_terminal_path(AppState& state, const std::string& path) {
  save_settings(state, [&](Settings& s) {
    auto& list = s.custom_terminal_paths;
    bool listed =
        std::any_of(list.begin(), list.end(), [&](const std::string& p) { return paths_equal_as_written(p, path); });
    if (!listed) list.push_back(path);
  });
}

void remove_custom_terminal(AppState& state, const TerminalInfo& t) {
  const std::string install_text = text::path_text(t.install_path);
  save_settings(state, [&](Settings& s) {
    // An entry also matches through its parent: "C:\MT4\terminal.exe" goes when the terminal is
    // installed in "C:\MT4".
    std::erase_if(s.custom_terminal_paths, [&](const std::string& p) {
      if (paths_equal_as_written(p, install_text)) return true;
      auto parent = parent_as_written(p);
      return parent && paths_equal_as_written(*parent, install_text);
    });
    drop_override(s, t);
  });
}

void set_terminal_data_dir(AppState& state, const TerminalInfo& t, const std::string& data_dir) {
  const std::string mql(mql_folder_name(t.platform));

  std::error_code ec;
  fs::path chosen = text::path_from_text(data_dir);
  fs::path s = canonical_form(chosen, ec);
  // A path that cannot be resolved is kept as typed, and the folder check below decides on it.
  if (ec) s = chosen;
  // The user may have picked the MQL folder itself: take the folder above it.
  fs::path last_holder = s;
  // A trailing separator leaves the filename empty, so one level is dropped first: "D:\Data\MQL5\"
  // becomes "D:\Data\MQL5", its last part is "MQL5", and the data folder becomes "D:\Data".
  if (last_holder.filename().empty() && last_holder.has_parent_path()) last_holder = last_holder.parent_path();
  const fs::path last = last_holder.filename();
  // Only the folder of the terminal's own platform is stripped, in any letter case; an MQL5 folder
  // picked for an MT4 terminal stays and must itself hold MQL4.
  if (text::path_is_unicode(last) && text::path_text(last).size() == 4 &&
      text::ascii_iequals(text::path_text(last), mql))
    s = last_holder.parent_path();

  const fs::path mql_dir = s / mql;
  std::error_code dec;
  if (!fs::is_directory(mql_dir, dec)) {
    throw AppError(ErrorKind::DeployDataDirUnresolved, "所选目录不是有效的 " + std::string(platform_text(t.platform)) +
                                                           " 数据目录：缺少 " + mql + " 子目录");
  }
  // The probe runs on the MQL folder, not on the data folder above it.
  if (std::error_code pec = probe_dir_writable(mql_dir)) {
    throw AppError(ErrorKind::DeployDataDirNotWritable,
                   "所选数据目录不可写 " + text::path_text(s) + "：" + os_error_text(pec));
  }
  const std::string install_text = text::path_text(t.install_path);
  const std::string data_text = text::path_text(s);
  save_settings(state, [&](Settings& st) {
    drop_override(st, t);
    st.terminal_data_dir_overrides.push_back({install_text, data_text});
  });
}

void clear_terminal_data_dir(AppState& state, const TerminalInfo& t) {
  save_settings(state, [&](Settings& s) { drop_override(s, t); });
}

fs::path terminal_program(const TerminalInfo& t) {
  if (t.platform == Platform::MT5) return t.install_path / "terminal64.exe";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link named terminal.exe counts even when its
  // target is gone. An error selects terminal64.exe.
  auto st = fs::symlink_status(t.install_path / "terminal.exe", ec);
  return (!ec && st.type() != fs::file_type::not_found) ? t.install_path / "terminal.exe"
                                                        : t.install_path / "terminal64.exe";
}

std::vector<std::string> terminal_start_arguments(const TerminalInfo& t) {
  if (t.portable) return {"/portable"};
  return {};
}

}  // namespace zrv
