#pragma once
// The page's install and update commands: catalogue item and terminal chosen, download ticket asked
// for, deployment job run, outcome reported to the page and to telemetry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

struct InstallResult;

struct DownloadTicket {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

// Reads a ticket body; throws record::RecordError.
DownloadTicket read_download_ticket(std::string_view body);

// mode: "install" or "update". Throws AppError.
InstallResult run_install_pipeline(AppState& state, const std::string& indicator_id,
                                   const std::string& target_terminal_id, std::string_view mode);

// {indicatorId, targetTerminalId} -> InstallResult JSON.
std::string zrv_install_indicator(AppState& state, const ArgReader& args);
std::string zrv_update_indicator(AppState& state, const ArgReader& args);

}  // namespace zrv
