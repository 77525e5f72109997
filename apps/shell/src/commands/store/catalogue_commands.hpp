#pragma once
// The page's catalogue commands: the whole catalogue, and one item's current record.
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

// {forceRefresh?}: the catalogue from load_manifest in the compact form.
std::string zrv_get_manifest(AppState& state, const ArgReader& args);
// {indicatorId}: the service's current record of the item, or the catalogue's copy when the service
// cannot deliver it; StoreIndicatorNotFound when the catalogue has no such item.
std::string zrv_get_indicator_detail(AppState& state, const ArgReader& args);

// "<service base>/indicator/<id, percent-encoded>".
std::string indicator_detail_url(std::string_view manifest_endpoint, std::string_view id);
// fetch_indicator_detail is declared in commands/store/manifest_loader.hpp (this header stays free of
// the catalogue records, whose Platform would clash with the terminal module's in the command table).

}  // namespace zrv
