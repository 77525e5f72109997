#pragma once
// The page's terminal commands: list, custom paths, data-folder overrides, opening a terminal or its
// data folder. Each call reads the settings and runs a fresh discovery.
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

std::string zrv_list_terminals(AppState& state, const ArgReader& args);
std::string zrv_add_custom_terminal(AppState& state, const ArgReader& args);
std::string zrv_remove_custom_terminal(AppState& state, const ArgReader& args);
std::string zrv_set_terminal_data_dir(AppState& state, const ArgReader& args);
std::string zrv_clear_terminal_data_dir(AppState& state, const ArgReader& args);
std::string zrv_open_terminal(AppState& state, const ArgReader& args);
std::string zrv_open_terminal_data_dir(AppState& state, const ArgReader& args);

}  // namespace zrv
