// Fuzzes the catalogue readers on response bodies: any input either reads as a Manifest or fails with
// RecordError; what reads is written in both forms, the pretty form equals the compact one up to
// whitespace, and both read back equal (when every rating is finite; a non-finite one is written as
// null, which only the cache reader takes back). Each item's package lookup fails only with AppError.
// The same input is also read as one item-detail body.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "manifest/manifest_json.hpp"
#include "manifest/item_package.hpp"
#include "record/record.hpp"

namespace {

bool finite_ratings(const zrv::IndicatorSummary& s) {
  if (!std::isfinite(s.rating)) return false;
  for (const auto& p : s.presets)
    if (!std::isfinite(p.rating)) return false;
  return true;
}

bool finite_ratings(const zrv::Manifest& m) {
  for (const auto& s : m.indicators)
    if (!finite_ratings(s)) return false;
  return true;
}

std::string strip_layout(const std::string& pretty) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : pretty) {
    if (in_string) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

void packages_of(const zrv::IndicatorSummary& s) {
  for (auto p : {zrv::Platform::MT4, zrv::Platform::MT5}) {
    try {
      (void)zrv::package_for_platform(s, p);
    } catch (const zrv::AppError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::optional<zrv::Manifest> m;
  try {
    m = zrv::parse_manifest_json(body);
  } catch (const zrv::record::RecordError&) {
  }
  if (m) {
    const std::string compact = zrv::manifest_to_json(*m);
    const std::string pretty = zrv::manifest_to_pretty_json(*m);
    if (strip_layout(pretty) != compact) std::abort();
    if (finite_ratings(*m)) {
      if (!(zrv::parse_manifest_json(compact) == *m)) std::abort();
      if (!(zrv::manifest_from_text(pretty) == *m)) std::abort();
    }
    for (const auto& s : m->indicators) packages_of(s);
  }

  std::optional<zrv::IndicatorSummary> item;
  try {
    item = zrv::parse_indicator_summary_json(body);
  } catch (const zrv::record::RecordError&) {
  }
  if (item) {
    const std::string compact = zrv::indicator_summary_to_json(*item);
    if (finite_ratings(*item) && !(zrv::parse_indicator_summary_json(compact) == *item)) std::abort();
    packages_of(*item);
  }
  return 0;
}
