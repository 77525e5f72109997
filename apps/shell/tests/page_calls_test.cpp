/*
 * Sends commands to a PageCallRouter as a page would, by name and JSON arguments, and checks both
 * the reply and what reached the shell behind it. Every test starts from a new app state in its
 * own temporary folder, with a RecordingShell put in as the shell. The router acts through that
 * state, and the test reads the same shell object afterwards through shell_. The call() helper
 * turns the router's reply callback into a plain return value, so each test reads as a sequence of
 * questions and answers.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"
#include "lib/page_calls.hpp"
#include "core/shell_handle.hpp"
#include "support/app_state_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zrv {
namespace {

class RecordingShell : public HeadlessShell {
 public:
  void window_action(std::string_view a) override { actions.emplace_back(a); }
  bool open_external(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  // The recorded box is answered with false, which the page must then receive as the JSON text
  // "false".
  bool message_dialog(const MessageDialog& box) override {
    boxes.push_back(box);
    return false;
  }
  std::vector<std::string> actions, opened;
  std::vector<MessageDialog> boxes;
};

// The json member holds serialized JSON, not plain text: an error message arrives with its quotes
// around it.
struct Answer {
  bool ok;
  std::string json;
};

// A promise can only be moved, so the callback shares it through a pointer and stays copyable.
// f.get() blocks until the router replies: a command that never answers hangs the test, and a
// second reply would make set_value throw.
Answer call(PageCallRouter& r, const std::string& name, nlohmann::json args) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  r.handle({name, std::move(args), [p](bool ok, std::string j) { p->set_value({ok, std::move(j)}); }});
  return f.get();
}

class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_app_state(dir_.path());
    shell_ = std::make_shared<RecordingShell>();
    state_->shell = shell_;
    router_ = std::make_unique<PageCallRouter>(state_);
  }
  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingShell> shell_;
  std::unique_ptr<PageCallRouter> router_;
};

TEST_F(PageCalls, NamesRouteToTheDispatcherOrThroughTheGrant) {
  EXPECT_TRUE(call(*router_, "zrv_ping", nlohmann::json::object()).ok);
  EXPECT_EQ(call(*router_, "zrv_nope", {}).json, "\"Command zrv_nope not found\"");
  // Command names are matched with their letter case.
  EXPECT_EQ(call(*router_, "ZRV_PING", {}).json, "\"Command ZRV_PING not found\"");
  // These names get a different refusal from an unknown command: "not allowed by ACL" instead of
  // "not found".
  for (const char* refused : {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_fullscreen",
                              "plugin:updater|check", "plugin:autostart|enable", "plugin:shell|execute"}) {
    auto a = call(*router_, refused, nlohmann::json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, nlohmann::json(std::string("Command ") + refused + " not allowed by ACL").dump());
  }
  EXPECT_TRUE(shell_->actions.empty());
}

TEST_F(PageCalls, GrantedShellCommands) {
  EXPECT_EQ(call(*router_, "plugin:window|minimize", {{"label", "main"}}).json, "null");
  EXPECT_EQ(call(*router_, "plugin:window|toggle_maximize", {}).json, "null");
  EXPECT_EQ(call(*router_, "plugin:window|close", {}).json, "null");
  EXPECT_EQ(shell_->actions, (std::vector<std::string>{"minimize", "toggle_maximize", "close"}));

  // Each subscription needs an id of its own, or the page could not end one and keep the other.
  auto first = call(*router_, "plugin:event|listen", {{"event", "zarvio://toast"}});
  auto second = call(*router_, "plugin:event|listen", {{"event", "zarvio://install/done"}});
  EXPECT_TRUE(first.ok);
  EXPECT_NE(first.json, second.json);
  EXPECT_EQ(call(*router_, "plugin:event|unlisten", {{"eventId", 1}}).json, "null");

  EXPECT_EQ(call(*router_, "plugin:dialog|open", {{"options", {{"directory", true}}}}).json, "null");
  EXPECT_EQ(call(*router_, "plugin:dialog|message",
                 {{"message", "Install MT5?"},
                  {"title", "MT5"},
                  {"okButtonLabel", "Install"},
                  {"cancelButtonLabel", "Cancel"}})
                .json,
            "false");
  // An assertion that stops the test, because the lines below index the first box.
  ASSERT_EQ(shell_->boxes.size(), 1u);
  EXPECT_EQ(shell_->boxes[0].message, "Install MT5?");
  // The call sent no kind, so this is the default.
  EXPECT_EQ(shell_->boxes[0].kind, "info");
  EXPECT_EQ(shell_->boxes[0].ok_label + "|" + shell_->boxes[0].cancel_label, "Install|Cancel");
  EXPECT_EQ(call(*router_, "plugin:notification|notify", {{"options", {{"title", "t"}, {"body", "b"}}}}).json, "null");
  EXPECT_EQ(shell_->notifications, 1);
}

TEST_F(PageCalls, ShellOpenTakesOnlyWebMailAndPhoneAddresses) {
  for (const char* ok : {"https://www.kelvra.example/a?b=1", "http://x.example", "mailto:a@b.example", "tel:+123"}) {
    EXPECT_EQ(call(*router_, "plugin:shell|open", {{"path", ok}}).json, "null") << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm",
                          "C:\\Windows\\system32\\cmd.exe", "--help", "", "smb://host/share"}) {
    EXPECT_FALSE(call(*router_, "plugin:shell|open", {{"path", bad}}).ok) << bad;
  }
  // Four accepted addresses were opened; none of the refused ones reached the shell.
  EXPECT_EQ(shell_->opened.size(), 4u);
}

TEST_F(PageCalls, PageLogRecordsGoThroughTheFilter) {
  // The sink keeps a reference to this stream, so the stream is declared first and logging is
  // reset before the test ends.
  std::ostringstream out;
  reset_logging();
  init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  call(*router_, "plugin:log|log", {{"level", 3}, {"message", "page says hi"}});
  // Level 2 is below what the default filter lets through, while 3 comes out as INFO and 5 as
  // ERROR.
  call(*router_, "plugin:log|log", {{"level", 2}, {"message", "page debug"}});
  call(*router_, "plugin:log|log", {{"level", 5}, {"message", "page error"}});
  reset_logging();
  EXPECT_NE(out.str().find(" INFO webview: page says hi"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("page debug"), std::string::npos);
  EXPECT_NE(out.str().find("ERROR webview: page error"), std::string::npos);
}

// The shell's own commands refuse arguments nested past the dispatcher's depth before a dialog records
// or the log prints them (either would recurse once per level); the limit itself still passes.
TEST_F(PageCalls, ShellCommandsRefuseArgumentsNestedPastTheDispatchersDepth) {
  // Wraps the number 1 in arrays from the inside out: nested(2) gives [[1]].
  const auto nested = [](std::size_t levels) {
    nlohmann::json v = 1;
    for (std::size_t i = 0; i < levels; ++i) {
      nlohmann::json outer = nlohmann::json::array();
      // Moved, since copying a JSON value recurses once per level and would overflow the stack at
      // the depths used here.
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  for (const char* name : {"plugin:log|log", "plugin:dialog|open", "plugin:dialog|message",
                           "plugin:notification|notify", "plugin:window|minimize"}) {
    nlohmann::json args = {{"message", "m"}};
    args["options"] = nested(100000);
    const auto r = call(*router_, name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.json,
              "\"invalid args `options` for command `" + std::string(name) + "`: nested deeper than 256 levels\"");

    // Here the arguments themselves are the deep value, one level over the limit. With no key to
    // blame, the message names `args`.
    nlohmann::json whole = nested(kMaxArgumentDepth + 1);
    EXPECT_EQ(call(*router_, name, std::move(whole)).json,
              "\"invalid args `args` for command `" + std::string(name) + "`: nested deeper than 256 levels\"");
  }
  EXPECT_TRUE(shell_->boxes.empty());
  EXPECT_TRUE(shell_->actions.empty());

  nlohmann::json at_limit = {{"message", "m"}};
  // Depth is counted from each argument's own value: the object around this one does not push it
  // over the limit.
  at_limit["level"] = nested(kMaxArgumentDepth);
  EXPECT_EQ(call(*router_, "plugin:log|log", std::move(at_limit)).json, "null");
}

}  // namespace
}  // namespace zrv
