#include <gtest/gtest.h>

#include "lib/close_rule.hpp"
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

}  // namespace
}  // namespace zrv
