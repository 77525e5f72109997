#include "commands/library/library_commands.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "deploy/backup.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/library.hpp"
#include "error/app_error.hpp"
#include "sniffer/scans.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

// The data folder that holds an item's files: that of the terminal with the recorded id when it holds
// them, else that of any discovered terminal that does (a terminal's id changes with its last login),
// else the one the record names (the terminal's program was removed, its data folder left).
std::optional<fs::path> data_dir_holding(AppState& state, const std::string& terminal_id, const fs::path& deploy_path) {
  const auto terminals = discover_with_settings(state);
  for (const auto& t : terminals)
    if (t.id == terminal_id && t.data_dir && path_is_within(deploy_path, *t.data_dir)) return t.data_dir;
  for (const auto& t : terminals)
    if (t.data_dir && path_is_within(deploy_path, *t.data_dir)) return t.data_dir;
  return recorded_data_dir(deploy_path);
}

// Tells the page that library.json could not be read and what became of the library: with every listing
// of this run, since an event sent before the page listens is lost; the page shows each `id` once. It
// shows the text of `key` in its language; `message` is for a page that does not know the key.
void tell_library_notice(AppState& state) {
  if (!state.events) return;
  const auto notice = library_notice();
  if (!notice) return;
  const bool restored = notice->kind == "restored";
  const std::string message =
      restored ? "library.json could not be read; the library was restored from its last good copy. The unreadable "
                 "file was kept as " +
                     notice->kept_as + "."
               : "library.json could not be read and there was no good copy: the library starts empty. Items "
                 "installed earlier stay in their terminals but are no longer listed; install them again to list "
                 "them. The unreadable file was kept as " +
                     notice->kept_as + ".";
  const nlohmann::ordered_json params{{"file", notice->kept_as}};
  nlohmann::ordered_json payload{{"id", "library-notice:" + notice->kept_as},
                                 {"level", restored ? "warning" : "error"},
                                 {"message", message},
                                 {"key", restored ? "library.notice_restored" : "library.notice_started_afresh"},
                                 {"params", params},
                                 {"sticky", true}};
  state.events->emit(kToastEvent, payload.dump());
}

// Tells the page which changes the recovery left unfinished (set aside, damaged, waiting), with every
// listing of this run, for the same reason; each names the item and the terminal.
void tell_recovery_notices(AppState& state) {
  if (!state.events) return;
  for (const auto& n : change_recovery(state).notices()) {
    const std::string item = n.indicator_id.empty() ? "?" : n.indicator_id;
    const std::string terminal = n.terminal_id.empty() ? "?" : n.terminal_id;
    std::string message;
    if (n.outcome == "set_aside")
      message = "An unfinished change of " + item + " in terminal " + terminal + " was not carried out: it names '" +
                n.detail + "', outside the terminal's data folder. Its journal was set aside as " + n.kept_as + ".";
    else if (n.outcome == "set_aside_broken_path")
      message = "An unfinished change of " + item + " in terminal " + terminal +
                " was not carried out: it names a path that is not whole text (" + n.detail +
                "). Its journal was set aside as " + n.kept_as + ". Check the item's files in that terminal.";
    else if (n.outcome == "set_aside_other_terminal")
      message = "An unfinished change of " + item + " in terminal " + terminal + " was not carried out: its folder '" +
                n.detail + "' is not that terminal's data folder. Its journal was set aside as " + n.kept_as +
                ". Check the item's files in that terminal.";
    else if (n.outcome == "damaged")
      message = "An unfinished change of " + item + " in terminal " + terminal +
                " could not be finished: its journal is damaged and was kept as " + n.kept_as +
                ". Check the item's files in that terminal.";
    else
      message = "An unfinished change of " + item + " in terminal " + terminal +
                " waits until the terminal's data folder can be read again (" + n.detail + ").";
    const nlohmann::ordered_json params{
        {"item", item}, {"terminal", terminal}, {"file", n.kept_as}, {"detail", n.detail}};
    const nlohmann::ordered_json payload{{"id", "recovery-notice:" + n.outcome + ":" + n.journal},
                                         {"level", n.outcome == "waiting" ? "warning" : "error"},
                                         {"message", message},
                                         {"key", "library.recovery_" + n.outcome},
                                         {"params", params},
                                         {"sticky", true}};
    state.events->emit(kToastEvent, payload.dump());
  }
}

// Tells the page of each listed record that names a path that is not whole text: it is listed, but the
// program never acts on it (uninstall, update, roll-back and the check of its files refuse it).
void tell_broken_records(AppState& state, const std::vector<LibraryItem>& items) {
  if (!state.events) return;
  for (const auto& item : items) {
    const auto broken = broken_path_in(item);
    if (!broken) continue;
    const std::string message = "The library's record of " + item.indicator_id + " in terminal " + item.terminal_id +
                                " names a path that is not whole text (" + *broken +
                                "). The program does not act on it: uninstall, update and roll-back refuse it.";
    const nlohmann::ordered_json params{
        {"item", item.indicator_id}, {"terminal", item.terminal_id}, {"detail", *broken}};
    const nlohmann::ordered_json payload{
        {"id", "library-record-broken:" + item.id}, {"level", "error"}, {"message", message},
        {"key", "library.record_broken_path"},      {"params", params}, {"sticky", true}};
    state.events->emit(kToastEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace

std::string zrv_list_library(AppState& state, const ArgReader& args) {
  const auto terminal = args.opt_text("terminalId");
  recover_unfinished_deploys(change_recovery(state));
  LibraryIndex index = load_library_index();
  tell_library_notice(state);
  tell_recovery_notices(state);
  std::vector<LibraryItem> items;
  for (auto& item : index.items) {
    if (!terminal || item.terminal_id == *terminal) items.push_back(std::move(item));
  }
  tell_broken_records(state, items);
  return record::write_compact(items);
}

std::string zrv_verify_library_item(AppState& state, const ArgReader& args) {
  const std::string item_id = args.text("itemId");
  recover_unfinished_deploys(change_recovery(state));
  return record::write_compact(verify_library_item(item_id));
}

std::string zrv_uninstall_indicator(AppState& state, const ArgReader& args) {
  const std::string indicator_id = args.text("indicatorId");
  const std::string terminal_id = args.text("targetTerminalId");
  recover_unfinished_deploys(change_recovery(state));
  // A running terminal is not refused: a file it holds open fails the uninstall as any file that cannot be
  // deleted does, and stays in the record.
  const auto kept = uninstall_library_item(
      indicator_id, terminal_id,
      [&](const std::string& id, const fs::path& deploy_path) { return data_dir_holding(state, id, deploy_path); },
      change_recovery(state));
  // The user's edits it kept a copy of, for the page to say where; null when there were none.
  return kept ? record::write_compact(*kept) : "null";
}

// A backup's copy of the earlier library record is the roll-back's own: the page is not sent it.
std::string zrv_list_backups(AppState&, const ArgReader&) {
  auto entries = list_backup_entries();
  for (auto& e : entries) e.previous_item.reset();
  return record::write_compact(entries);
}

std::string zrv_get_backups_summary(AppState&, const ArgReader&) { return record::write_compact(backups_summary()); }

std::string zrv_prune_backups(AppState& state, const ArgReader& args) {
  const std::uint32_t days = args.u32("olderThanDays");
  return record::write_compact(prune_backups(days, std::chrono::system_clock::now(), change_recovery(state)));
}

std::string zrv_delete_backup(AppState& state, const ArgReader& args) {
  delete_backup(args.text("backupId"), change_recovery(state));
  return "null";
}

std::string zrv_rollback_to_backup(AppState& state, const ArgReader& args) {
  const std::string id = args.text("backupId");
  recover_unfinished_deploys(change_recovery(state));
  const FolderSearchMemo one_walk;  // the folders are walked once, whichever terminal lookups it makes
  BackupEntry e = rollback_to_backup(
      id,
      [&](const std::string& terminal_id, const fs::path& deploy_path) {
        if (deploy_path.is_absolute()) {
          if (auto dir = data_dir_holding(state, terminal_id, deploy_path)) return *dir;
        }
        // None holds it and the record names none: the recorded terminal's errors, or its data folder for the
        // containment refusal.
        TerminalInfo t = find_terminal(state, terminal_id);
        if (!t.data_dir) throw AppError(ErrorKind::DeployDataDirUnresolved, terminal_id);
        return *t.data_dir;
      },
      change_recovery(state));
  e.previous_item.reset();
  return write_backup_entry(e);
}

}  // namespace zrv
