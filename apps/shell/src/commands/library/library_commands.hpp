#pragma once
// The page's library and backup commands: installed items (list, verify, uninstall) and the backups
// of deployments (list, summary, prune, delete one, roll back).
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

std::string zrv_list_library(AppState& state, const ArgReader& args);
std::string zrv_verify_library_item(AppState& state, const ArgReader& args);
std::string zrv_uninstall_indicator(AppState& state, const ArgReader& args);

std::string zrv_list_backups(AppState& state, const ArgReader& args);
std::string zrv_get_backups_summary(AppState& state, const ArgReader& args);
std::string zrv_prune_backups(AppState& state, const ArgReader& args);
std::string zrv_delete_backup(AppState& state, const ArgReader& args);
std::string zrv_rollback_to_backup(AppState& state, const ArgReader& args);

}  // namespace zrv
