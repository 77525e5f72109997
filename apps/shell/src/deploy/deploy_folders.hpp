#pragma once
// The folder each kind of content belongs in, and the fixed deploy order in which lists derived from a
// set of kinds are written.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/deploy_type.hpp"
#include "record/record.hpp"

namespace zrv {

// DeployType itself, its JSON names and display names are in manifest/deploy_type.hpp.
inline std::string_view to_text(DeployType v) { return deploy_type_name(v); }

// True for the folders of a terminal's data folder that a package may name as its extract folder
// (exactly as written): MQL4, MQL5, templates, profiles, Sounds, Config.
bool is_package_folder(std::string_view name);

// The fixed deploy order: expert, indicator, script, include, library, template, preset, profile,
// sound, other.
extern const DeployType kDeployOrder[10];

// The value of a JSON name; throws record::RecordError "unknown variant `x`, expected one of `indicator`, ..."
// for a name outside the table (letter case counts).
DeployType deploy_type_from_name(std::string_view name);

// True when `path` (backslashes taken as "/", ASCII letters compared without case) begins with the
// folder prefix of `type`. "other" never matches.
bool asset_path_matches_type(DeployType type, std::string_view path);

// The next value of the deploy order, from position `pos` on, that `set` holds, with the position
// after it; none when the order is exhausted.
std::optional<std::pair<DeployType, std::size_t>> next_deploy_type_in_order(std::size_t pos,
                                                                            const std::set<DeployType>& set);

// The set's values in the deploy order.
std::vector<DeployType> deploy_types_in_order(const std::set<DeployType>& set);

}  // namespace zrv
