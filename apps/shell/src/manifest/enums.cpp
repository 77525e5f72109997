/*
 * Supplies the texts by which the record layer reads and writes the shared enumerations. A text's
 * position is its enumerator's value, so "pro" at index 1 is ItemTier::Pro.
 */
#include "manifest/enums.hpp"

#include <array>

namespace zrv {
namespace {
constexpr std::array<std::string_view, 2> kPlatformTexts{"MT4", "MT5"};
constexpr std::array<std::string_view, 3> kItemTierTexts{"free", "pro", "vip"};
constexpr std::array<std::string_view, 2> kToolTypeTexts{"builtin", "external_url"};
}  // namespace

std::span<const std::string_view> enum_texts(record::Tag<Platform>) { return kPlatformTexts; }
std::span<const std::string_view> enum_texts(record::Tag<ItemTier>) { return kItemTierTexts; }
std::span<const std::string_view> enum_texts(record::Tag<ToolType>) { return kToolTypeTexts; }

}  // namespace zrv
