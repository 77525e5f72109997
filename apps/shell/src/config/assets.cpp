/*
 * Turns a requested path into one of the files compiled into the program and unpacks it for the
 * answer. serve_asset normalizes the path, tries a series of candidate names through find, then
 * sets the headers and decompresses the match. The asset table is only read, and nothing unpacked
 * is cached, so each call decompresses again.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <brotli/decode.h>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"

namespace zrv::config {
namespace {

using embedded::EmbeddedAsset;

// Needs kAssets sorted by path in byte order; an entry out of place could be missed.
const EmbeddedAsset* find(std::string_view path) {
  const EmbeddedAsset* begin = embedded::kAssets;
  const EmbeddedAsset* end = begin + embedded::kAssetCount;
  const EmbeddedAsset* it =
      std::lower_bound(begin, end, path, [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different path
  // or the end.
  return it != end && it->path == path ? it : nullptr;
}

std::string decompress(const EmbeddedAsset& a) {
  std::string out(a.size, '\0');
  // Goes in as the room available and comes back as the bytes written, which must equal the
  // recorded size.
  std::size_t out_size = out.size();
  const auto rc =
      BrotliDecoderDecompress(a.stored_size, a.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // The streams are produced by the build; a failure here means a broken build.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != a.size)
    throw std::runtime_error(std::string("embedded asset cannot be decompressed: ") + a.path);
  return out;
}

// Asset paths begin with "/"; "" and "index.html" name the page document.
std::string normalize(std::string_view path) {
  // Cuts at whichever mark comes first: "index.html?a#b" becomes "/index.html", and "?a" alone
  // becomes empty and names the page document.
  const auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty()) return "/index.html";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// The page document with the first screen of `first`, if the build painted that one.
const EmbeddedAsset* first_screen_document(const std::string& path, const FirstScreen& first) {
  if (path != "/" && path != "/index.html" && path != "/dashboard" && path != "/dashboard/") return nullptr;
  // Hours 0 to 11 are morning, 12 to 17 afternoon, 18 and later evening. Language "de" at hour 14
  // gives "/first-screen/de-afternoon.html"; without such an asset the caller goes on with its
  // ordinary lookup.
  const char* part = first.hour < 12 ? "morning" : first.hour < 18 ? "afternoon" : "evening";
  return find("/first-screen/" + first.language + "-" + part + ".html");
}

}  // namespace

FirstScreen first_screen_now(std::string language) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return {std::move(language), local.tm_hour};
}

std::string_view content_type_for(std::string_view path) {
  // Takes the text after the last dot, so "app.min.js" counts as "js". The comparison is
  // case-sensitive: "A.PNG" falls through to the generic type.
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

AssetResponse serve_asset(std::string_view path, const FirstScreen* first_screen) {
  const std::string p = normalize(path);
  const EmbeddedAsset* a = first_screen ? first_screen_document(p, *first_screen) : nullptr;
  if (!a) a = find(p);
  if (!a) a = find(p + ".html");
  // "/docs" tries "/docs.html" and then "/docs/index.html"; a trailing slash is not doubled.
  if (!a) a = find(p.back() == '/' ? p + "index.html" : p + "/index.html");
  // The result is dereferenced below, so the table must contain "/index.html".
  if (!a) a = find("/index.html");
  AssetResponse r;
  r.status = 200;
  // Typed by the asset found, not the path requested, so a route such as "/settings" answered with
  // the document is sent as HTML.
  r.headers.emplace_back("Content-Type", std::string(content_type_for(a->path)));
  if (std::string_view(a->path).ends_with(".html"))
    r.headers.emplace_back("Content-Security-Policy", page_content_security_policy());
  r.body = decompress(*a);
  return r;
}

std::vector<AssetInfo> embedded_assets() {
  std::vector<AssetInfo> out;
  for (std::size_t i = 0; i < embedded::kAssetCount; ++i)
    out.push_back({embedded::kAssets[i].path, embedded::kAssets[i].size, embedded::kAssets[i].stored_size});
  return out;
}

// Skips normalize and the fallbacks, so an unknown path gives nullopt instead of the document.
std::optional<std::string> asset_bytes(std::string_view path) {
  const EmbeddedAsset* a = find(path);
  if (!a) return std::nullopt;
  return decompress(*a);
}

bool placeholder_page() { return embedded::kPlaceholderPage; }

}  // namespace zrv::config
