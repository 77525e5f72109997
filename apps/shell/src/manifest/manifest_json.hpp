#pragma once
// Entry points of the catalogue readers and writers.
//
// Readers throw record::RecordError whose what() carries " at line L column C"; callers turn it into
// AppError ManifestParseError with app_error_from_json(e.what()). The body entries take HTTP response
// bodies as bytes (strings must be valid UTF-8); the text entries take text read from disk. Whole
// inputs may be followed by whitespace only.
// Writers: the pretty form (two blanks per level, no final line break) for files, the compact form
// (no whitespace) for replies to the page.
#include <string>
#include <string_view>
#include <vector>

#include "manifest/catalogue.hpp"
#include "record/record.hpp"

namespace zrv {

// ----- Readers -----

// A whole response body holding one Manifest.
Manifest parse_manifest_json(std::string_view body);
// A whole text holding one Manifest.
Manifest manifest_from_text(std::string_view text);
// A whole response body holding one IndicatorSummary (the item-detail reply).
IndicatorSummary parse_indicator_summary_json(std::string_view body);
// The text of manifest.json. A rating written as null (not finite) reads back as a quiet NaN here.
ManifestCacheEnvelope parse_manifest_cache_text(std::string_view text);
// parse_manifest_json and parse_manifest_cache_text for an input of many megabytes that is not read
// again: the memory of the part already read is handed back to the system while the rest is read, so
// the document and its records are not both held whole. The input's bytes are lost, also when the
// reading fails.
Manifest parse_manifest_json_consuming(std::string_view body);
ManifestCacheEnvelope parse_manifest_cache_text_consuming(std::string_view text);

// While alive on this thread, a null rating of an item or a preset reads as a quiet NaN ("no value")
// instead of failing; used by the manifest cache reader.
class NullRatingAsNoValue {
 public:
  NullRatingAsNoValue();
  ~NullRatingAsNoValue();
  NullRatingAsNoValue(const NullRatingAsNoValue&) = delete;
  NullRatingAsNoValue& operator=(const NullRatingAsNoValue&) = delete;

 private:
  bool previous_;
};

// ----- Writers on an open writer (pretty or compact, by the writer) -----

// The Manifest object where a value is expected.
void write_manifest_pretty(record::JsonWriter& w, const Manifest& m);
// The envelope of manifest.json (the writer pretty). With `body_compact`, the compact form of the body
// (manifest_to_json's text) is appended to it in the same pass.
void write_manifest_cache_pretty(record::JsonWriter& w, const std::string& fetched_at, const std::string& etag,
                                 bool signature_verified, const Manifest& body, std::string* body_compact = nullptr);

// ----- Whole texts -----

// Compact forms, for the page.
std::string manifest_to_json(const Manifest& m);
std::string indicator_summary_to_json(const IndicatorSummary& s);
// Pretty form of the document alone.
std::string manifest_to_pretty_json(const Manifest& m);
// The bytes of manifest.json.
std::string manifest_cache_to_pretty_json(const std::string& fetched_at, const std::string& etag,
                                          bool signature_verified, const Manifest& body);
inline std::string manifest_cache_to_pretty_json(const ManifestCacheEnvelope& e) {
  return manifest_cache_to_pretty_json(e.fetched_at, e.etag, e.signature_verified, e.body);
}

}  // namespace zrv
