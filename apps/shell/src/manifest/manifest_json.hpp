#pragma once
// Readers and writers of the catalogue records in their JSON forms.
//
// Readers throw RecordError (record/record.hpp) whose message carries " at line L column C"; callers
// turn it into AppError ManifestParseError with app_error_from_json. The "bytes" entries take HTTP
// response bodies (strings must be valid UTF-8); the text entries take text read from disk.
// Writers: the pretty form (two blanks per level, no final line break) for files, the compact form
// for replies to the page.
#include <string>
#include <string_view>

#include "manifest/catalogue.hpp"

namespace zrv {

// A whole response body holding one Manifest (only whitespace may follow).
Manifest parse_manifest_json(std::string_view body);
// A whole text holding one Manifest.
Manifest manifest_from_text(std::string_view text);
// A whole response body holding one IndicatorSummary (the item-detail reply).
IndicatorSummary parse_indicator_summary_json(std::string_view body);
// The text of manifest.json. A rating written as null (not finite) reads back as a quiet NaN here.
ManifestCacheEnvelope parse_manifest_cache_text(std::string_view text);

// Compact forms, for the page.
std::string manifest_to_json(const Manifest& m);
std::string indicator_summary_to_json(const IndicatorSummary& s);
// Pretty forms.
std::string manifest_to_pretty_json(const Manifest& m);
// The bytes of manifest.json.
std::string manifest_cache_to_pretty_json(const std::string& fetched_at, const std::string& etag,
                                          bool signature_verified, const Manifest& body);
inline std::string manifest_cache_to_pretty_json(const ManifestCacheEnvelope& e) {
  return manifest_cache_to_pretty_json(e.fetched_at, e.etag, e.signature_verified, e.body);
}

}  // namespace zrv
