#pragma once
// The kinds of content a package deploys: their JSON names, display names, the folder each kind
// belongs in, and the fixed deploy order in which lists derived from a set of kinds are written.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/record.hpp"

namespace zrv {

// Declaration order; the JSON name is the lower-case name ("indicator", ...).
enum class DeployType { Indicator, Expert, Script, Include, Library, Template, Profile, Preset, Sound, Other };

std::span<const std::string_view> enum_texts(record::Tag<DeployType>);

inline std::string_view to_text(DeployType v) { return record::enum_text(v); }
// "Indicator", "Expert", ...
std::string_view deploy_type_display_name(DeployType v);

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
