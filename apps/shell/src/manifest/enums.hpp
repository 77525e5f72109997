#pragma once
// TEMPORARY stand-in until the record layer's enumerations are merged.
#include <string_view>
namespace zrv {
enum class Platform { MT4, MT5 };
enum class ItemTier { Free, Pro, Vip };
enum class ToolType { Builtin, ExternalUrl };
inline std::string_view platform_text(Platform p) { return p == Platform::MT4 ? "MT4" : "MT5"; }
}  // namespace zrv
