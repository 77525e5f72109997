#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/close_rule.hpp"
#include "lib/web_view_failure.hpp"
#include "lib/web_view_rest.hpp"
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

// The web view of a window hidden to the tray: made invisible at once, asked to suspend once it has been
// hidden for the whole period (again after a refusal), resumed and visible when the window is shown.
// The same decision on every build; on Windows the window hands the steps to WebView2.
TEST(WebViewRest, HiddenItRestsAndAfterAWhileSuspendsShownItResumes) {
  using S = WebViewStep;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const WebViewRest::Clock::time_point t0{};
  WebViewRest rest(minutes(5));

  EXPECT_TRUE(rest.shown().empty()) << "shown while shown";
  EXPECT_FALSE(rest.wait(t0).has_value()) << "nothing to wait for while shown";
  EXPECT_EQ(rest.hidden(t0), std::vector<S>{S::Hide});
  EXPECT_TRUE(rest.hidden(t0 + seconds(10)).empty()) << "hidden twice: the first time counts";
  EXPECT_EQ(rest.wait(t0 + minutes(1)), std::optional<WebViewRest::Clock::duration>(minutes(4)));
  EXPECT_FALSE(rest.due(t0 + minutes(4)).has_value()) << "too early";
  EXPECT_EQ(rest.due(t0 + minutes(5)), std::optional<S>(S::Suspend));
  EXPECT_FALSE(rest.due(t0 + minutes(6)).has_value()) << "asked once";
  EXPECT_FALSE(rest.wait(t0 + minutes(6)).has_value());

  // Refused: asked again a whole period after the refusal.
  rest.suspend_answered(false, t0 + minutes(6));
  EXPECT_FALSE(rest.suspended());
  EXPECT_FALSE(rest.due(t0 + minutes(10)).has_value());
  EXPECT_EQ(rest.due(t0 + minutes(11)), std::optional<S>(S::Suspend));
  rest.suspend_answered(true, t0 + minutes(11));
  EXPECT_TRUE(rest.suspended());
  EXPECT_EQ(rest.shown(), (std::vector<S>{S::Resume, S::Show}));
  EXPECT_FALSE(rest.suspended());
  EXPECT_FALSE(rest.due(t0 + minutes(30)).has_value()) << "a timer left over after the window was shown";

  // Shown while the request is out: resumed all the same; the late answer changes nothing.
  EXPECT_EQ(rest.hidden(t0 + minutes(40)), std::vector<S>{S::Hide});
  EXPECT_EQ(rest.due(t0 + minutes(45)), std::optional<S>(S::Suspend));
  EXPECT_EQ(rest.shown(), (std::vector<S>{S::Resume, S::Show}));
  rest.suspend_answered(true, t0 + minutes(46));
  EXPECT_FALSE(rest.suspended());

  // Shown before the period is over: only visible again, and the next hide starts a new period.
  EXPECT_EQ(rest.hidden(t0 + minutes(50)), std::vector<S>{S::Hide});
  EXPECT_EQ(rest.shown(), std::vector<S>{S::Show});
  EXPECT_EQ(rest.hidden(t0 + minutes(54)), std::vector<S>{S::Hide});
  EXPECT_FALSE(rest.due(t0 + minutes(58)).has_value());
  EXPECT_EQ(rest.due(t0 + minutes(59)), std::optional<S>(S::Suspend));
}

}  // namespace
}  // namespace zrv
