#include "commands/library/library_commands.hpp"

#include <chrono>

#include "commands/terminals/terminal_commands.hpp"
#include "deploy/backup.hpp"
#include "deploy/library.hpp"
#include "error/app_error.hpp"

namespace zrv {
namespace fs = std::filesystem;

std::string zrv_list_library(AppState&, const ArgReader& args) {
  const auto terminal = args.opt_text("terminalId");
  LibraryIndex index = load_library_index();
  std::vector<LibraryItem> items;
  for (auto& item : index.items) {
    if (!terminal || item.terminal_id == *terminal) items.push_back(std::move(item));
  }
  return record::write_compact(items);
}

std::string zrv_verify_library_item(AppState&, const ArgReader& args) {
  return record::write_compact(verify_library_item(args.text("itemId")));
}

std::string zrv_uninstall_indicator(AppState& state, const ArgReader& args) {
  const std::string indicator_id = args.text("indicatorId");
  const std::string terminal_id = args.text("targetTerminalId");
  uninstall_library_item(indicator_id, terminal_id, [&](const std::string& id) -> std::optional<fs::path> {
    for (const auto& t : discover_with_settings(state)) {
      if (t.id == id) return t.data_dir;
    }
    return std::nullopt;
  });
  return "null";
}

std::string zrv_list_backups(AppState&, const ArgReader&) { return record::write_compact(list_backup_entries()); }

std::string zrv_get_backups_summary(AppState&, const ArgReader&) { return record::write_compact(backups_summary()); }

std::string zrv_prune_backups(AppState&, const ArgReader& args) {
  const std::uint32_t days = args.u32("olderThanDays");
  return record::write_compact(prune_backups(days, std::chrono::system_clock::now()));
}

std::string zrv_rollback_to_backup(AppState& state, const ArgReader& args) {
  const std::string id = args.text("backupId");
  BackupEntry e = rollback_to_backup(id, [&](const std::string& terminal_id) {
    TerminalInfo t = find_terminal(state, terminal_id);
    if (!t.data_dir) throw AppError(ErrorKind::DeployDataDirUnresolved, terminal_id);
    return *t.data_dir;
  });
  return write_backup_entry(e);
}

}  // namespace zrv
