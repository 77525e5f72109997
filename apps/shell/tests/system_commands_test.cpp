/*
 * Calls the shell's system commands by name through a dispatcher, as the page does, and checks
 * both the JSON reply and the effect left on fakes for the window, the opener and autostart. The
 * fixture builds an application state over a temporary data folder and catches the log in a
 * string; a second fixture adds the folders, settings and library file that decide which paths may
 * be opened. A few plain tests call the path check, the log line parser and the Linux autostart
 * entry directly. The fakes keep what they recorded for the whole test, so checks that nothing was
 * opened must come before a successful open.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "commands/system/system_commands.hpp"
#include "core/log_viewer.hpp"
#include "core/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "core/log.hpp"
#include "core/shell_handle.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"
#include "support/app_state_fixture.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace zrv {
namespace {

// A command's own error is an object with "code" and "message"; an argument error is a bare JSON
// string and "null" is no object either, so both give an empty text here.
std::string error_code_of(const test::CallResult& r) {
  auto j = nlohmann::json::parse(r.json);
  return j.is_object() ? j.value("code", "") : "";
}
std::string error_message_of(const test::CallResult& r) {
  auto j = nlohmann::json::parse(r.json);
  return j.is_object() ? j.value("message", "") : "";
}

// Keeps every notification with its title and body, and lets a test choose what the system reports
// back.
class RecordingShell : public HeadlessShell {
 public:
  bool notify(const std::string& title, const std::string& body) override {
    shown.emplace_back(title, body);
    return ok;
  }
  // The result of notify(): with false the notification is still recorded, but the caller is told
  // that it failed.
  bool ok = true;
  std::vector<std::pair<std::string, std::string>> shown;
};

class SystemCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is global to the process, so what an earlier test set up is dropped before this
    // test's sink goes in.
    reset_logging();
    init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    state_ = test::make_app_state(dir_.path() / "data");
    // The fakes replace the platform and the shell before the first call, so no command reaches
    // the real desktop.
    state_->platform = fake_.platform();
    state_->shell = shell_;
  }
  // The sink refers to log_ without owning it, so logging has to let go of it before the fixture's
  // members are destroyed.
  void TearDown() override { reset_logging(); }
  test::CallResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Each call gets a new dispatcher over the same state: what one call leaves for the next lies
    // in state_, the fakes or the temporary folder.
    Dispatcher d(state_);
    return test::call_and_wait(d, name, std::move(args));
  }

  std::ostringstream log_;
  test::TempDir dir_;
  test::FakePlatform fake_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state_;
};

// ---------------------------------------------------------------------------------------------------
// Window, quit, ping.

TEST_F(SystemCommands, WindowAndQuitGoThroughTheShell) {
  // A command with nothing to return replies with the JSON text "null".
  EXPECT_EQ(call("zrv_show_window").json, "null");
  EXPECT_EQ(call("zrv_hide_window").json, "null");
  EXPECT_EQ(shell_->shows, 1);
  EXPECT_EQ(shell_->hides, 1);
  EXPECT_EQ(call("zrv_quit_app").json, "null");
  EXPECT_EQ(shell_->quit_code, 0);
}

TEST_F(SystemCommands, PingKeysInOrder) {
  auto r = call("zrv_ping");
  ASSERT_TRUE(r.ok);
  // ordered_json keeps the keys as they were written. The plain json type sorts them, and would
  // give "arch" first whatever the reply looked like.
  auto j = nlohmann::ordered_json::parse(r.json);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "ts", "os", "arch"}));
  EXPECT_EQ(j["name"], "Kelvra工具箱");
  EXPECT_EQ(j["version"], "1.0.6");
  EXPECT_TRUE(j["ts"].get<std::string>().ends_with("+00:00"));
}

// ---------------------------------------------------------------------------------------------------
// Notifications.

TEST_F(SystemCommands, TestNotificationTexts) {
  // The defaults fill in what is missing or null, not what is empty: the first call gets both
  // default texts, the second keeps its empty title and gets the default body for null, and the
  // third keeps both of its own.
  EXPECT_EQ(call("zrv_send_test_notification").json, "null");
  EXPECT_EQ(call("zrv_send_test_notification", {{"title", ""}, {"body", nullptr}}).json, "null");
  EXPECT_EQ(call("zrv_send_test_notification", {{"title", "T"}, {"body", "B"}}).json, "null");
  const std::string body = "通知功能正常 — 后续重要事件会从这里推送";
  ASSERT_EQ(shell_->shown.size(), 3u);
  EXPECT_EQ(shell_->shown[0], std::make_pair(std::string("Kelvra工具箱"), body));
  EXPECT_EQ(shell_->shown[1], std::make_pair(std::string(""), body));
  EXPECT_EQ(shell_->shown[2], std::make_pair(std::string("T"), std::string("B")));
  EXPECT_FALSE(call("zrv_send_test_notification", {{"title", 5}}).ok);  // the dispatcher's argument error
}

TEST_F(SystemCommands, AFailedNotificationIsOnlyLogged) {
  // The caller cannot see this failure: the reply is the same "null" as after a success, and only
  // the warning in the log tells them apart.
  shell_->ok = false;
  auto r = call("zrv_send_test_notification");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_NE(log_.str().find(" WARN zarvio_shell_lib::notify: [ZRV] notification failed: "), std::string::npos)
      << log_.str();
}

// ---------------------------------------------------------------------------------------------------
// Autostart.

TEST_F(SystemCommands, AutostartQueryAndToggle) {
  // The toggle replies with the state it ends in, so turning autostart off succeeds with "false";
  // that value is no sign of failure.
  EXPECT_EQ(call("zrv_get_autostart").json, "false");
  EXPECT_EQ(call("zrv_set_autostart", {{"enable", true}}).json, "true");
  EXPECT_TRUE(fake_.autostart->enabled);
  EXPECT_EQ(call("zrv_get_autostart").json, "true");
  EXPECT_EQ(call("zrv_set_autostart", {{"enable", false}}).json, "false");
  EXPECT_FALSE(fake_.autostart->enabled);

  // A failing query: false for the query, the requested value after a toggle.
  fake_.autostart->query_error = "no access";
  // With the query failing, the stored state cannot be read back, so the toggle to true answers
  // with the value it was asked for, while the plain query falls back to false.
  EXPECT_EQ(call("zrv_get_autostart").json, "false");
  EXPECT_EQ(call("zrv_set_autostart", {{"enable", true}}).json, "true");
  fake_.autostart->query_error.reset();

  // A failure of the change itself is reported, unlike a failure of the query, and the cause
  // "denied" is carried into the message.
  fake_.autostart->enable_error = "denied";
  auto r = call("zrv_set_autostart", {{"enable", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(error_code_of(r), "SYSTEM.INTERNAL");
  EXPECT_NE(error_message_of(r).find("autostart toggle failed: denied"), std::string::npos) << r.json;
  // The text "yes" is not taken for a boolean.
  EXPECT_FALSE(call("zrv_set_autostart", {{"enable", "yes"}}).ok);
}

// The environment is shared with the autostart object and changed during the test. The object
// follows the change, so the folder is worked out at each call and not once when it is made.
TEST(XdgAutostart, EntryIsWrittenAndRemovedInTheConfigFolder) {
  test::TempDir dir;
  auto env = std::make_shared<test::FakeEnvironment>();
  env->set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // The program's path has a space in it, which is why the Exec line must put it in quotes:
  // without them the entry would name the program "/opt/zar" with an argument.
  auto a = platform::make_xdg_autostart(env, "com.norvalix.zarvio", "Kelvra工具箱", "/opt/zar vio/zarvio_shell");
  const fs::path entry = dir.path() / "config" / "autostart" / "com.norvalix.zarvio.desktop";
  EXPECT_FALSE(a->is_enabled());
  a->enable();
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string text = test::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Kelvra工具箱\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/zar vio/zarvio_shell\"\n"), std::string::npos) << text;
  EXPECT_TRUE(a->is_enabled());
  a->enable();  // again: still one entry
  EXPECT_TRUE(a->is_enabled());
  a->disable();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(a->is_enabled());
  a->disable();  // nothing to remove is no failure

  // "%" would start a field code: it is doubled.
  platform::make_xdg_autostart(env, "com.norvalix.zarvio", "Kelvra工具箱", "/home/u/100%f/zarvio_shell")->enable();
  EXPECT_NE(test::read_file(entry).find("Exec=\"/home/u/100%%f/zarvio_shell\"\n"), std::string::npos);

  // Without XDG_CONFIG_HOME the entry goes under $HOME/.config.
  env->unset("XDG_CONFIG_HOME");
  env->set("HOME", (dir.path() / "home").string());
  a->enable();
  EXPECT_TRUE(fs::exists(dir.path() / "home" / ".config" / "autostart" / "com.norvalix.zarvio.desktop"));

  // A config folder that cannot be created fails with a text.
  test::write_file(dir.path() / "blocked", "");
  // "blocked" is a regular file, so no "autostart" folder can be made below it.
  env->set("XDG_CONFIG_HOME", (dir.path() / "blocked").string());
  EXPECT_THROW(a->enable(), platform::AutostartError);
}

// ---------------------------------------------------------------------------------------------------
// Opening paths.

class OpenPath : public SystemCommands {
 protected:
  // Lays out one place for each rule that allows a path, and beside them places that only look
  // allowed: "data2" begins like the data folder, and "MQL55" and "MQL" nearly match the MQL5
  // name.
  void SetUp() override {
    SystemCommands::SetUp();
    const fs::path t = dir_.path();
    fake_.env->set("APPDATA", (t / "roaming").string());
    fake_.env->set("LOCALAPPDATA", (t / "local").string());
    for (auto p : {"roaming/MetaQuotes/Terminal/ABC/MQL5", "local/MetaQuotes/Tester", "override/MQL4x", "custom",
                   "customdir/sub", "deploy/Indicators", "outside/mql5/Indicators", "outside/MQL55", "outside/MQL",
                   "data2", "data/logs", "sneaky"})
      fs::create_directories(t / p);
    test::write_file(t / "roaming/MetaQuotes/Terminal/ABC/notes.txt", "x");
    test::write_file(t / "custom/terminal64.exe", "");
    test::write_file(t / "customdir/terminal.exe", "");
    test::write_file(t / "outside/run.sh", "#!/bin/sh\n");
    // The two custom paths differ in kind: one names the executable itself, the other the folder
    // that holds it. Both must lead to a folder that may be opened.
    save_settings(*state_, [&](Settings& s) {
      s.terminal_data_dir_overrides.push_back({"C:/x", (t / "override").string()});
      s.custom_terminal_paths = {(t / "custom/terminal64.exe").string(), (t / "customdir").string()};
    });
    // The library is written as a complete item because its reader refuses an item with missing
    // parts, such as the id, and the deploy folder would then not count. The path tests depend on
    // "deployPath" alone.
    test::write_file(t / "data/library.json", nlohmann::json({{"version", 1},
                                                              {"items",
                                                               {{{"id", "a"},
                                                                 {"indicatorId", "i"},
                                                                 {"version", "1"},
                                                                 {"versionCode", 1},
                                                                 {"terminalId", "t"},
                                                                 {"deployPath", (t / "deploy").string()},
                                                                 {"deployedFiles", nlohmann::json::array()},
                                                                 {"installedAt", "x"},
                                                                 {"sizeBytes", 0},
                                                                 {"sha256Zip", ""}}}}})
                                                  .dump());
  }
  // Resolves links and ".." as the command is expected to. The path must exist, since
  // fs::canonical throws otherwise.
  std::string canon(const std::string& rel) { return fs::canonical(dir_.path() / rel).string(); }
  // Each path, given as the page would, is refused with its text as received, and nothing is opened.
  void expect_refused(std::initializer_list<const char*> rels) {
    for (const char* rel : rels) {
      const std::string given = (dir_.path() / rel).string();
      auto r = call("zrv_open_path", {{"path", given}});
      EXPECT_FALSE(r.ok) << rel;
      EXPECT_EQ(error_code_of(r), "DEPLOY.INVALID_PATH") << rel << " " << r.json;
      EXPECT_EQ(error_message_of(r), "DEPLOY.INVALID_PATH: refused to open path outside allowed directories: " + given);
    }
    // The opener's whole record must be empty, not just unchanged, so this helper fails in a test
    // that has already opened or shown something.
    EXPECT_TRUE(fake_.opener->opened().empty());
    EXPECT_TRUE(fake_.opener->revealed().empty());
  }
};

TEST_F(OpenPath, AllowedPlacesOpenTheCheckedFolder) {
  struct Case {
    std::string given;  // relative to the temporary folder
    std::string opened;
  } cases[] = {
      {"data", "data"},  // the data folder
      {"data/logs", "data/logs"},
      {"roaming/MetaQuotes/Terminal/ABC", "roaming/MetaQuotes/Terminal/ABC"},  // %APPDATA%\MetaQuotes
      {"roaming/MetaQuotes/Terminal/ABC/../ABC/", "roaming/MetaQuotes/Terminal/ABC"},
      {"local/MetaQuotes/Tester", "local/MetaQuotes/Tester"},  // %LOCALAPPDATA%\MetaQuotes
      {"override/MQL4x", "override/MQL4x"},                    // a data-folder override
      {"custom", "custom"},                                    // a custom terminal executable: its folder
      {"customdir/sub", "customdir/sub"},                      // a custom terminal folder and below
      {"deploy/Indicators", "deploy/Indicators"},              // a library deploy folder
      {"outside/mql5/Indicators", "outside/mql5/Indicators"},  // an MQL5 component, any case
  };
  // The opener must receive the checked form and not the text given: "ABC/../ABC/" arrives as the
  // path of "ABC", with no dots and no slash at the end.
  for (const auto& c : cases) {
    const std::string given = (dir_.path() / c.given).string();
    auto r = call("zrv_open_path", {{"path", given}});
    EXPECT_TRUE(r.ok) << c.given << " " << r.json;
    EXPECT_EQ(r.json, "null");
    auto opened = fake_.opener->opened();
    ASSERT_FALSE(opened.empty()) << c.given;
    EXPECT_EQ(opened.back(), canon(c.opened)) << c.given;
  }
  // One open for each case: the check of the last entry alone would miss a call that opened two
  // folders.
  EXPECT_EQ(fake_.opener->opened().size(), std::size(cases));
  EXPECT_TRUE(fake_.opener->revealed().empty());
}

#ifdef _WIN32
// Windows reaches a folder by any letter case: the check compares the folders as the file system names
// them, so an allowed folder typed in another case opens (MinGW's canonical form kept the case typed).
TEST_F(OpenPath, AnAllowedFolderInAnotherLetterCaseOpens) {
  // The whole path is put in capitals, the temporary folder's part included, so the result matches
  // canon() only if the names come from the file system.
  const std::string given = text::ascii_upper((dir_.path() / "data" / "logs").string());
  auto r = call("zrv_open_path", {{"path", given}});
  EXPECT_TRUE(r.ok) << r.json;
  const auto opened = fake_.opener->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back(), canon("data/logs"));
}
#endif

TEST_F(OpenPath, PathsOutsideAreRefusedWithTheTextAsReceived) {
  // "roaming" and "local" are the parents of allowed folders: permission for MetaQuotes reaches
  // down from it and not up. The script lies outside too, so it is not even shown in its folder.
  expect_refused({"outside", "outside/MQL55", "outside/MQL", "data2", "roaming", "local", "outside/run.sh"});
}

// A link inside an allowed place that leads outside, and an MQL5 name that is a link to outside, are
// judged by where they lead.
TEST_F(OpenPath, LinksLeadingOutsideAreRefused) {
  const fs::path t = dir_.path();
  // Making links can need a right that the user lacks, and the test is then skipped. Once the
  // first link has worked, a failure of the second is a real one.
  if (!test::try_make_symlink(t / "outside", t / "roaming/MetaQuotes/escape", true)) GTEST_SKIP() << test::kNoSymlinks;
  ASSERT_TRUE(test::try_make_symlink(t / "outside", t / "sneaky/MQL5", true));
  // By its text alone each path would pass, the first as a folder under MetaQuotes and the second
  // for its MQL5 name. Both resolve to "outside".
  expect_refused({"roaming/MetaQuotes/escape", "sneaky/MQL5"});
}

// A custom terminal path widens the roots only when it names a terminal: "/" is refused as an argument,
// and a folder or file that holds no terminal is saved but adds nothing (nor one that an older
// settings.json still holds).
TEST_F(OpenPath, CustomPathsThatAreNoTerminalAddNoRoots) {
  const fs::path t = dir_.path();
  auto added = call("zrv_add_custom_terminal", {{"path", "/"}});
  EXPECT_FALSE(added.ok);
  EXPECT_NE(added.json.find("invalid args `path` for command `zrv_add_custom_terminal`"), std::string::npos)
      << added.json;
  expect_refused({"outside", "outside/run.sh"});

  test::write_file(t / "outside/notes.txt", "x");
  // Both are accepted and saved, although neither is a terminal. The first is the temporary folder
  // itself: if it counted as a root, everything the next check expects to be refused would open.
  for (const fs::path& p : {t, t / "outside/notes.txt"}) {
    added = call("zrv_add_custom_terminal", {{"path", p.string()}});
    EXPECT_TRUE(added.ok) << added.json;
  }
  // Written straight into the settings, past the command that refuses "/" as an argument, so the
  // roots must be judged again when a path is opened.
  save_settings(*state_, [&](Settings& s) { s.custom_terminal_paths.push_back("/"); });
  expect_refused({"outside", "outside/run.sh", "data2"});
}

// The health report's "open install folder": a discovered terminal's install folder opens, wherever it
// was found (here in Program Files, outside every other root).
TEST_F(OpenPath, ADiscoveredTerminalsInstallFolderOpens) {
  const fs::path t = dir_.path();
  // No setting and no library item names this terminal; only the search of Program Files can find
  // it and make its folder allowed.
  fake_.env->set("ProgramFiles", (t / "pf").string());
  test::write_file(t / "pf/MetaTrader 5/terminal64.exe", "MZ");
  fs::create_directories(t / "pf/MetaTrader 5/config");
  for (const char* rel : {"pf/MetaTrader 5", "pf/MetaTrader 5/config"}) {
    auto r = call("zrv_open_path", {{"path", (t / rel).string()}});
    EXPECT_EQ(r.json, "null") << rel;
    ASSERT_FALSE(fake_.opener->opened().empty());
    EXPECT_EQ(fake_.opener->opened().back(), canon(rel));
  }
  // The folder above it is not the terminal's.
  const std::string above = (t / "pf").string();
  // Finding a terminal allows its own folder and what lies below it, not the folder that other
  // programs share.
  EXPECT_EQ(error_code_of(call("zrv_open_path", {{"path", above}})), "DEPLOY.INVALID_PATH");
}

// Whatever the file, the page never runs it: a program, a script or a shortcut is shown selected in its
// folder, whatever the letter case of its extension.
TEST_F(OpenPath, ProgramsAndScriptsAreOnlyShownInTheirFolder) {
  // The folder is an allowed one, so the result depends on the kind of file and not on its place.
  const fs::path t = dir_.path() / "roaming/MetaQuotes/Terminal/ABC";
  std::vector<std::string> expected;
  for (const char* name : {"setup.exe", "RUN.BAT", "x.cmd", "y.ps1", "z.vbs", "w.js", "p.msi", "s.lnk", "v.Scr",
                           "q.com", "o.pif", "terminal64.exe"}) {
    test::write_file(t / name, "MZ");
    EXPECT_EQ(call("zrv_open_path", {{"path", (t / name).string()}}).json, "null") << name;
    expected.push_back(fs::canonical(t / name).string());
  }
  // The lists are compared whole, so each file is shown once and in the order of the calls.
  EXPECT_EQ(fake_.opener->revealed(), expected);
  EXPECT_TRUE(fake_.opener->opened().empty());
}

// The system would take a path only up to a NUL: "<data folder>\0/../../etc" would open the data folder.
// Every path argument with one is the argument error, before anything is looked up.
TEST_F(OpenPath, PathArgumentsWithANulAreRefused) {
  const std::string data = (dir_.path() / "data").string();
  // The NUL is added as a string of length one, because a "\0" inside a plain literal would end
  // the text there and the rest would be lost.
  const std::string cut = data + std::string(1, '\0') + "/../../etc";
  struct Case {
    const char* command;
    const char* key;
    nlohmann::json args;
  } cases[] = {
      {"zrv_open_path", "path", {{"path", cut}}},
      {"zrv_add_custom_terminal", "path", {{"path", (dir_.path() / "custom").string() + std::string(1, '\0') + "x"}}},
      {"zrv_set_terminal_data_dir", "dataDir", {{"terminalId", "t"}, {"dataDir", cut}}},
      {"zrv_install_self_update", "installerPath", {{"installerPath", data + std::string(1, '\0') + ".exe"}}},
  };
  // Taken before the calls and compared at the end: the refused terminal path must not have been
  // saved either.
  const auto paths_before = read_settings(*state_).custom_terminal_paths;
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    // The reply is a bare JSON string and not an object with a code, which marks it as the
    // dispatcher's argument error, and it names the argument at fault.
    EXPECT_EQ(r.json, nlohmann::json("invalid args `" + std::string(c.key) + "` for command `" + c.command +
                                     "`: the path contains a NUL character")
                          .dump())
        << c.command;
  }
  EXPECT_TRUE(fake_.opener->opened().empty());
  EXPECT_TRUE(fake_.opener->revealed().empty());
  EXPECT_EQ(read_settings(*state_).custom_terminal_paths, paths_before);
}

// The flag chooses the rules, so both sets are tested on either system. With true the Windows
// rules apply; with false only the texts with a NUL are refused here, since the other characters
// are legal in a POSIX file name.
TEST(PathArguments, CharactersNoFileNameCanHold) {
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    bool windows_ok, posix_ok;
  } cases[] = {
      {"C:\\Users\\a\\MQL5", true, true},
      {"c:/x/y", true, true},
      {"\\\\server\\share\\x", true, true},
      {"\\\\?\\C:\\long\\path", true, true},
      {"/home/u/a b (1)", true, true},
      {"C:\\a" + nul + "\\b", false, false},
      {nul, false, false},
      {"C:\\a:b", false, true},
      {"C:\\x\\y:stream", false, true},
      {":", false, true},
      {"ab:", false, true},
      {"C:\\a<b", false, true},
      {"C:\\a>b", false, true},
      {"C:\\a\"b", false, true},
      {"C:\\a|b", false, true},
      {"C:\\a?b", false, true},
      {"C:\\a*b", false, true},
      {"C:\\a\x01"
       "b",
       false, true},
      {"C:\\a\x1f"
       "b",
       false, true},
      {"C:\\a\tb", false, true},
      {"\\\\?\\C:\\a?b", false, true},
  };
  // No value means that the text is acceptable. In "C:\a:b" the colon at 1 follows the drive
  // letter and passes, while the one at 4 is the fault; "ab:" fails because two letters stand
  // before its colon. In "\\?\C:\a?b" the question mark of the prefix passes and the later one
  // does not.
  for (const auto& c : cases) {
    EXPECT_EQ(!path_text_fault(c.text, true).has_value(), c.windows_ok) << c.text;
    EXPECT_EQ(!path_text_fault(c.text, false).has_value(), c.posix_ok) << c.text;
  }
  EXPECT_EQ(path_text_fault("C:\\a|b", true), "the path contains the character '|', which no file name can hold");
  EXPECT_EQ(path_text_fault("C:\\a:b", true), "the path contains ':' other than after a drive letter");
}

TEST_F(OpenPath, MissingPathsAreReportedBeforeTheRoots) {
  for (const std::string& given :
       {(dir_.path() / "outside/nope").string(), (dir_.path() / "roaming/MetaQuotes/none").string(), std::string()}) {
    // The first path lies outside the allowed places and the second inside, yet both give the same
    // error, so existence is decided before permission. The empty text counts as a missing path.
    auto r = call("zrv_open_path", {{"path", given}});
    EXPECT_EQ(error_code_of(r), "SYSTEM.IO") << r.json;
    EXPECT_EQ(error_message_of(r), "SYSTEM.IO: path not exists: " + given);
  }
}

TEST_F(OpenPath, AFileOnlyShowsItsFolderAndIsNeverOpened) {
  auto r =
      call("zrv_open_path", {{"path", (dir_.path() / "roaming/MetaQuotes/Terminal/ABC/../ABC/notes.txt").string()}});
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(fake_.opener->opened().empty());
  // The file is passed on in its canonical form, without the "..", just as a folder is.
  EXPECT_EQ(fake_.opener->revealed(), std::vector<std::string>{canon("roaming/MetaQuotes/Terminal/ABC/notes.txt")});
}

TEST_F(OpenPath, AFileManagerThatCannotStartIsASystemError) {
  // The data folder is allowed and exists, so the error can only come from the opener.
  fake_.opener->error = std::make_error_code(std::errc::no_such_file_or_directory);
  auto r = call("zrv_open_path", {{"path", (dir_.path() / "data").string()}});
  EXPECT_EQ(error_code_of(r), "SYSTEM.IO") << r.json;
}

TEST_F(OpenPath, UnreadableLibraryAddsNoRoots) {
  // Not JSON, and an item the library's reader refuses (no id) although it names a deploy path.
  for (const std::string& text : {std::string("{not json"), R"({"version":1,"items":[{"deployPath":")" +
                                                                (dir_.path() / "deploy").string() + R"("}]})"}) {
    test::write_file(dir_.path() / "data/library.json", text);
    // The deploy folder is allowed only through the library, so it is refused when the library
    // cannot be read. That is not reported as a library error.
    EXPECT_EQ(error_code_of(call("zrv_open_path", {{"path", (dir_.path() / "deploy").string()}})),
              "DEPLOY.INVALID_PATH")
        << text;
    // A broken library takes away its own roots only: a folder allowed by the settings still
    // opens.
    EXPECT_EQ(call("zrv_open_path", {{"path", (dir_.path() / "custom").string()}}).json, "null");
  }
}

#ifndef _WIN32
// The portable build's launcher (Windows has none): xdg-open started with the checked folder as its one
// argument.
TEST_F(OpenPath, PortableLauncherGetsTheCanonicalFolder) {
  auto procs = std::make_shared<test::FakeProcesses>();
  // The platform's own opener is put in over a fake process starter, so the command line can be
  // checked without starting anything.
  state_->platform->opener = platform::make_xdg_opener(procs);
  ASSERT_EQ(call("zrv_open_path", {{"path", (dir_.path() / "roaming/MetaQuotes/Terminal/ABC/../ABC").string()}}).json,
            "null");
  ASSERT_EQ(
      call("zrv_open_path", {{"path", (dir_.path() / "roaming/MetaQuotes/Terminal/ABC/notes.txt").string()}}).json,
      "null");
  auto started = procs->started();
  ASSERT_EQ(started.size(), 2u);
  // The folder and the file lead to the same start: for the file, the folder around it is passed,
  // so xdg-open never gets a file that it would open with some program. The command does not wait
  // for the file manager to end.
  for (const auto& s : started) {
    EXPECT_EQ(s.program, fs::path("xdg-open"));
    EXPECT_EQ(s.arguments, std::vector<std::string>{canon("roaming/MetaQuotes/Terminal/ABC")});
    EXPECT_FALSE(s.wait);
  }
}
#endif

// ---------------------------------------------------------------------------------------------------
// The log viewer.

TEST(AppLogLines, Splitting) {
  // A line is cut at its first two spaces, and the rest is the message with its own spaces kept.
  // Brackets are taken off the second part only: "[[WARN]]" alone stays as it is in the first
  // part. Two spaces in a row give an empty level, as in "ts  message".
  struct Case {
    std::string line;
    AppLogLine want;
  } cases[] = {
      {"2026-01-01T00:00:00+00:00 [INFO] started the main window",
       {"2026-01-01T00:00:00+00:00", "INFO", "started the main window"}},
      {"[[WARN]]", {"[[WARN]]", "", ""}},
      {"ts [[ERROR]]", {"ts", "ERROR", ""}},
      {"ts  message", {"ts", "", "message"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_log_lines({c.line}, 1).at(0), c.want) << c.line;
  std::vector<std::string> lines = {"a", "b", "c"};
  EXPECT_TRUE(parse_app_log_lines(lines, 0).empty());
  // The count takes lines from the end: 2 of "a", "b", "c" leaves "b" and "c", still oldest first.
  // A count above the number of lines gives them all.
  auto two = parse_app_log_lines(lines, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].ts, "b");
  EXPECT_EQ(parse_app_log_lines(lines, 10).size(), 3u);
  EXPECT_EQ(app_log_lines_json({{"t", "l", "m"}}), R"([{"ts":"t","level":"l","message":"m"}])");
}

#ifndef _WIN32
TEST_F(SystemCommands, APipeAsTheNewestLogDoesNotHoldTheViewer) {
  const fs::path logs = dir_.path() / "data" / "logs";
  test::write_file(logs / "a.log", "t1 [INFO] one\n");
  // The older time makes the pipe the newest entry, so the viewer has to deal with it.
  fs::last_write_time(logs / "a.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
  test::make_fifo(logs / "z.log");
  // Opening a pipe to read waits until somebody writes to it, which would hang the command. The
  // expected reply is an empty list: the viewer does not fall back to the older a.log.
  EXPECT_TRUE(test::finishes_despite_fifo(logs / "z.log", [&] { EXPECT_EQ(call("zrv_get_logs").json, "[]"); }));
}
#endif

TEST_F(SystemCommands, LogsShowTheNewestFile) {
  const fs::path logs = dir_.path() / "data" / "logs";
  EXPECT_EQ(call("zrv_get_logs").json, "[]");  // the folder is created, empty
  ASSERT_TRUE(fs::is_directory(logs));

  test::write_file(logs / "z-old.log", "old line\n");
  // The names sort against the ages, so a choice by name would show the wrong file. The lines
  // cover both kinds of line end, a level without brackets and a line of one word.
  test::write_file(logs / "a-new.log", "t1 [INFO] one\r\nt2 [WARN] two words\nt3 INFO three\nt4\nt5 [ERROR] five\n");
  const auto now = fs::file_time_type::clock::now();
  // The times are set outright, because files written one after the other may get the same time.
  fs::last_write_time(logs / "z-old.log", now - std::chrono::hours(2));
  fs::last_write_time(logs / "a-new.log", now - std::chrono::hours(1));

  auto all = nlohmann::json::parse(call("zrv_get_logs", {{"lines", 200u}}).json);
  ASSERT_EQ(all.size(), 5u);
  // The "\r" of the first line's end is not part of its message.
  EXPECT_EQ(all[0], nlohmann::json({{"ts", "t1"}, {"level", "INFO"}, {"message", "one"}}));
  EXPECT_EQ(all[1]["message"], "two words");
  EXPECT_EQ(all[3], nlohmann::json({{"ts", "t4"}, {"level", ""}, {"message", ""}}));
  auto last2 = nlohmann::json::parse(call("zrv_get_logs", {{"lines", 2u}}).json);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(last2[1]["ts"], "t5");
  EXPECT_EQ(call("zrv_get_logs", {{"lines", 0u}}).json, "[]");
  // null is treated as an argument left out, unlike 0, which asks for no lines: the default count
  // is large enough for all five.
  EXPECT_EQ(nlohmann::json::parse(call("zrv_get_logs", {{"lines", nullptr}}).json).size(), 5u);

  // Not UTF-8: nothing to show.
  test::write_file(logs / "bad.log", "\xff\xfe\n");
  // Newer than both readable files, so an empty reply shows that the viewer stays with the newest
  // file even when it cannot decode it.
  fs::last_write_time(logs / "bad.log", now);
  EXPECT_EQ(call("zrv_get_logs").json, "[]");

  // The newest entry a folder: nothing to show.
  fs::create_directory(logs / "sub");
  // Set after the folder is made and an hour ahead, so the folder comes before bad.log.
  test::set_modified_time(logs / "sub", now + std::chrono::hours(1));
  EXPECT_EQ(call("zrv_get_logs").json, "[]");
}

TEST_F(SystemCommands, LogsFolderThatCannotBeMadeIsASettingsError) {
  // A regular file has the folder's name, so the folder cannot be created. The reply is an error
  // here, while an unreadable log gives an empty list.
  test::write_file(dir_.path() / "data" / "logs", "a file in the way");
  auto r = call("zrv_get_logs");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(error_code_of(r), "SETTINGS.IO") << r.json;
}

}  // namespace
}  // namespace zrv
