#include "http/service_url.hpp"

namespace zrv {
namespace {

constexpr std::string_view kManifest = "/manifest";

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string strip_manifest_suffix(std::string_view text) {
  while (text.ends_with(kManifest)) text.remove_suffix(kManifest.size());
  return std::string(text);
}

std::string service_base_url(std::string_view manifest_endpoint) {
  std::string stripped = strip_manifest_suffix(manifest_endpoint);
  return std::string(trim_trailing_slashes(stripped));
}

std::optional<std::string> download_ticket_url(std::string_view manifest_endpoint, std::string_view item_id,
                                               std::string_view platform) {
  std::string_view s = trim_trailing_slashes(manifest_endpoint);
  if (!s.ends_with(kManifest)) return std::nullopt;
  s.remove_suffix(kManifest.size());  // one "/manifest" only, unlike strip_manifest_suffix
  std::string url(s);
  url += "/download/";
  url += percent_encode(item_id);
  url += "?platform=";
  url += percent_encode(platform);
  return url;
}

std::string telemetry_batch_url(std::string_view manifest_endpoint) {
  std::string_view s = trim_trailing_slashes(manifest_endpoint);
  if (auto pos = s.rfind(kManifest); pos != std::string_view::npos) s = trim_trailing_slashes(s.substr(0, pos));
  std::string url(s);
  url += "/telemetry/batch";
  return url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace zrv
