#include "manifest/cache_file.hpp"

#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "error/app_error.hpp"
#include "http/data_root.hpp"
#include "manifest/manifest_json.hpp"
#include "platform/unicode.hpp"
#include "record/record.hpp"
#include "util/atomic_file.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheFile = "manifest.json";
constexpr const char* kSetAsideFile = "manifest.json.bad";

// Keeps an unusable cache file aside, so the next load starts clean and nothing is lost.
void set_aside(const fs::path& path, const std::string& reason) {
  spdlog::warn("[ZRV] manifest cache {} is unusable and was set aside as {}: {}", text::path_text(path), kSetAsideFile,
               reason);
  std::error_code ec;
  fs::remove_all(path.parent_path() / kSetAsideFile, ec);
  fs::rename(path, path.parent_path() / kSetAsideFile, ec);
  if (ec) spdlog::warn("[ZRV] could not set the manifest cache aside: {}", os_error_text(ec));
}

}  // namespace

fs::path manifest_cache_path(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw AppError(ErrorKind::SettingsIo, os_error_text(ec));
  return data_dir / kCacheFile;
}

std::optional<ManifestCacheEnvelope> read_manifest_cache(const fs::path& data_dir) {
  const fs::path path = manifest_cache_path(data_dir);
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;

  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || in.bad() || fs::is_directory(st)) {
      set_aside(path, "the file cannot be read");
      return std::nullopt;
    }
    text = std::move(ss).str();
  }
  if (!record::is_valid_utf8(text)) {
    set_aside(path, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  try {
    return parse_manifest_cache_text(text);
  } catch (const record::RecordError& e) {
    set_aside(path, app_error_from_json(e.what()).message());
    return std::nullopt;
  }
}

void write_manifest_cache(const fs::path& data_dir, const std::string& fetched_at, const std::string& etag,
                          bool signature_verified, const Manifest& body) {
  const fs::path path = manifest_cache_path(data_dir);
  const std::string bytes = manifest_cache_to_pretty_json(fetched_at, etag, signature_verified, body);
  if (const std::error_code ec = try_atomic_write_file(path, bytes)) throw app_error_from_io(ec);
}

fs::path manifest_cache_path() { return manifest_cache_path(data_root_dir()); }

std::optional<ManifestCacheEnvelope> read_manifest_cache() { return read_manifest_cache(data_root_dir()); }

void write_manifest_cache(const std::string& fetched_at, const std::string& etag, bool signature_verified,
                          const Manifest& body) {
  write_manifest_cache(data_root_dir(), fetched_at, etag, signature_verified, body);
}

}  // namespace zrv
