/*
 * Turns a DeployType into its JSON or display name by using its value as an array index, and finds
 * a type from its JSON name by linear search. Both name arrays must therefore follow the enum's
 * order.
 */
#include "manifest/deploy_type.hpp"

namespace zrv {
namespace {
constexpr std::array<std::string_view, kDeployTypeCount> kDisplay{
    "Indicator", "Expert", "Script", "Include", "Library", "Template", "Profile", "Preset", "Sound", "Other"};
}  // namespace

std::span<const std::string_view> enum_texts(record::Tag<DeployType>) { return kDeployTypeNames; }

// There is no bounds check, so the value must be a declared enumerator.
std::string_view deploy_type_name(DeployType t) noexcept { return kDeployTypeNames[static_cast<std::size_t>(t)]; }

std::string_view deploy_type_display_name(DeployType t) noexcept { return kDisplay[static_cast<std::size_t>(t)]; }

std::optional<DeployType> deploy_type_from_name_opt(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kDeployTypeCount; ++i) {
    if (kDeployTypeNames[i] == name) return static_cast<DeployType>(i);
  }
  return std::nullopt;
}

}  // namespace zrv
