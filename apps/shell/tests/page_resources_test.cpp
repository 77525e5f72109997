// The window's answers to its web view's requests for the page: which embedded file an address gets,
// with which status and headers, whatever web view asks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/page_resources.hpp"

namespace cfg = zrv::config;

namespace {

std::string at(std::string_view path) { return std::string(cfg::kPageOrigin) + std::string(path); }

// The name must match in letter case. A missing header gives an empty string, which is how the
// tests below check that one was not sent.
std::string header(const cfg::PageResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// A served file other than the document (none in a build without the page).
std::string some_asset() {
  for (const auto& a : cfg::embedded_assets())
    if (a.path != "/index.html") return a.path;
  return {};
}

TEST(PageResources, OnlyThePageOriginIsThePage) {
  const std::string origin(cfg::kPageOrigin);
  // The origin may end there or be followed by a slash, a query or a fragment.
  for (const std::string& url : {origin, origin + "/", origin + "/store/abc", origin + "?x=1", origin + "#top"})
    EXPECT_TRUE(cfg::is_page_address(url)) << url;
  // The first three begin with the origin's text yet name another host or port, so comparing the
  // prefix alone would wrongly accept them.
  for (const std::string& url : {origin + ".example/", origin + "x/", origin + ":8080/", std::string("about:blank"),
                                 std::string("https://example.com/"), std::string()})
    EXPECT_FALSE(cfg::is_page_address(url)) << url;
}

TEST(PageResources, RoutesAndUnknownPathsGetTheDocumentWithItsPolicy) {
  const std::string doc = *cfg::asset_bytes("/index.html");
  // A reload asks for the route the page was on; a missing file is not told from a route.
  for (const char* path : {"", "/", "/index.html", "/dashboard", "/store/abc", "/store/pro", "/ea/%E4%B8%AD",
                           "/settings?tab=about", "/library#top", "/assets/missing.js"}) {
    // Even /assets/missing.js answers 200 with the HTML document and its content type, not 404.
    const auto r = cfg::page_response("GET", at(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.reason, "OK") << path;
    EXPECT_EQ(r.body, doc) << path;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), cfg::page_content_security_policy()) << path;
  }
}

TEST(PageResources, TheWindowsFirstRequestGetsTheFirstScreenOfItsLanguage) {
  if (cfg::placeholder_page()) GTEST_SKIP() << "built without the page";
  // With en-US and 20 the expected body is the embedded evening page, not /index.html.
  const cfg::FirstScreen first{"en-US", 20};
  const std::string painted = *cfg::asset_bytes("/first-screen/en-US-evening.html");
  for (const char* path : {"/", "/?token=x#top", "/dashboard"}) {
    EXPECT_EQ(cfg::page_response("GET", at(path), &first).body, painted) << path;
    // HEAD goes through the same choice of page and keeps the policy header, but drops the body.
    const auto head = cfg::page_response("HEAD", at(path), &first);
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(header(head, "Content-Security-Policy"), cfg::page_content_security_policy()) << path;
  }
  // Passing a first screen does not force its use: /store still gets the ordinary document.
  EXPECT_EQ(cfg::page_response("GET", at("/store"), &first).body, *cfg::asset_bytes("/index.html"));
}

TEST(PageResources, FilesByTheirPathWithQueryCutAndEscapesDecoded) {
  const std::string path = some_asset();
  if (path.empty()) GTEST_SKIP() << "built without the page: the placeholder document is the only file";
  const std::string bytes = *cfg::asset_bytes(path);
  std::string escaped = path;
  // Only the last dot is escaped, so a path ending in ".js" is asked for as "%2Ejs" and must still
  // find the same file.
  escaped.replace(escaped.rfind('.'), 1, "%2E");  // an engine may escape any character of a path
  for (const std::string& url : {at(path), at(path + "?v=2"), at(path + "#x"), at(escaped)}) {
    const auto r = cfg::page_response("GET", url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, bytes) << url;
    EXPECT_EQ(header(r, "Content-Type"), cfg::content_type_for(path)) << url;
    // The policy goes with the document only; other files are sent without it.
    EXPECT_EQ(header(r, "Content-Security-Policy"), "") << url;
  }
}

TEST(PageResources, MethodsAndOtherOrigins) {
  const auto get = cfg::page_response("GET", at("/"));
  const auto head = cfg::page_response("HEAD", at("/"));
  EXPECT_EQ(head.status, 200);
  // HEAD must report exactly the headers GET would, although its own body is empty.
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, "");

  // Methods are compared with their letter case, so "get" is refused like POST. The path is one
  // that exists, which shows that the method alone causes the 405.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    const auto r = cfg::page_response(method, at("/index.html"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.reason, "Method Not Allowed") << method;
    EXPECT_EQ(header(r, "Allow"), "GET, HEAD") << method;
    EXPECT_EQ(r.body, "") << method;
  }

  // The fallback to the document holds only within the page's origin. Any of these other addresses
  // gets a bare 404 with no headers, even where the path is /index.html.
  for (const std::string& url : {std::string(cfg::kPageOrigin) + ".example/index.html",
                                 std::string("https://example.com/index.html"), std::string("about:blank")}) {
    const auto r = cfg::page_response("GET", url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.reason, "Not Found") << url;
    EXPECT_TRUE(r.headers.empty()) << url;
    EXPECT_EQ(r.body, "") << url;
  }
}

// WebView2 takes the headers of a response as one string, so the list is joined into lines here.
TEST(PageResources, HeaderLinesForWebView2) {
  EXPECT_EQ(cfg::header_lines({}), "");
  EXPECT_EQ(cfg::header_lines({{"Content-Type", "text/html; charset=utf-8"}}),
            "Content-Type: text/html; charset=utf-8");
  // CRLF stands between headers and not after the last one. A value that itself contains ": " is
  // passed on unchanged.
  EXPECT_EQ(cfg::header_lines({{"A", "1"}, {"B", "x: y"}}), "A: 1\r\nB: x: y");
}

}  // namespace
