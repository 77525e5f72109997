#pragma once
// The page's embedded files and how the shell answers a request for a path.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrv::config {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type; the policy with the document
  std::string body;                                          // decompressed
};

// The first screen the page document brings along, painted by the page's build in each language at
// each part of the day ("/first-screen/<language>-<morning|afternoon|evening>.html"): the window shows
// it before the page's script has run, and the script takes it over.
struct FirstScreen {
  std::string language;  // the settings' language; one the build has no screen for gives the blank document
  int hour = 0;          // local hour of the day, 0 to 23: the greeting
};

// The first screen in `language` at the present local hour.
FirstScreen first_screen_now(std::string language);

// Looks the path up as it is (empty: "index.html"), then with ".html" appended, then with
// "/index.html" appended, and last answers with the page document: every route of the page and
// every unknown path gets the document, never an error. With `first_screen`, the document as the
// window opens it ("/", "/index.html" or the dashboard's "/dashboard") comes with that first screen
// when the build painted one.
AssetResponse serve_asset(std::string_view path, const FirstScreen* first_screen = nullptr);

struct AssetInfo {
  std::string path;
  std::size_t size;         // served bytes
  std::size_t stored_size;  // compressed bytes in the program
};
std::vector<AssetInfo> embedded_assets();

// The decompressed bytes of the asset with exactly this path, if there is one.
std::optional<std::string> asset_bytes(std::string_view path);

// The Content-Type for a file name by its extension.
std::string_view content_type_for(std::string_view path);

// True when the program was built without the page and serves a placeholder document.
bool placeholder_page();

}  // namespace zrv::config
