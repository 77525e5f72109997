#pragma once
// The page's catalogue commands: the whole catalogue, and one item's current record.
#include <string>

#include "core/app_state.hpp"
#include "commands/command_args.hpp"

namespace zrv {

// {forceRefresh?, knownDigest?}: the catalogue from load_manifest in the compact form. With knownDigest
// (the digest of the catalogue the page holds) the reply is {"unchanged":true,"digest"} when the current
// catalogue has that digest, else {"unchanged":false,"digest","manifest"}; without it, the bare catalogue.
// The text of an unchanged catalogue is kept and given again rather than written anew (catalogue_reply).
std::string zrv_get_manifest(AppState& state, const ArgReader& args);
// {indicatorId}: the service's current record of the item, or the catalogue's copy when the service
// cannot deliver it; StoreIndicatorNotFound when the catalogue has no such item.
std::string zrv_get_indicator_detail(AppState& state, const ArgReader& args);

}  // namespace zrv
