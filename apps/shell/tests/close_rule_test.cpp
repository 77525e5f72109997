#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/close_rule.hpp"
#include "lib/web_view_failure.hpp"
#include "support/temp_dir.hpp"

namespace zrv {
namespace {

TEST(CloseRule, OnlyALiteralFalseInTheFileLetsTheWindowClose) {
  struct Case {
    const char* content;  // nullptr: no settings.json
    bool close;
  };
  const Case cases[] = {
      {"{\"minimizeToTray\": false}", true},
      // Valid JSON but no valid settings record (no "version"): only the file counts.
      {"  {\"theme\":\"dark\",\"minimizeToTray\":false}\n", true},
      {"{\"minimizeToTray\": true}", false},
      {"{\"minimizeToTray\": null}", false},
      {"{\"minimizeToTray\": 0}", false},
      {"{\"minimizeToTray\": \"false\"}", false},
      {"{\"minimizeToTray\": {}}", false},
      {"{\"version\": 1}", false},
      {"\xEF\xBB\xBF{\"minimizeToTray\": false}", false},
      {"[{\"minimizeToTray\": false}]", false},
      {"{\"minimizeToTray\": false} x", false},
      {"{\"minimizeToTray\": false,}", false},
      {"{\"advanced\": {\"minimizeToTray\": false}}", false},
      {"{\"minimizeToTray\": false, \"language\": \"\xC0\xAF\"}", false},  // not UTF-8
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.content) test::write_file(dir.path() / "settings.json", c.content);
    EXPECT_EQ(close_allowed(dir.path()), c.close) << (c.content ? c.content : "<missing>");
  }
}

TEST(CloseRule, UnresolvableFolderOrUnreadableFileHides) {
  EXPECT_FALSE(close_allowed(std::nullopt));
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "settings.json");  // a folder
  EXPECT_FALSE(close_allowed(dir.path()));
}

// The tray rule answers the user's own close only: a session that ends is never held up by it, whatever
// settings.json says, and a close that cannot be refused never reads it.
TEST(CloseRule, SessionEndIsNeverRefused) {
  test::TempDir hides;
  test::write_file(hides.path() / "settings.json", "{\"minimizeToTray\": true}");
  test::TempDir closes;
  test::write_file(closes.path() / "settings.json", "{\"minimizeToTray\": false}");
  struct Case {
    CloseCause cause;
    bool can_veto;
    const test::TempDir* data;
    bool close;
  };
  const Case cases[] = {
      {CloseCause::User, true, &hides, false},       {CloseCause::User, true, &closes, true},
      {CloseCause::User, false, &hides, true},       {CloseCause::SessionEnd, true, &hides, true},
      {CloseCause::SessionEnd, false, &hides, true}, {CloseCause::SessionEnd, true, &closes, true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    const bool close = close_request_allowed(c.cause, c.can_veto, [&] {
      ++reads;
      return close_allowed(c.data->path());
    });
    EXPECT_EQ(close, c.close) << static_cast<int>(c.cause) << " " << c.can_veto;
    EXPECT_EQ(reads, c.cause == CloseCause::User && c.can_veto ? 1 : 0);
  }
}

// A web view that fails: the user is told which failure it is, and a page process that ends is answered
// by one reload before the user is told.
TEST(WebViewFailure, TheMessageNamesTheFailureAndAPageProcessGetsOneReload) {
  const std::string missing = web_engine_failure_message("Kelvra", false, "not installed (0x80070002)");
  EXPECT_NE(missing.find("没有安装"), std::string::npos) << missing;
  EXPECT_NE(missing.find(kWebViewRuntimePage), std::string::npos) << missing;
  const std::string failed =
      web_engine_failure_message("Kelvra", true, "the WebView2 controller could not be created (0x80004004)");
  EXPECT_EQ(failed.find("没有安装"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("not installed"), std::string::npos) << failed;
  EXPECT_NE(failed.find("the WebView2 controller could not be created (0x80004004)"), std::string::npos) << failed;

  using K = WebProcessKind;
  using A = WebProcessAction;
  struct Case {
    const char* what;
    std::vector<K> failures;
    std::vector<A> actions;
  };
  const Case cases[] = {
      {"a page process, twice", {K::Page, K::Page, K::Page}, {A::Reload, A::Report, A::Ignore}},
      {"helpers restart themselves", {K::Other, K::Page, K::Other}, {A::Ignore, A::Reload, A::Ignore}},
      {"the engine's main process", {K::Browser, K::Page}, {A::Report, A::Ignore}},
      {"after a reload", {K::Page, K::Browser}, {A::Reload, A::Report}},
  };
  for (const auto& c : cases) {
    WebProcessRecovery recovery;
    std::vector<A> got;
    for (const K k : c.failures) got.push_back(recovery.on_failure(k));
    EXPECT_EQ(got, c.actions) << c.what;
  }
}

}  // namespace
}  // namespace zrv
