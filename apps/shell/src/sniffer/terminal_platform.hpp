#pragma once
// MetaTrader 4 or 5 (the catalogue's Platform) with the folder names that go with each.
#include <string_view>

#include "manifest/enums.hpp"

namespace zrv {

// The platform's MQL folder: "MQL4" or "MQL5".
constexpr std::string_view mql_folder_name(Platform p) noexcept { return p == Platform::MT4 ? "MQL4" : "MQL5"; }

}  // namespace zrv
