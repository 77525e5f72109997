#include "commands/system/ping_command.hpp"

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "util/time.hpp"

namespace zrv {
namespace {

// The system and processor the program was built for: "windows" and "x86_64" for the product's own
// build, the truth for the portable builds (a Linux build does not claim to be Windows).
constexpr const char* kOs =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

std::string ping_info_json(std::chrono::system_clock::time_point now) {
  // Written by hand to keep the key order.
  return "{\"name\":" + nlohmann::json(build::kProductName).dump() + ",\"version\":" +
         nlohmann::json(build::kVersion).dump() + ",\"ts\":" + nlohmann::json(rfc3339_utc(now)).dump() +
         ",\"os\":\"" + kOs + "\",\"arch\":\"" + kArch + "\"}";
}

std::string zrv_ping(AppState&, const ArgReader&) { return ping_info_json(std::chrono::system_clock::now()); }

}  // namespace zrv
