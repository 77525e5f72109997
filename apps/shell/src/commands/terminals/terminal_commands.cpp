#include "commands/terminals/terminal_commands.hpp"

#include <system_error>

#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/scans.hpp"
#include "sniffer/terminal_info.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "sniffer/terminal_settings.hpp"

namespace zrv {

namespace {

const platform::SystemServices& platform_of(const AppState& state) {
  if (!state.platform) throw AppError(ErrorKind::Internal, "platform services are not set up");
  return *state.platform;
}

// The list reply of the editing commands: the terminals as the saved settings make them.
std::string list_reply(const AppState& state) { return write_terminal_list(discover_with_settings(state)); }

}  // namespace

std::string zrv_list_terminals(AppState& state, const ArgReader&) { return list_reply(state); }

std::string zrv_add_custom_terminal(AppState& state, const ArgReader& args) {
  const std::string path = args.path("path");
  // Saved as given: it may name a drive that is not mounted yet, or any file in the terminal's folder.
  // What it lets the page open is decided where a path is opened; only a root is never a terminal.
  if (is_file_system_root(text::path_from_text(path)))
    args.fail("path", "the root of a drive or of the file system is not a terminal folder");
  add_custom_terminal_path(state, path);
  return list_reply(state);
}

std::string zrv_remove_custom_terminal(AppState& state, const ArgReader& args) {
  const FolderSearchMemo one_walk;  // for the terminal looked up and the list reply
  remove_custom_terminal(state, find_terminal(state, args.text("terminalId")));
  return list_reply(state);
}

std::string zrv_set_terminal_data_dir(AppState& state, const ArgReader& args) {
  const FolderSearchMemo one_walk;  // for the terminal looked up and the list reply
  const std::string id = args.text("terminalId");
  const std::string data_dir = args.path("dataDir");
  set_terminal_data_dir(state, find_terminal(state, id), data_dir);
  return list_reply(state);
}

std::string zrv_clear_terminal_data_dir(AppState& state, const ArgReader& args) {
  const FolderSearchMemo one_walk;  // for the terminal looked up and the list reply
  clear_terminal_data_dir(state, find_terminal(state, args.text("terminalId")));
  return list_reply(state);
}

std::string zrv_open_terminal(AppState& state, const ArgReader& args) {
  const TerminalInfo t = find_terminal(state, args.text("terminalId"));
  if (t.is_running) return "null";
  platform::ProcessStart req;
  req.program = terminal_program(t);
  req.arguments = terminal_start_arguments(t);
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
  if (!t.data_dir)
    throw AppError(ErrorKind::DeployDataDirUnresolved, "真实数据目录尚未确认，请先重新检测或手动指定数据目录");
  try {
    platform_of(state).opener->open_folder(*t.data_dir);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

}  // namespace zrv
