#include "manifest/manifest_json.hpp"

namespace zrv {

Manifest parse_manifest_json(std::string_view body) { return record::read_bytes<Manifest>(body); }

Manifest manifest_from_text(std::string_view text) { return record::read_text<Manifest>(text); }

Manifest read_manifest_from_text(record::Source& src) {
  Manifest m;
  record::Codec<Manifest>::read(src, m);
  return m;
}

IndicatorSummary parse_indicator_summary_json(std::string_view body) {
  return record::read_bytes<IndicatorSummary>(body);
}

IndicatorSummary read_indicator_summary(record::Source& src) {
  IndicatorSummary s;
  record::Codec<IndicatorSummary>::read(src, s);
  return s;
}

std::vector<IndicatorSummary> read_indicator_summary_list(record::Source& src) {
  std::vector<IndicatorSummary> list;
  record::Codec<std::vector<IndicatorSummary>>::read(src, list);
  return list;
}

ManifestCacheEnvelope parse_manifest_cache_text(std::string_view text) {
  NullRatingAsNoValue null_ratings;
  return record::read_text<ManifestCacheEnvelope>(text);
}

void write_manifest_pretty(record::JsonWriter& w, const Manifest& m) { record::write_value(w, m); }
void write_manifest(record::JsonWriter& w, const Manifest& m) { record::write_value(w, m); }

void write_indicator_summary(record::JsonWriter& w, const IndicatorSummary& s) { record::write_value(w, s); }

void write_platform_field(record::JsonWriter& w, Platform p) {
  w.key("platform");
  w.string(platform_text(p));
}

void write_deploy_types_field(record::JsonWriter& w, const std::vector<DeployType>& types) {
  w.key("deployTypes");
  record::write_value(w, types);
}

void write_deploy_types_field_pretty(record::JsonWriter& w, const std::vector<DeployType>& types) {
  write_deploy_types_field(w, types);
}

void write_shelves_field(record::JsonWriter& w, const std::vector<IndicatorShelf>& shelves) {
  w.key("shelves");
  record::write_value(w, shelves);
}

std::string manifest_to_json(const Manifest& m) { return record::write_compact(m); }

std::string indicator_summary_to_json(const IndicatorSummary& s) { return record::write_compact(s); }

std::string manifest_to_pretty_json(const Manifest& m) { return record::write_pretty(m); }

std::string manifest_cache_to_pretty_json(const std::string& fetched_at, const std::string& etag,
                                          bool signature_verified, const Manifest& body) {
  record::JsonWriter w(true, 4096);
  w.begin_object();
  w.key("fetchedAt");
  w.string(fetched_at);
  w.key("etag");
  w.string(etag);
  w.key("signatureVerified");
  w.boolean(signature_verified);
  w.key("body");
  write_manifest_pretty(w, body);
  w.end_object();
  return w.take();
}

}  // namespace zrv
