#pragma once
// The page's address in the window's web view, and the answer the window gives to each request the
// web view makes there. Both web views the window runs on hand such a request to the program (WebKitGTK
// through a scheme of the program's own, WebView2 through its resource interception); both answer it
// with page_response, so the page sees the same statuses, headers and bytes on every system.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.hpp"

namespace zrv::config {

// WebKitGTK lets the program register a scheme of its own. WebView2 hands the program only requests for
// http(s) addresses without that scheme being registered when its engine starts (which wxWidgets does
// for the window), so there the page lives on a plain-http host under .localhost, a name that never
// reaches the network, and every request for it is answered by the program.
inline constexpr std::string_view kPageScheme = "zarvio-app";
#ifdef _WIN32
inline constexpr std::string_view kPageOrigin = "http://zarvio-app.localhost";
#else
inline constexpr std::string_view kPageOrigin = "zarvio-app://localhost";
#endif

// True for the page's origin and every address below it; false for a host that merely begins with
// the page's host name ("http://zarvio-app.localhost.example/").
bool is_page_address(std::string_view url);

struct PageResponse {
  int status = 200;
  std::string reason;  // "OK", "Not Found", "Method Not Allowed"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to `method` on `url`. For GET on an address of the page's origin: the embedded asset of its
// path (query and fragment cut off, percent-escapes decoded) as serve_asset finds it, so every route of
// the page, and every path without an asset, gets the page document with the content policy. HEAD gets
// the same status and headers without a body; any other method 405 with "Allow: GET, HEAD"; an address
// of another origin 404 with an empty body. `first_screen` as for serve_asset.
PageResponse page_response(std::string_view method, std::string_view url, const FirstScreen* first_screen = nullptr);

// The headers as WebView2 takes them: "Name: value" lines joined by CRLF.
std::string header_lines(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace zrv::config
