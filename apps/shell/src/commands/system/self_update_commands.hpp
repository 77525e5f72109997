#pragma once
// The page's self-update commands (self_update/self_update.hpp does the work).
#include <string>

#include "commands/command_args.hpp"
#include "core/app_state.hpp"

namespace zrv {

// {} -> {hasUpdate, pubDate?, sizeBytes?, notesMd?, latestVersion?, url?, sha256?}
std::string zrv_check_self_update(AppState& state, const ArgReader& args);
// {} -> {jobId, latestVersion, installerPath, sizeBytes, sha256?}
std::string zrv_download_self_update(AppState& state, const ArgReader& args);
// {installerPath} -> null (the program then ends; the installer starts it again)
std::string zrv_install_self_update(AppState& state, const ArgReader& args);

}  // namespace zrv
