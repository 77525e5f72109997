#pragma once
// The one way to the catalogue for the store commands: the cached copy in manifest.json while it is
// fresh, else a conditional request to the maker's web service (signature checked when the settings ask
// for it), with the cache as the fallback when the service cannot be used.
#include "util/time.hpp"
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/event_names.hpp"
#include "manifest/catalogue.hpp"

namespace zrv {

inline constexpr std::string_view kStoreLogTarget = "zarvio_shell_lib::commands::store";

// Seconds after a full download during which the cache is used without asking the service.
inline constexpr long long kManifestFreshSeconds = 300;

// Returns the catalogue, demonstration entries removed, or throws AppError. May rewrite manifest.json
// and emit "zarvio://manifest/updated" {etag} once when a new document arrived.
Manifest load_manifest(AppState& state, bool force_refresh);
// The same without a copy: while manifest.json does not change, every call hands out the one document
// kept in memory. For callers that only read the catalogue.
std::shared_ptr<const Manifest> load_manifest_shared(AppState& state, bool force_refresh);

// "<service base>/indicator/<id, percent-encoded>".
std::string indicator_detail_url(std::string_view manifest_endpoint, std::string_view id);
// GET of an item's detail record ("<service base>/indicator/<id>"). Throws AppError: NetworkHttp (no
// response), ManifestNotFound "indicator detail HTTP N", ManifestParseError (body unreadable or not one
// IndicatorSummary).
IndicatorSummary fetch_indicator_detail(AppState& state, std::string_view id);

// The access token of the signed-in user, copied under the sign-in state's read lock; none when nobody
// is signed in.
std::optional<std::string> session_access_token(const AppState& state);

// Demonstration entries: "mock-" at the start of the lower-cased id or slug, "mock-kelvra" anywhere in
// them, or "/mock/" in the lower-cased compact JSON of the packages.
bool is_kept_indicator(const IndicatorSummary& item);
void filter_mock_indicators(Manifest& manifest);
// An item id can name a folder (its backup folders begin with it): not empty, "." or "..", at most
// kMaxItemIdBytes bytes, and no control character or character that Windows refuses in a file name
// (< > : " / \ | ? *).
inline constexpr std::size_t kMaxItemIdBytes = 128;
bool item_id_names_a_folder(std::string_view id);
// Drops the items whose id cannot name a folder, with one warning for all of them.
void drop_unnameable_items(Manifest& manifest);
// manifestVersion 1, everything else empty.
Manifest empty_manifest();

}  // namespace zrv
