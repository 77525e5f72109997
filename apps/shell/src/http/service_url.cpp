#include "http/service_url.hpp"

#include <limits>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

namespace zrv {
namespace {

constexpr std::string_view kManifest = "/manifest";

// The length as the transfer library's coders take it; they refuse what they cannot hold.
int coder_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("text too long to percent-encode");
  return static_cast<int>(text.size());
}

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
  // What stands before "/manifest" stays as it is, a slash at its end included.
  if (auto pos = s.rfind(kManifest); pos != std::string_view::npos) s = s.substr(0, pos);
  std::string url(s);
  url += "/telemetry/batch";
  return url;
}

// The transfer library's coders need no handle since 7.82. They read a length of 0 as "up to the first
// NUL", so empty text never reaches them.
std::string percent_encode(std::string_view text) {
  if (text.empty()) return {};
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(nullptr, text.data(), coder_length(text)),
                                                  &curl_free);
  if (!out) throw std::length_error("text too long to percent-encode");
  return std::string(out.get());
}

std::string percent_decode(std::string_view text) {
  if (text.empty()) return {};
  int length = 0;
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_unescape(nullptr, text.data(), coder_length(text), &length),
                                                  &curl_free);
  if (!out) throw std::length_error("text too long to percent-decode");
  return std::string(out.get(), static_cast<std::size_t>(length));
}

}  // namespace zrv
