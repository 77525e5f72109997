#include "manifest/cache_file.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <spdlog/spdlog.h>

#include "error/app_error.hpp"
#include "manifest/manifest_json.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheFile = "manifest.json";
constexpr const char* kSetAsideFile = "manifest.json.bad";

// Keeps an unusable cache file aside so the next load starts clean without losing it.
void set_aside(const fs::path& path, const std::string& reason) {
  spdlog::warn("[ZRV] manifest cache {} unusable, ignored: {}", path.string(), reason);
  std::error_code ec;
  fs::rename(path, path.parent_path() / kSetAsideFile, ec);
  if (ec) spdlog::warn("[ZRV] could not set manifest cache aside: {}", os_error_text(ec));
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    char32_t c;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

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
    if (!in || in.bad()) {
      set_aside(path, "cannot be read");
      return std::nullopt;
    }
    text = std::move(ss).str();
  }
  if (!is_valid_utf8(text)) {
    set_aside(path, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  try {
    return parse_manifest_cache_text(text);
  } catch (const std::exception& e) {
    set_aside(path, app_error_from_json(e.what()).message());
    return std::nullopt;
  }
}

void write_manifest_cache(const fs::path& data_dir, const std::string& fetched_at, const std::string& etag,
                          bool signature_verified, const Manifest& body) {
  const fs::path path = manifest_cache_path(data_dir);
  const std::string bytes = manifest_cache_to_pretty_json(fetched_at, etag, signature_verified, body);
  const fs::path tmp = data_dir / ("." + std::string(kCacheFile) + "." + random_suffix() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      const std::error_code ec(errno, std::generic_category());
      throw app_error_from_io(ec);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      const std::error_code ec = errno ? std::error_code(errno, std::generic_category())
                                       : make_error_code(IoErrc::write_zero);
      out.close();
      std::error_code ignore;
      fs::remove(tmp, ignore);
      throw app_error_from_io(ec);
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw app_error_from_io(ec);
  }
}

}  // namespace zrv
