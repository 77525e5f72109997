/*
 * Decides whether a window close goes ahead: close_request_allowed first settles the cases no
 * setting can change, then asks its callback, by default the chain that finds the data folder and
 * reads settings.json afresh. A failure in that chain ends in false, not in an exception.
 */
#include "lib/close_rule.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/data_root.hpp"
#include "util/text.hpp"

namespace zrv {

bool close_allowed_by_settings_file(const std::filesystem::path& settings_json) noexcept {
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings_json, ec)) return false;
    std::ifstream in(settings_json, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text::is_valid_utf8(text)) return false;
    // A byte-order mark is not JSON white space.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return false;
    // With exceptions off, malformed text comes back as a discarded value, caught on the next
    // line.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return false;
    auto it = value.find("minimizeToTray");
    // The type is tested first because get<bool>() throws on a non-boolean; 0 or "false" therefore
    // refuses the close.
    return it != value.end() && it->is_boolean() && it->get<bool>() == false;
  } catch (...) {
    return false;
  }
}

bool close_allowed(const std::optional<std::filesystem::path>& data_dir) noexcept {
  if (!data_dir) return false;
  return close_allowed_by_settings_file(*data_dir / "settings.json");
}

bool main_window_close_allowed() noexcept {
  std::optional<std::filesystem::path> dir;
  try {
    dir = data_root_dir();  // found anew: the same file as AppState's settings path
  } catch (...) {
  }
  // After a throw above, dir is still empty, which close_allowed answers with false.
  return close_allowed(dir);
}

bool close_request_allowed(CloseCause cause, bool can_veto, const std::function<bool()>& tray_rule_allows) {
  if (!can_veto || cause == CloseCause::SessionEnd) return true;
  return tray_rule_allows();
}

}  // namespace zrv
