#pragma once
// Addresses of the maker's web service, derived from the configured manifest address
// (the settings member manifestEndpoint). Pure text rules, computed at every use.
#include <optional>
#include <string>
#include <string_view>

namespace zrv {

// The text without every trailing "/manifest" (removed again and again while it still ends so).
std::string strip_manifest_suffix(std::string_view text);

// The base address of the web service: strip_manifest_suffix, then every trailing "/" removed.
// Callers append their path ("/sso/login", "/me", "/indicator/<id>", "/self-update?channel=stable", ...).
// Never fails: an endpoint without "/manifest" is its own base, less its trailing "/".
std::string service_base_url(std::string_view manifest_endpoint);

// The download-ticket address of the install pipeline: every trailing "/" removed; the rest must end
// with "/manifest", and exactly one "/manifest" is cut off; then "/download/", the item id (percent-encoded so
// that it stays one path segment), "?platform=" and the platform ("MT4" or "MT5") are appended.
// std::nullopt when the endpoint has no such ending (no ticket request is made then).
std::optional<std::string> download_ticket_url(std::string_view manifest_endpoint, std::string_view item_id,
                                               std::string_view platform);

// The telemetry upload address: every trailing "/" removed, the text cut at its last "/manifest"
// wherever it stands (kept whole without one; what stands before it is kept as it is, so ".../t//manifest"
// gives ".../t//telemetry/batch"), then "/telemetry/batch" appended.
std::string telemetry_batch_url(std::string_view manifest_endpoint);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), for one path
// segment or one query value; "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text);
// Turns every "%XX" (two hex digits) back into its byte; anything else is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace zrv
