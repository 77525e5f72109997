// Fuzzes the reader of manifest.json: any text either reads as an envelope or fails with RecordError;
// what reads is written again and that file reads back to bytes that do not change any more (null
// ratings, the written form of non-finite ones, read back as "no value").
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "manifest/manifest_json.hpp"
#include "record/record.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!zrv::text::is_valid_utf8(text)) return 0;  // the file reader sets such files aside first
  std::optional<zrv::ManifestCacheEnvelope> env;
  try {
    env = zrv::parse_manifest_cache_text(text);
  } catch (const zrv::record::RecordError&) {
  }
  if (!env) return 0;
  const std::string first = zrv::manifest_cache_to_pretty_json(*env);
  zrv::ManifestCacheEnvelope back;
  try {
    back = zrv::parse_manifest_cache_text(first);
  } catch (const zrv::record::RecordError&) {
    std::abort();  // a cache the program wrote must always read again
  }
  if (!(back == *env)) {
    // Only a non-finite rating may change (infinite -> no value); the bytes must then be stable.
    if (zrv::manifest_cache_to_pretty_json(back) != first) std::abort();
  }
  return 0;
}
