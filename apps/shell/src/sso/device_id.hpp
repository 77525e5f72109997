#pragma once
// The device identity presented to the maker's web service: the same user on the same computer always
// presents the same id. Nothing is cached; every call reads the machine identity and the environment.
#include <string>

namespace zrv {
namespace platform {
struct SystemServices;
}

// The five parts joined by "|": machine identity, computer name, user domain, user name, "windows".
std::string device_identity_text(const platform::SystemServices& platform);
// "zrv-" and the first 16 lower-case hex digits of the MD5 of the identity text. Never fails.
std::string device_id(const platform::SystemServices& platform);
// COMPUTERNAME unchanged (possibly empty); "unknown" when unset or not valid Unicode.
std::string computer_name(const platform::SystemServices& platform);
// The device name sent at sign-in: COMPUTERNAME unchanged; "kelvra-toolbox-desktop" when unset or not
// valid Unicode.
std::string device_name(const platform::SystemServices& platform);

}  // namespace zrv
