#pragma once
// The page's catalogue commands: the whole catalogue, and one item's current record.
#include <string>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

// {forceRefresh?}: the catalogue from load_manifest in the compact form.
std::string zrv_get_manifest(AppState& state, const ArgReader& args);
// {indicatorId}: the service's current record of the item, or the catalogue's copy when the service
// cannot deliver it; StoreIndicatorNotFound when the catalogue has no such item.
std::string zrv_get_indicator_detail(AppState& state, const ArgReader& args);

}  // namespace zrv
