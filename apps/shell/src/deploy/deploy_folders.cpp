/*
 * Sorts package content by folder and puts sets of kinds into one fixed sequence. A path is first
 * brought to lower case with forward slashes, then compared with lower-case prefixes. Ordering
 * walks kDeployOrder and asks the set about each entry, so the set's own sort order has no effect
 * on the result.
 */
#include "deploy/deploy_folders.hpp"

#include <algorithm>
#include <array>

namespace zrv {
namespace {

constexpr const auto& kNames = kDeployTypeNames;

// Changes single bytes in place, so the length stays the same and non-ASCII bytes pass through
// untouched, whatever the locale.
std::string normalise(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Expects `p` already normalised. The closing slash keeps longer folder names out:
// "mql5/scripts/a.ex5" matches "scripts", "mql5/scripts2/a.ex5" does not.
bool mql_prefix(const std::string& p, std::string_view folder) {
  for (std::string_view root : {"mql4/", "mql5/"}) {
    std::string pre = std::string(root) + std::string(folder) + "/";
    if (p.starts_with(pre)) return true;
  }
  return false;
}

}  // namespace

bool is_package_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kFolders = {"MQL4",     "MQL5",   "templates",
                                                               "profiles", "Sounds", "Config"};
  return std::find(kFolders.begin(), kFolders.end(), name) != kFolders.end();
}

// A kind missing here would be dropped silently from ordered lists, so a new one needs a place in
// this table.
const DeployType kDeployOrder[10] = {
    DeployType::Expert,   DeployType::Indicator, DeployType::Script,  DeployType::Include, DeployType::Library,
    DeployType::Template, DeployType::Preset,    DeployType::Profile, DeployType::Sound,   DeployType::Other};

DeployType deploy_type_from_name(std::string_view name) {
  if (auto t = deploy_type_from_name_opt(name)) return *t;
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(kNames[i]) + "`";
  }
  throw record::RecordError("unknown variant `" + std::string(name) + "`, expected " + expected);
}

bool asset_path_matches_type(DeployType type, std::string_view path) {
  const std::string p = normalise(path);
  switch (type) {
    case DeployType::Indicator: return mql_prefix(p, "indicators");
    case DeployType::Expert: return mql_prefix(p, "experts");
    case DeployType::Script: return mql_prefix(p, "scripts");
    case DeployType::Include: return mql_prefix(p, "include");
    case DeployType::Library: return mql_prefix(p, "libraries");
    case DeployType::Preset: return mql_prefix(p, "presets");
    case DeployType::Template: return p.starts_with("templates/");
    case DeployType::Profile: return p.starts_with("profiles/");
    case DeployType::Sound: return p.starts_with("sounds/");
    case DeployType::Other: return false;
  }
  // Reached only by a value that no case names.
  return false;
}

std::optional<std::pair<DeployType, std::size_t>> next_deploy_type_in_order(std::size_t pos,
                                                                            const std::set<DeployType>& set) {
  for (std::size_t i = pos; i < std::size(kDeployOrder); ++i) {
    // Returning i + 1 makes the next search start past this hit. With {Script, Expert}, position 0
    // gives Expert and 1, position 1 gives Script and 3, and position 3 gives nothing.
    if (set.contains(kDeployOrder[i])) return std::make_pair(kDeployOrder[i], i + 1);
  }
  return std::nullopt;
}

std::vector<DeployType> deploy_types_in_order(const std::set<DeployType>& set) {
  std::vector<DeployType> out;
  std::size_t pos = 0;
  // Ends because the position grows with each hit; an empty set gives an empty list.
  while (auto next = next_deploy_type_in_order(pos, set)) {
    out.push_back(next->first);
    pos = next->second;
  }
  return out;
}

}  // namespace zrv
