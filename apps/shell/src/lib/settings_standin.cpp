// Weak stand-ins for the settings module's functions while it is not part of the build; the real
// definitions replace them. Removed when the settings module lands.
#include <stdexcept>

#include "settings/settings.hpp"

namespace zrv {

__attribute__((weak)) Settings default_settings() { return Settings{}; }

__attribute__((weak)) std::string settings_to_pretty_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["autoStart"] = s.auto_start;
  j["minimizeToTray"] = s.minimize_to_tray;
  return j.dump(2);
}

__attribute__((weak)) Settings settings_from_text(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  if (!j.is_object() || !j.contains("version")) throw std::runtime_error("missing field `version`");
  Settings s;
  s.version = j.at("version").get<std::uint32_t>();
  if (j.contains("minimizeToTray")) s.minimize_to_tray = j.at("minimizeToTray").get<bool>();
  return s;
}

}  // namespace zrv
