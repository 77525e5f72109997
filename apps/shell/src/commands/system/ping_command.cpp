#include "commands/system/ping_command.hpp"

#include "build_config.hpp"
#include "record/record.hpp"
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

struct PingInfo {
  std::string name;
  std::string version;
  std::string ts;
  std::string os;
  std::string arch;
};

const record::Schema& record_schema(record::Tag<PingInfo>) {
  using T = PingInfo;
  static const record::Schema s{"PingInfo",
                                {
                                    record::required<&T::name>("name"),
                                    record::required<&T::version>("version"),
                                    record::required<&T::ts>("ts"),
                                    record::required<&T::os>("os"),
                                    record::required<&T::arch>("arch"),
                                }};
  return s;
}

}  // namespace

std::string ping_info_json(std::chrono::system_clock::time_point now) {
  return record::write_compact(PingInfo{build::kProductName, build::kVersion, rfc3339_utc(now), kOs, kArch});
}

std::string zrv_ping(AppState&, const ArgReader&) { return ping_info_json(std::chrono::system_clock::now()); }

}  // namespace zrv
