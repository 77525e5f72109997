#pragma once
// The kind of content a package deploys. The JSON name is lower case; messages show the display name.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "record/record.hpp"

namespace zrv {

enum class DeployType {
  Indicator,
  Expert,
  Script,
  Include,
  Library,
  Template,
  Profile,
  Preset,
  Sound,
  Other,
};

inline constexpr std::size_t kDeployTypeCount = 10;

// "indicator", "expert", ... in declaration order.
inline constexpr std::array<std::string_view, kDeployTypeCount> kDeployTypeNames{
    "indicator", "expert", "script", "include", "library", "template", "profile", "preset", "sound", "other"};

// The JSON names for the record layer (a DeployType reads and writes as an enumeration).
std::span<const std::string_view> enum_texts(record::Tag<DeployType>);

std::string_view deploy_type_name(DeployType t) noexcept;
// "Indicator", "Expert", ...
std::string_view deploy_type_display_name(DeployType t) noexcept;
// Exact, case-sensitive match of a JSON name; nothing for any other text.
std::optional<DeployType> deploy_type_from_name_opt(std::string_view name) noexcept;

}  // namespace zrv
