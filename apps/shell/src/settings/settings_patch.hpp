#pragma once
// A change of the settings asked for by the page: a complete settings record, or an object whose
// accepted keys (theme, language and the five flags, camelCase or snake_case) are applied one by one.
// The page cannot change customTerminalPaths, terminalDataDirOverrides, download.verifySha256 or any
// advanced.* setting: a complete record that leaves them out keeps them, and one that gives one of them
// with a value other than the current one is refused before anything changes; a per-key patch ignores
// those keys, as it ignores every key it does not apply, and applies the rest.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

namespace zrv {

class SettingsPatch {
 public:
  // Keeps a reference to `patch`, which must outlive this object.
  explicit SettingsPatch(const nlohmann::json& patch);
  // The name of the first protected setting ("advanced.verifySignatures", ...) that the patch, a
  // complete record, would change from `current`, if any.
  std::optional<std::string_view> protected_change(const Settings& current) const;
  // Applies the patch to `s`: a complete record replaces it (protected settings kept), anything else
  // goes key by key.
  void apply_to(Settings& s) const;

 private:
  const nlohmann::json& patch_;
  std::optional<Settings> whole_;
};

// The per-key part of an update, applied to `s`.
void apply_settings_patch(Settings& s, const nlohmann::json& patch);

}  // namespace zrv
