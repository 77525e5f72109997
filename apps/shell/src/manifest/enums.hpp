#pragma once
// The enumerations that the catalogue records share. Each value travels as its text, exactly
// (case-sensitive); the declaration order is the order of the values wherever they are compared.
#include <optional>
#include <span>
#include <string_view>

#include "record/record.hpp"

namespace zrv {

// A MetaTrader platform: "MT4" or "MT5".
enum class Platform { MT4, MT5 };
// The tier of a catalogue item, a preset or a shelf: "free", "pro", "vip".
enum class ItemTier { Free, Pro, Vip };
// The type of a tool entry: "builtin", "external_url".
enum class ToolType { Builtin, ExternalUrl };

std::span<const std::string_view> enum_texts(record::Tag<Platform>);
std::span<const std::string_view> enum_texts(record::Tag<ItemTier>);
std::span<const std::string_view> enum_texts(record::Tag<ToolType>);

inline std::string_view to_text(Platform v) { return record::enum_text(v); }
inline std::string_view to_text(ItemTier v) { return record::enum_text(v); }
inline std::string_view to_text(ToolType v) { return record::enum_text(v); }

// "MT4" or "MT5".
constexpr std::string_view platform_text(Platform p) noexcept { return p == Platform::MT4 ? "MT4" : "MT5"; }

inline std::optional<Platform> platform_from_text(std::string_view t) { return record::enum_from_text<Platform>(t); }
inline std::optional<ItemTier> item_tier_from_text(std::string_view t) { return record::enum_from_text<ItemTier>(t); }

}  // namespace zrv
