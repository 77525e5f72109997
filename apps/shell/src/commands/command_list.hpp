#pragma once
// The page's commands, each named once. A command's handler has the command's name, and its subject is
// the folder under commands/ that holds the handler. The dispatcher's name lookup and its handler table
// are both made from this list; the page's client is checked against it by a page test.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "commands/command_args.hpp"

// X(name, subject), one line per command.
#define ZRV_COMMAND_LIST(X)                     \
  X(zrv_list_terminals, terminals)              \
  X(zrv_add_custom_terminal, terminals)         \
  X(zrv_remove_custom_terminal, terminals)      \
  X(zrv_set_terminal_data_dir, terminals)       \
  X(zrv_clear_terminal_data_dir, terminals)     \
  X(zrv_open_terminal, terminals)               \
  X(zrv_open_terminal_data_dir, terminals)      \
  X(zrv_diagnose_terminal, terminals)           \
  X(zrv_diagnose_all_terminals, terminals)      \
  X(zrv_install_metaquotes_terminal, terminals) \
  X(zrv_list_log_patterns, logs)                \
  X(zrv_tail_terminal_logs, logs)               \
  X(zrv_get_manifest, store)                    \
  X(zrv_get_indicator_detail, store)            \
  X(zrv_install_indicator, store)               \
  X(zrv_update_indicator, store)                \
  X(zrv_check_updates, store)                   \
  X(zrv_check_install_conflicts, store)         \
  X(zrv_list_library, library)                  \
  X(zrv_verify_library_item, library)           \
  X(zrv_uninstall_indicator, library)           \
  X(zrv_list_backups, library)                  \
  X(zrv_get_backups_summary, library)           \
  X(zrv_rollback_to_backup, library)            \
  X(zrv_prune_backups, library)                 \
  X(zrv_delete_backup, library)                 \
  X(zrv_calc_position_size, tools)              \
  X(zrv_calc_pip_value, tools)                  \
  X(zrv_calc_margin, tools)                     \
  X(zrv_calc_profit_loss, tools)                \
  X(zrv_sso_login, account)                     \
  X(zrv_sso_logout, account)                    \
  X(zrv_sso_refresh, account)                   \
  X(zrv_sso_get_me, account)                    \
  X(zrv_sso_get_orders, account)                \
  X(zrv_open_web_url, account)                  \
  X(zrv_get_settings, settings)                 \
  X(zrv_update_settings, settings)              \
  X(zrv_ping, system)                           \
  X(zrv_check_self_update, system)              \
  X(zrv_download_self_update, system)           \
  X(zrv_install_self_update, system)            \
  X(zrv_get_logs, system)                       \
  X(zrv_open_path, system)                      \
  X(zrv_record_telemetry_event, system)         \
  X(zrv_set_autostart, system)                  \
  X(zrv_get_autostart, system)                  \
  X(zrv_show_window, system)                    \
  X(zrv_hide_window, system)                    \
  X(zrv_quit_app, system)                       \
  X(zrv_send_test_notification, system)

namespace zrv {

// Every handler, declared from the list: a handler whose definition does not have this shape fails
// the link rather than going unnoticed.
#define ZRV_DECLARE_COMMAND_HANDLER(name, subject) std::string name(AppState& state, const ArgReader& args);
ZRV_COMMAND_LIST(ZRV_DECLARE_COMMAND_HANDLER)
#undef ZRV_DECLARE_COMMAND_HANDLER

struct CommandEntry {
  std::string_view name;     // "zrv_list_terminals"
  std::string_view subject;  // "terminals": the handler is in commands/terminals/
  CommandHandler handler;
};

inline constexpr CommandEntry kCommands[] = {
#define ZRV_COMMAND_ENTRY(name, subject) {#name, #subject, &name},
    ZRV_COMMAND_LIST(ZRV_COMMAND_ENTRY)
#undef ZRV_COMMAND_ENTRY
};

inline constexpr std::size_t kCommandCount = std::size(kCommands);

// The names alone, in list order (a command's index is its position here).
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = [] {
  std::array<std::string_view, kCommandCount> names{};
  for (std::size_t i = 0; i < kCommandCount; ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace zrv
