#pragma once
// The user's own terminal settings: custom terminal paths and data-folder overrides, added and removed
// the way the terminal list shows them; and the program that starts a terminal.
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

// Adds `path` to the custom terminal paths unless it is listed already (as written, ignoring case and
// separators).
void add_custom_terminal_path(AppState& state, const std::string& path);
// Forgets a terminal the user added: its custom path (or the path of a file inside its folder) and its
// data-folder override.
void remove_custom_terminal(AppState& state, const TerminalInfo& terminal);
// Makes `data_dir` the terminal's data folder. The chosen folder may also be its MQL4/MQL5 folder (the
// folder above is taken then). DeployDataDirUnresolved when it has no MQL4/MQL5 folder,
// DeployDataDirNotWritable when that folder cannot be written.
void set_terminal_data_dir(AppState& state, const TerminalInfo& terminal, const std::string& data_dir);
// Drops the terminal's data-folder override.
void clear_terminal_data_dir(AppState& state, const TerminalInfo& terminal);

// The program that starts the terminal: terminal64.exe for MT5; for MT4 terminal.exe when it is there,
// else terminal64.exe.
std::filesystem::path terminal_program(const TerminalInfo& terminal);
// What the terminal is started with: "/portable" for a portable terminal (its data folder is its
// installation folder), which would otherwise open with a data folder under %APPDATA% and look empty.
std::vector<std::string> terminal_start_arguments(const TerminalInfo& terminal);

}  // namespace zrv
