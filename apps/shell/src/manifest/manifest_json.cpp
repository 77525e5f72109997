/*
 * Joins the catalogue types to the generic record reader and writer, choosing for each entry
 * whether the input is read as bytes or text and whether its memory is released on the way. The
 * two cache readers also let null ratings through, which the plain manifest readers do not. The
 * cache writer lays out the envelope by hand around the manifest, so the body can be copied in
 * compact form while the pretty text is written.
 */
#include "manifest/manifest_json.hpp"

#include "util/large_buffer.hpp"

namespace zrv {

namespace {
// How much is read before the part behind is let go: a few megabytes, so that a catalogue of the
// usual size is read as before.
constexpr std::size_t kReleaseStep = std::size_t{4} << 20;
}  // namespace

Manifest parse_manifest_json(std::string_view body) { return record::read_bytes<Manifest>(body); }

Manifest parse_manifest_json_consuming(std::string_view body) {
  return record::read_bytes_releasing<Manifest>(body, release_read_pages, kReleaseStep);
}

ManifestCacheEnvelope parse_manifest_cache_text_consuming(std::string_view text) {
  // Needs a name: an unnamed temporary would be destroyed at the semicolon, before the read
  // starts. As a local it lasts until the return value has been built.
  NullRatingAsNoValue null_ratings;
  return record::read_bytes_releasing<ManifestCacheEnvelope>(text, release_read_pages, kReleaseStep);
}

Manifest manifest_from_text(std::string_view text) { return record::read_text<Manifest>(text); }

IndicatorSummary parse_indicator_summary_json(std::string_view body) {
  return record::read_bytes<IndicatorSummary>(body);
}

ManifestCacheEnvelope parse_manifest_cache_text(std::string_view text) {
  NullRatingAsNoValue null_ratings;
  return record::read_text<ManifestCacheEnvelope>(text);
}

void write_manifest_pretty(record::JsonWriter& w, const Manifest& m) { record::write_value(w, m); }

std::string manifest_to_json(const Manifest& m) { return record::write_compact(m); }

std::string indicator_summary_to_json(const IndicatorSummary& s) { return record::write_compact(s); }

std::string manifest_to_pretty_json(const Manifest& m) { return record::write_pretty(m); }

void write_manifest_cache_pretty(record::JsonWriter& w, const std::string& fetched_at, const std::string& etag,
                                 bool signature_verified, const Manifest& body, std::string* body_compact) {
  w.begin_object();
  w.key("fetchedAt");
  w.string(fetched_at);
  w.key("etag");
  w.string(etag);
  w.key("signatureVerified");
  w.boolean(signature_verified);
  w.key("body");
  // Switched on after the key and off before the envelope's closing brace, so the copy holds the
  // body object alone. With a null `body_compact` no copy is asked for.
  w.copy_compact_to(body_compact);
  write_manifest_pretty(w, body);
  w.copy_compact_to(nullptr);
  w.end_object();
}

std::string manifest_cache_to_pretty_json(const std::string& fetched_at, const std::string& etag,
                                          bool signature_verified, const Manifest& body) {
  record::JsonWriter w(true, 4096);
  write_manifest_cache_pretty(w, fetched_at, etag, signature_verified, body);
  return w.take();
}

}  // namespace zrv
