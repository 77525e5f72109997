/*
 * Answers the web view's requests by checking the origin, then the method, and passing the decoded
 * path to serve_asset.
 */
#include "config/page_resources.hpp"

#include "config/assets.hpp"
#include "http/service_url.hpp"

namespace zrv::config {

bool is_page_address(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  const std::string_view rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

PageResponse page_response(std::string_view method, std::string_view url, const FirstScreen* first_screen) {
  PageResponse r;
  // Checked before the method, so a POST to another origin gets 404, not 405.
  if (!is_page_address(url)) {
    r.status = 404;
    r.reason = "Not Found";
    return r;
  }
  if (method != "GET" && method != "HEAD") {
    r.status = 405;
    r.reason = "Method Not Allowed";
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = url.substr(kPageOrigin.size());
  // Without a query or fragment the search gives npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  AssetResponse asset = serve_asset(percent_decode(path), first_screen);
  r.status = asset.status;
  r.reason = "OK";
  r.headers = std::move(asset.headers);
  // HEAD still runs the full lookup and drops only the body.
  if (method == "GET") r.body = std::move(asset.body);
  return r;
}

std::string header_lines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    // Separates lines without a trailing CRLF; no headers give an empty string.
    if (!out.empty()) out += "\r\n";
    out += name + ": " + value;
  }
  return out;
}

}  // namespace zrv::config
