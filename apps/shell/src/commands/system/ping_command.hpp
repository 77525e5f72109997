#pragma once
#include <chrono>
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

// PingInfo: {"name","version","ts","os","arch"} in that order.
std::string ping_info_json(std::chrono::system_clock::time_point now);
std::string zrv_ping(AppState& state, const ArgReader& args);

}  // namespace zrv
