/*
 * Turns the machine identity and a few environment variables into the text hashed for the device
 * id, and into the computer's names. Environment reads go through env_text, so an unset or badly
 * encoded variable becomes that caller's fallback instead of an error.
 */
#include "sso/device_id.hpp"

#include <optional>
#include <stdexcept>

#include "util/crypto.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

// A variable's value when it is set and valid Unicode.
std::optional<std::string> env_text(const platform::SystemServices& p, std::string_view name) {
  if (!p.environment) return std::nullopt;
  auto v = p.environment->get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string computer_name(const platform::SystemServices& platform) {
  return env_text(platform, "COMPUTERNAME").value_or("unknown");
}

std::string device_name(const platform::SystemServices& platform) {
  return env_text(platform, "COMPUTERNAME").value_or("kelvra-toolbox-desktop");
}

std::string device_identity_text(const platform::SystemServices& platform) {
  std::string machine;
  if (platform.machine) {
    if (auto guid = platform.machine->machine_guid()) machine = std::string(text::trim_unicode_space(*guid));
  }
  // A machine identity that is absent or only white space gives way to the computer name, which
  // then stands twice: "PC1|PC1|...".
  if (machine.empty()) machine = computer_name(platform);
  return machine + "|" + computer_name(platform) + "|" + env_text(platform, "USERDOMAIN").value_or("") + "|" +
         env_text(platform, "USERNAME").value_or("") + "|windows";
}

std::string device_id(const platform::SystemServices& platform) {
  // Never fails: without MD5 the id is all zeros rather than no id.
  std::string hex;
  try {
    hex = md5_hex(device_identity_text(platform));
  } catch (const std::runtime_error&) {
  }
  // Cuts the 32 digits of a digest to 16, or fills the empty string left by a failed hash.
  hex.resize(16, '0');
  return "zrv-" + hex;
}

}  // namespace zrv
