#pragma once
// The page's command that installs a MetaTrader terminal from the vendor's setup program
// (installer/installer.hpp does the work).
#include <string>
#include <string_view>

#include "commands/command_args.hpp"
#include "core/app_state.hpp"
#include "manifest/enums.hpp"

namespace zrv {

// The platform argument: "MT4" / "MT5", or the object form {"MT4": null}; anything else is an ArgError.
Platform read_platform_arg(const ArgReader& args, std::string_view key);

// zrv_install_metaquotes_terminal {platform, silent?} -> the exit code as a JSON number.
std::string zrv_install_metaquotes_terminal(AppState& state, const ArgReader& args);

}  // namespace zrv
