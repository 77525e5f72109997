#pragma once
// Installing or updating a catalogue item on a terminal as the page asks for it: the item and the
// terminal chosen, the service's download ticket asked for, the deployment job run (deploy_job.hpp),
// the outcome reported to the page (the "done" stage) and to telemetry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "deploy/deploy_job.hpp"

namespace zrv {

struct DownloadTicket {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

// Reads a ticket body; throws record::RecordError.
DownloadTicket read_download_ticket(std::string_view body);

// mode: "install" or "update" (the telemetry event's prefix). Throws AppError.
InstallResult run_install_pipeline(AppState& state, const std::string& indicator_id,
                                   const std::string& target_terminal_id, std::string_view mode);

}  // namespace zrv
