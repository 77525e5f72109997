#pragma once
// The requests for the catalogue document: the conditional GET of the manifest and of its detached
// signature, with the signature check.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "manifest/catalogue.hpp"

namespace zrv {

// The most body bytes (decoded) each catalogue answer may have; a larger one fails as NetworkHttp and
// nothing of it is kept. The catalogue of every item with its texts stays far below its limit.
inline constexpr std::uint64_t kCatalogueReplyLimit = 64u << 20;
inline constexpr std::uint64_t kCatalogueSignatureReplyLimit = 64u << 10;
inline constexpr std::uint64_t kItemDetailReplyLimit = 8u << 20;

// A GET for `url`; with a non-empty token it carries "Authorization: Bearer <token>". No other header
// and no time-out of its own.
HttpRequest authorized_get(std::string url, const std::optional<std::string>& token);

struct ManifestNotModified {};
struct ManifestFresh {
  std::string fetched_at;
  std::string etag;
  bool signature_verified = false;
  Manifest manifest;
};
using ManifestFetchOutcome = std::variant<ManifestNotModified, ManifestFresh, AppError>;

// The value of an ETag header as stored: visible ASCII and tabs only (else ""), with every double quote
// removed from both ends.
std::string etag_from_header(const std::optional<std::string>& header);
// The If-None-Match value for a stored etag: unchanged when it starts with a double quote, else quoted.
std::string if_none_match_value(std::string_view etag);

// At most two requests: the document (with If-None-Match when `validator` is given) and, when `verify`
// is true, "<endpoint>.sig", checked with `signing_key_b64` over the body bytes exactly as received.
// Never throws for request, status, signature or document failures: they are the outcome.
// `before_reading`, when given, runs once a new document has arrived and passed its signature check,
// before it is read into records (the caller can let go of the document it holds by then).
ManifestFetchOutcome fetch_manifest(const HttpClient& client, const std::string& endpoint,
                                    const std::optional<std::string>& token, bool verify,
                                    const std::optional<std::string>& validator, std::string_view signing_key_b64,
                                    const std::function<void()>& before_reading = {});

}  // namespace zrv
