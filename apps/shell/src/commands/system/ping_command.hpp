#pragma once
#include <chrono>
#include <string>

#include "commands/command_args.hpp"

namespace zrv {

// RFC 3339 UTC time with "+00:00"; a fraction of 3, 6 or 9 digits only when it is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// PingInfo: {"name","version","ts","os","arch"} in that order.
std::string ping_info_json(std::chrono::system_clock::time_point now);
std::string zrv_ping(AppState& state, const ArgReader& args);

}  // namespace zrv
