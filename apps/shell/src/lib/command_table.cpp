// Which handler answers each command. A command whose handler is not in this build stays nullptr and
// is answered with the shell's not-found text.
#include <array>

#include "commands/store/catalogue_commands.hpp"
#include "commands/store/install_commands.hpp"
#include "commands/store/update_commands.hpp"
#include "log_patterns/log_tail.hpp"
#include "commands/account/account_commands.hpp"
#include "commands/library/library_commands.hpp"
#include "log_patterns/log_tail.hpp"
#include "commands/system/settings_commands.hpp"
#include "commands/system/system_commands.hpp"
#include "commands/terminals/terminal_commands.hpp"
#include "commands/system/ping_command.hpp"
#include "commands/system/self_update_commands.hpp"
#include "diagnostics/diagnostics.hpp"
#include "commands/terminals/installer_commands.hpp"
#include "commands/tools/tool_commands.hpp"
#include "lib/dispatcher.hpp"

namespace zrv {
namespace {

// One row pairs a command's name with its handler. The name views a string literal, which lives as
// long as the program, so rows can be copied or kept without owning any text.
struct Entry {
  std::string_view name;
  CommandHandler handler;
};

// Add one line per command as its handler lands.
constexpr Entry kEntries[] = {
    {"zrv_sso_login", &zrv_sso_login},
    {"zrv_sso_logout", &zrv_sso_logout},
    {"zrv_sso_refresh", &zrv_sso_refresh},
    {"zrv_sso_get_me", &zrv_sso_get_me},
    {"zrv_sso_get_orders", &zrv_sso_get_orders},
    {"zrv_open_web_url", &zrv_open_web_url},
    {"zrv_get_settings", &cmd_get_settings},
    {"zrv_update_settings", &cmd_update_settings},
    {"zrv_list_terminals", &zrv_list_terminals},
    {"zrv_add_custom_terminal", &zrv_add_custom_terminal},
    {"zrv_remove_custom_terminal", &zrv_remove_custom_terminal},
    {"zrv_set_terminal_data_dir", &zrv_set_terminal_data_dir},
    {"zrv_clear_terminal_data_dir", &zrv_clear_terminal_data_dir},
    {"zrv_open_terminal", &zrv_open_terminal},
    {"zrv_open_terminal_data_dir", &zrv_open_terminal_data_dir},
    {"zrv_diagnose_terminal", &zrv_diagnose_terminal},
    {"zrv_diagnose_all_terminals", &zrv_diagnose_all_terminals},
    {"zrv_list_log_patterns", &zrv_list_log_patterns},
    {"zrv_tail_terminal_logs", &zrv_tail_terminal_logs},
    {"zrv_install_metaquotes_terminal", &zrv_install_metaquotes_terminal},
    {"zrv_ping", &zrv_ping},
    {"zrv_check_self_update", &zrv_check_self_update},
    {"zrv_download_self_update", &zrv_download_self_update},
    {"zrv_install_self_update", &zrv_install_self_update},
    {"zrv_show_window", &zrv_show_window},
    {"zrv_hide_window", &zrv_hide_window},
    {"zrv_quit_app", &zrv_quit_app},
    {"zrv_get_autostart", &zrv_get_autostart},
    {"zrv_set_autostart", &zrv_set_autostart},
    {"zrv_send_test_notification", &zrv_send_test_notification},
    {"zrv_record_telemetry_event", &zrv_record_telemetry_event},
    {"zrv_open_path", &zrv_open_path},
    {"zrv_get_logs", &zrv_get_logs},
    {"zrv_calc_position_size", &zrv_calc_position_size},
    {"zrv_calc_pip_value", &zrv_calc_pip_value},
    {"zrv_calc_margin", &zrv_calc_margin},
    {"zrv_calc_profit_loss", &zrv_calc_profit_loss},
    {"zrv_list_library", &zrv_list_library},
    {"zrv_verify_library_item", &zrv_verify_library_item},
    {"zrv_uninstall_indicator", &zrv_uninstall_indicator},
    {"zrv_list_backups", &zrv_list_backups},
    {"zrv_get_backups_summary", &zrv_get_backups_summary},
    {"zrv_prune_backups", &zrv_prune_backups},
    {"zrv_rollback_to_backup", &zrv_rollback_to_backup},
    {"zrv_get_manifest", &zrv_get_manifest},
    {"zrv_install_indicator", &zrv_install_indicator},
    {"zrv_update_indicator", &zrv_update_indicator},
    {"zrv_check_updates", &zrv_check_updates},
    {"zrv_check_install_conflicts", &zrv_check_install_conflicts},
    {"zrv_get_indicator_detail", &zrv_get_indicator_detail},
};

// Turns the name-keyed rows into an array addressed by command index. Each row's slot comes from
// looking its name up, so rows may stand in an order other than that of kCommandNames: if
// "zrv_ping" were at index 7 there, its handler would land in t[7] wherever its row is written.
std::array<CommandHandler, kCommandCount> build_table() {
  // The empty braces set each slot to nullptr, so a command without a row reads as having no
  // handler rather than as a garbage pointer.
  std::array<CommandHandler, kCommandCount> t{};
  for (const auto& e : kEntries) {
    int i = command_index(e.name);
    // A row whose name is not in the command list gets -1 and is skipped without a report; used as
    // a subscript it would write outside the array. If two rows carried the same name, the later
    // one would win.
    if (i >= 0) t[i] = e.handler;
  }
  return t;
}

}  // namespace

// Returns nullptr both for an index outside the list and for a listed command without a handler,
// so a caller needs just one null test.
CommandHandler command_handler(int index) noexcept {
  // Built on the first call and only read afterwards. The language makes this initialisation
  // happen once even when several threads arrive together, so no lock is needed.
  static const auto table = build_table();
  // Lets the -1 of a failed name lookup be passed in directly. The cast keeps the comparison
  // between signed values.
  if (index < 0 || index >= static_cast<int>(kCommandCount)) return nullptr;
  return table[index];
}

}  // namespace zrv
