/*
 * Checks how the settings record is written as JSON, read back, loaded at startup, saved, and
 * changed through the two settings commands. The first tests work on text and values alone and pin
 * exact output and error messages. The file tests call the load and save functions directly on a
 * temporary folder, looking at what happens to the file and to the settings in memory when reading
 * or writing fails. The command tests go through the dispatcher as the page does, and compare the
 * reply, the shared settings and the file. Settings in memory come first throughout: a change
 * stays there even when its write fails, and the next save carries it to disk.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <thread>

#include "build_config.hpp"
#include "commands/settings/settings_commands.hpp"
#include "lib/dispatcher.hpp"
#include "core/task_runtime.hpp"
#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
using record::RecordError;

namespace {

// A std::string rather than a char pointer, so that the expected texts below can be joined around
// it with +. Taking it from the build configuration lets the same tests hold for a build with
// another host.
const std::string kEndpoint = build::kDefaultManifestEndpoint;

// What the system says when a file sits where a folder of the path should be.
#ifdef _WIN32
constexpr const char* kFileOnTheWay = "Path not found (os error 3)";
#else
constexpr const char* kFileOnTheWay = "Not a directory (os error 20)";
#endif

// The indented form, byte for byte: two spaces per level, empty lists as [] on one line, members
// in a fixed order and no line break at the end. It is compared both with the writer's output and
// with the file that startup creates, so a new or reordered member must be entered here too.
std::string defaults_pretty() {
  return "{\n"
         "  \"version\": 1,\n"
         "  \"language\": \"zh-CN\",\n"
         "  \"theme\": \"system\",\n"
         "  \"autoStart\": false,\n"
         "  \"minimizeToTray\": true,\n"
         "  \"autoUpdateIndicators\": false,\n"
         "  \"telemetryEnabled\": true,\n"
         "  \"sidebarCollapsed\": false,\n"
         "  \"customTerminalPaths\": [],\n"
         "  \"terminalDataDirOverrides\": [],\n"
         "  \"favoriteToolIds\": [],\n"
         "  \"download\": {\n"
         "    \"maxConcurrent\": 3,\n"
         "    \"retryTimes\": 3,\n"
         "    \"verifySha256\": true\n"
         "  },\n"
         "  \"advanced\": {\n"
         "    \"manifestEndpoint\": \"" +
         kEndpoint +
         "\",\n"
         "    \"logLevel\": \"info\",\n"
         "    \"verifySignatures\": true,\n"
         "    \"backupRetentionDays\": 30\n"
         "  }\n"
         "}";
}

// Turns the outcome of a read into text, so that a table can expect success and failure in the
// same column. Only RecordError is caught: any other exception type leaves the function and fails
// the test.
std::string message_of(std::string_view text) {
  try {
    (void)settings_from_text(text);
    return "OK";
  } catch (const RecordError& e) {
    return e.what();
  }
}

TEST(Settings, Defaults) {
  Settings s = default_settings();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.advanced.manifest_endpoint, kEndpoint);
  EXPECT_TRUE(kEndpoint.starts_with("https://"));
  // The host may differ between builds, but the scheme and this path may not.
  EXPECT_TRUE(kEndpoint.ends_with("/wp-json/kelvra-toolbox/v1/manifest"));
  EXPECT_EQ(settings_to_pretty_json(s), defaults_pretty());
  // The compact form has the same members in the same order, without any white space. ReaderRules
  // cuts pieces out of this text by exact match and so depends on it.
  EXPECT_EQ(settings_to_json(s),
            R"({"version":1,"language":"zh-CN","theme":"system","autoStart":false,"minimizeToTray":true,)"
            R"("autoUpdateIndicators":false,"telemetryEnabled":true,"sidebarCollapsed":false,"customTerminalPaths":[],)"
            R"("terminalDataDirOverrides":[],"favoriteToolIds":[],"download":{"maxConcurrent":3,"retryTimes":3,)"
            R"("verifySha256":true},"advanced":{"manifestEndpoint":")" +
                kEndpoint + R"(","logLevel":"info","verifySignatures":true,"backupRetentionDays":30}})");
}

// Paths bring in what needs care in JSON: backslashes, which must be escaped, and characters
// outside ASCII. The record is read back both from text and from an already parsed value, because
// these are two separate entry points.
TEST(Settings, RoundTripWithPaths) {
  Settings s = default_settings();
  s.custom_terminal_paths = {R"(C:\Program Files\MT4)", "D:/终端"};
  s.terminal_data_dir_overrides = {{R"(C:\MT5)", R"(C:\Users\u\AppData\Roaming\MetaQuotes\Terminal\ABC)"}};
  s.favorite_tool_ids = {"calc"};
  s.theme = "dark";
  std::string text = settings_to_pretty_json(s);
  // In a raw string the doubled backslashes are literal, so this looks for the escaped form of the
  // path that was set with single ones.
  EXPECT_NE(text.find(R"("C:\\Program Files\\MT4")"), std::string::npos);
  EXPECT_EQ(settings_from_text(text), s);
  EXPECT_EQ(settings_from_value(nlohmann::json::parse(settings_to_json(s))), s);
}

TEST(Settings, InvalidUtf8PathCannotBeWritten) {
  Settings s = default_settings();
  // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no JSON form. The writer must
  // report that as a settings error instead of replacing the byte or letting the JSON library's
  // own exception out.
  s.custom_terminal_paths = {"C:\\\xff"};
  try {
    (void)settings_to_pretty_json(s);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo);
    EXPECT_EQ(e.text(), "path contains invalid UTF-8 characters");
  }
}

TEST(Settings, ReaderRules) {
  std::string full = settings_to_json(default_settings());
  // Cuts one exact piece out of the compact defaults. The piece has to include one of its
  // neighbouring commas, or the remaining text would no longer be JSON and the test would see a
  // syntax error instead of a missing member.
  auto without = [&](const std::string& key_and_value) {
    std::string t = full;
    auto p = t.find(key_and_value);
    EXPECT_NE(p, std::string::npos) << key_and_value;
    t.erase(p, key_and_value.size());
    return t;
  };
  // Lists with defaults; advanced's two keys with their own defaults.
  Settings lists = settings_from_text(without(R"("customTerminalPaths":[],"terminalDataDirOverrides":[],)"));
  // Both lists default to empty, which is also their value in the default record, so leaving them
  // out gives back an equal record.
  EXPECT_EQ(lists, default_settings());
  auto adv = settings_from_text(without(R"(,"verifySignatures":true,"backupRetentionDays":30)"));
  EXPECT_TRUE(adv.advanced.verify_signatures);
  EXPECT_EQ(adv.advanced.backup_retention_days, 30u);

  struct Row {
    std::string text;
    std::string want;  // message prefix ("OK" for success)
  };
  // Reading reports the first problem it meets: {"version":-1} fails on the value, not on the
  // members that are absent, and the doubled theme is reported before the missing version.
  // 4294967296 is 2^32, one more than a u32 holds. Names are case-sensitive and unknown ones are
  // skipped, so "Theme" does no harm. In the array of 8 elements the two path lists at positions 9
  // and 10 take their defaults; the eleventh has none, hence "invalid length 10".
  const Row rows[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {without(R"("retryTimes":3,)"), "missing field `retryTimes`"},
      {R"({"theme":"a","theme":"b"})", "duplicate field `theme`"},
      {R"({"Theme":"x",)" + full.substr(1), "OK"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"version":null})", "invalid type: null, expected u32"},
      {R"({"version":1,"language":"zh-CN","theme":"system","autoStart":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"\xEF\xBB\xBF" + full, "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {full + " x", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {R"([1,"zh-CN","system",false,true,false,true,false])",
       "invalid length 10, expected struct Settings with 13 elements"},
      {R"([1,"zh-CN","system",false,true,false,true,false,[],[],[],[3,3,true],["e","info"],1])", "trailing characters"},
      {R"([1,"zh-CN","system",false,true,false,true,false,[],[],[],[3,3],["e","info"]])",
       "invalid length 2, expected struct DownloadSettings with 3 elements"},
      {R"([1,"zh-CN","system",false,true,false,true,false,[],[["a"]],[],[3,3,true],["e","info"]])",
       "invalid length 1, expected struct TerminalDataDirOverride with 2 elements"},
  };
  // Only the beginning is compared, so a row may leave out the line and column that follow the
  // message.
  for (const auto& r : rows)
    EXPECT_TRUE(message_of(r.text).starts_with(r.want)) << r.text << "\n  -> " << message_of(r.text);

  // The array form gives members by position. The last element holds two of the four advanced
  // values; the other two fall back to true and 30, as they do in the object form.
  Settings arr = settings_from_text(
      R"([1,"en-US","dark",true,false,true,false,true,["p"],[["C:\\a","D:\\b"]],["t"],[1,2,false],["e","debug"]])");
  EXPECT_EQ(arr.language, "en-US");
  ASSERT_EQ(arr.terminal_data_dir_overrides.size(), 1u);
  EXPECT_EQ(arr.terminal_data_dir_overrides[0].install_path, "C:\\a");
  EXPECT_EQ(arr.terminal_data_dir_overrides[0].data_dir, "D:\\b");
  EXPECT_EQ(arr.download.retry_times, 2u);
  EXPECT_TRUE(arr.advanced.verify_signatures);
  EXPECT_EQ(arr.advanced.backup_retention_days, 30u);
}

// The same 14 elements as in ReaderRules, with another message: the text reader stops at the
// surplus element and calls it trailing characters, while the value reader reports the length of
// the whole array.
TEST(Settings, ValueFormArrayTooLong) {
  auto v =
      nlohmann::json::parse(R"([1,"zh-CN","system",false,true,false,true,false,[],[],[],[3,3,true],["e","info"],1])");
  try {
    (void)settings_from_value(v);
    FAIL();
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "invalid length 14, expected fewer elements in array");
  }
}

// Gives each test its own folder and an application state holding only what loading and saving
// need. There is no task runtime, because these tests call the functions directly.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The path and the initial settings are independent: nothing is read from disk here, so a test
  // can pair any settings in memory with a missing, broken or unwritable file.
  std::shared_ptr<AppState> state(Settings initial, std::filesystem::path path) {
    auto st = std::make_shared<AppState>();
    st->settings_path = std::move(path);
    st->shared_settings = std::make_shared<SettingsStore>(std::move(initial));
    return st;
  }
  test::TempDir dir;
};

// A missing file is the normal first start, not a failure: the defaults are written out at once
// and there is no warning.
TEST_F(SettingsFileTest, StartupWithoutFileWritesDefaults) {
  auto path = dir / "settings.json";
  auto r = load_settings_at_startup(path);
  EXPECT_EQ(r.settings, default_settings());
  EXPECT_FALSE(r.warning);
  EXPECT_EQ(test::read_file(path), defaults_pretty());
  // Only the file itself: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(SettingsFileTest, StartupReadsExistingFile) {
  auto path = dir / "settings.json";
  Settings s = default_settings();
  s.theme = "dark";
  test::write_file(path, settings_to_pretty_json(s));
  auto r = load_settings_at_startup(path);
  EXPECT_EQ(r.settings, s);
  EXPECT_FALSE(r.warning);
  // The .bad copy belongs to files that could not be used; a good file must not leave one.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));
}

TEST_F(SettingsFileTest, StartupWithBadFileKeepsItAside) {
  struct Row {
    std::string content;
    std::string warning;
  };
  // The wording tells the two stages apart. Empty text and {} are valid UTF-8 and fail in parsing,
  // while the third content is not UTF-8 and already fails in reading. All three end with the
  // default settings.
  const Row rows[] = {
      {"", "[ZRV] settings parse failed, falling back to default: EOF while parsing a value at line 1 column 0"},
      {"{}", "[ZRV] settings parse failed, falling back to default: missing field `version` at line 1 column 2"},
      {"{\"theme\":\"\xc9\xe8\xd6\xc3\"}",
       "[ZRV] settings read failed, falling back to default: stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) {
    auto path = dir / "settings.json";
    test::write_file(path, r.content);
    auto out = load_settings_at_startup(path);
    EXPECT_EQ(out.settings, default_settings());
    EXPECT_EQ(out.warning.value_or(""), r.warning);
    EXPECT_EQ(test::read_file(path), r.content);  // left as it was
    // The rows share one folder, so from the second row on a .bad file from the row before is
    // already there. It must be overwritten: after the "{}" row it holds "{}", no longer the empty
    // content.
    EXPECT_EQ(test::read_file(dir / "settings.json.bad"), r.content);
    // A later save replaces settings.json; the copy stays.
    auto st = state(out.settings, path);
    save_settings(*st, [](Settings& s) { s.theme = "dark"; });
    EXPECT_EQ(settings_from_text(test::read_file(path)).theme, "dark");
    EXPECT_EQ(test::read_file(dir / "settings.json.bad"), r.content);
  }
}

// Something that is not a file stands at the path. Startup still delivers the defaults with a
// warning, and must neither remove the folder nor put a file in its place.
TEST_F(SettingsFileTest, StartupWithFolderInPlace) {
  auto path = dir / "settings.json";
  std::filesystem::create_directory(path);
  auto out = load_settings_at_startup(path);
  EXPECT_EQ(out.settings, default_settings());
#ifdef _WIN32
  // Windows refuses to open a folder as a file with "access denied".
  EXPECT_EQ(out.warning.value_or(""),
            "[ZRV] settings read failed, falling back to default: Permission denied (os error 13)");
#else
  EXPECT_EQ(out.warning.value_or(""),
            "[ZRV] settings read failed, falling back to default: Is a directory (os error 21)");
#endif
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(SettingsFileTest, SaveWritesWholeRecord) {
  auto path = dir / "settings.json";
  auto st = state(default_settings(), path);
  Settings got = save_settings(*st, [](Settings& s) { s.custom_terminal_paths.push_back("C:\\MT4"); });
  EXPECT_EQ(got.custom_terminal_paths, std::vector<std::string>{"C:\\MT4"});
  // The returned record, the one in memory and the one on disk have to be the same after a
  // successful save.
  EXPECT_EQ(read_settings(*st), got);
  EXPECT_EQ(settings_from_text(test::read_file(path)), got);
}

TEST_F(SettingsFileTest, FailedWriteKeepsChangeInMemory) {
  test::write_file(dir / "file", "x");
  auto st = state(default_settings(), dir / "file" / "settings.json");  // parent is a regular file
  try {
    save_settings(*st, [](Settings& s) { s.theme = "dark"; });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo);
    EXPECT_EQ(e.text(), kFileOnTheWay);
  }
  // The change is made in memory before the write and is not taken back when the write fails, so
  // the user's choice holds for the running program.
  EXPECT_EQ(read_settings(*st).theme, "dark");
  // The next successful save writes it.
  st->settings_path = dir / "settings.json";
  // A callback that changes nothing is enough here, because a save writes the whole record as it
  // stands in memory and not just what the callback touched.
  save_settings(*st, [](Settings&) {});
  EXPECT_EQ(settings_from_text(test::read_file(dir / "settings.json")).theme, "dark");
}

// A full disk is a settings failure like any other.
TEST_F(SettingsFileTest, ASaveOnAFullDiskIsASettingsFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a small file system of its own";
#else
  const std::filesystem::path small = dir / "small";
  std::filesystem::create_directories(small);
  // Mounting needs rights that an ordinary test run may lack, so a refusal skips the test instead
  // of failing it.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  // Serves as a scope guard: the deleter unmounts on every way out, including the early return in
  // FAIL(). It is created only after the mount succeeded, and it keeps a pointer into small, which
  // is declared earlier and therefore outlives it. The unmount also comes before the fixture's
  // folder is destroyed.
  const std::unique_ptr<const char, void (*)(const char*)> unmount(small.c_str(), [](const char* p) { ::umount(p); });
  // The filler is as large as the whole mount, 64 * 1024 = 65536 bytes, so that no room is left
  // for settings.json.
  test::write_file(small / "filler", std::string(64 * 1024, 'x'));
  auto st = state(default_settings(), small / "settings.json");
  try {
    save_settings(*st, [](Settings& s) { s.theme = "dark"; });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SettingsIo) << e.message();
  }
  EXPECT_EQ(read_settings(*st).theme, "dark");
#endif
}

// Each callback appends to what the previous one left, so 8 threads with 5 saves each must give 40
// entries. Fewer in memory would mean that two saves started from the same record; fewer in the
// file would mean that an older record was written after a newer one.
TEST_F(SettingsFileTest, ConcurrentSavesDoNotInterleave) {
  auto st = state(default_settings(), dir / "settings.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) save_settings(*st, [](Settings& s) { s.favorite_tool_ids.push_back("x"); });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_settings(*st).favorite_tool_ids.size(), 40u);
  EXPECT_EQ(settings_from_text(test::read_file(dir / "settings.json")).favorite_tool_ids.size(), 40u);
}

// The settings commands, called the way the page calls them.
class SettingsCommandTest : public ::testing::Test {
 protected:
  // Sets the defaults in memory without writing them, so settings.json does not exist until a test
  // saves. MissingPatchIsAnArgumentError relies on that to show that nothing was written. The
  // runtime is set up as well, since commands go through the dispatcher here.
  SettingsCommandTest() {
    state_->settings_path = dir_ / "settings.json";
    state_->shared_settings = std::make_shared<SettingsStore>(default_settings());
    state_->runtime = std::make_shared<TaskRuntime>(4);
  }
  // Lets go of the runtime first, while the rest of the state and the folder still exist. The
  // members follow in reverse order of declaration, so the folder goes last.
  ~SettingsCommandTest() override { state_->runtime.reset(); }

  // {ok, reply JSON}
  std::pair<bool, std::string> call(const std::string& name, nlohmann::json args) {
    // The reply may come from another thread. The callback holds this promise by reference, so the
    // function must not return before the reply is in, which get() ensures by waiting. A second
    // reply to the same call would throw, as a promise takes one value.
    std::promise<std::pair<bool, std::string>> done;
    Dispatcher d(state_);
    EXPECT_TRUE(d.dispatch(CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                                         done.set_value({ok, std::move(json)});
                                       }}));
    return done.get_future().get();
  }
  // For patches that are expected to succeed. Beyond returning the new settings it checks that the
  // reply, the settings in memory and the indented text on disk agree, so each test using it
  // covers all three.
  Settings update(const nlohmann::json& patch) {
    auto [ok, reply] = call("zrv_update_settings", {{"patch", patch}});
    EXPECT_TRUE(ok) << reply;
    Settings s = settings_from_text(reply);
    EXPECT_EQ(s, read_settings(*state_));
    EXPECT_EQ(test::read_file(state_->settings_path), settings_to_pretty_json(s));
    return s;
  }

  test::TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(SettingsCommandTest, GetSettings) {
  auto [ok, reply] = call("zrv_get_settings", nlohmann::json::object());
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply, settings_to_json(default_settings()));
}

TEST_F(SettingsCommandTest, PerKeyPatches) {
  using nlohmann::json;
  // The patch is kept as text, so that a row can hold a doubled key; parsing keeps the last one,
  // which gives theme "b". Where both spellings of a name are present, the one with underscores
  // wins in either order, unless its value has the wrong type: "yes" for sidebar_collapsed leaves
  // the true from sidebarCollapsed in force. Wrong types, unknown keys and patches that are not
  // objects change nothing, yet the call succeeds.
  struct Row {
    const char* patch;
    std::function<void(Settings&)> expect;  // applied to the defaults
  };
  const Row rows[] = {
      {R"({"theme":"dark"})", [](Settings& s) { s.theme = "dark"; }},
      {R"({"theme":5})", [](Settings&) {}},
      {R"({"language":"xx-YY"})", [](Settings& s) { s.language = "xx-YY"; }},
      {R"({"autoStart":false,"auto_start":true})", [](Settings& s) { s.auto_start = true; }},
      {R"({"auto_start":true,"autoStart":false})", [](Settings& s) { s.auto_start = true; }},
      {R"({"minimize_to_tray":false,"telemetry_enabled":false})",
       [](Settings& s) {
         s.minimize_to_tray = false;
         s.telemetry_enabled = false;
       }},
      {R"({"autoUpdateIndicators":true,"sidebarCollapsed":true,"sidebar_collapsed":"yes"})",
       [](Settings& s) {
         s.auto_update_indicators = true;
         s.sidebar_collapsed = true;
       }},
      {R"({"sidebarCollapsed":1,"Theme":"dark","version":7,"favoriteToolIds":["x"]})", [](Settings&) {}},
      {R"({"theme":"a","theme":"b"})", [](Settings& s) { s.theme = "b"; }},
      {"null", [](Settings&) {}},
      {R"("dark")", [](Settings&) {}},
      {"5", [](Settings&) {}},
      {"[]", [](Settings&) {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.patch);
    // Start every row from the defaults.
    save_settings(*state_, [](Settings& s) { s = default_settings(); });
    Settings want = default_settings();
    r.expect(want);
    EXPECT_EQ(update(json::parse(r.patch)), want) << r.patch;
  }
}

TEST_F(SettingsCommandTest, CompleteRecords) {
  using nlohmann::json;
  // These two lists cannot be changed from the page, so they are set by a direct save. With values
  // other than the defaults, a list that was emptied by mistake would show.
  save_settings(*state_, [](Settings& s) {
    s.custom_terminal_paths = {"C:\\MT4"};
    s.terminal_data_dir_overrides = {{"C:\\MT4", "D:\\data"}};
  });
  const Settings current = read_settings(*state_);
  Settings want = current;
  want.version = 3;
  want.theme = "light";
  want.favorite_tool_ids = {"calc"};
  want.download.max_concurrent = 5;
  want.download.retry_times = 1;
  json full = json::parse(settings_to_json(want));
  EXPECT_EQ(update(full), want);  // replaces everything the page may change

  // Lists that a complete record leaves out are kept, not emptied; so are advanced members left out.
  full.erase("customTerminalPaths");
  full.erase("terminalDataDirOverrides");
  full["advanced"].erase("verifySignatures");
  full["theme"] = "dark";
  want.theme = "dark";
  EXPECT_EQ(update(full), want);

  // The array form of the 13 members.
  json arr = json::parse(R"([2,"en-US","dark",true,false,true,false,true])");
  arr.push_back(json::parse(settings_to_json(current))["customTerminalPaths"]);
  arr.push_back(json::parse(settings_to_json(current))["terminalDataDirOverrides"]);
  arr.push_back({"t"});
  arr.push_back({1, 2, true});
  // Two of the four advanced values, equal to the current ones because a different value would be
  // refused. The two left out must come out as they are now.
  arr.push_back({current.advanced.manifest_endpoint, "info"});
  Settings got = update(arr);
  EXPECT_EQ(got.version, 2u);
  EXPECT_EQ(got.language, "en-US");
  EXPECT_EQ(got.custom_terminal_paths, current.custom_terminal_paths);
  EXPECT_EQ(got.favorite_tool_ids, std::vector<std::string>{"t"});
  EXPECT_EQ(got.download.max_concurrent, 1u);
  EXPECT_EQ(got.advanced, current.advanced);

  // A record with a negative version is not complete: only the per-key members apply.
  Settings before = read_settings(*state_);
  // Built from want, whose language and on/off members all differ from those the array form has
  // just set: the language, for instance, goes from "en-US" back to "zh-CN". A per-key member that
  // was not applied would therefore show.
  json neg = json::parse(settings_to_json(want));
  neg["version"] = -1;
  neg["theme"] = "neg";
  neg["autoStart"] = false;
  neg["favoriteToolIds"] = {"changed"};
  // Starts from the record before the patch, so version, favourites and download must stay as the
  // array form left them, and only the seven per-key members move.
  Settings expect = before;
  expect.theme = "neg";
  expect.language = want.language;
  expect.auto_start = false;
  expect.minimize_to_tray = want.minimize_to_tray;
  expect.auto_update_indicators = want.auto_update_indicators;
  expect.telemetry_enabled = want.telemetry_enabled;
  expect.sidebar_collapsed = want.sidebar_collapsed;
  EXPECT_EQ(update(neg), expect);
}

TEST_F(SettingsCommandTest, ProtectedSettingsAreRefusedNamingTheKey) {
  using nlohmann::json;
  save_settings(*state_, [](Settings& s) {
    s.custom_terminal_paths = {"C:\\MT4"};
    s.advanced.manifest_endpoint = "https://maker.example/wp-json/kelvra-toolbox/v1/manifest";
  });
  const Settings current = read_settings(*state_);
  const std::string file_before = test::read_file(state_->settings_path);
  const json whole = json::parse(settings_to_json(current));
  // Takes the complete current record, makes one allowed change and sets one protected value at
  // the given JSON pointer, so the protected value can be the only reason for the refusal.
  auto with = [&](const json::json_pointer& at, json value) {
    json j = whole;
    j["theme"] = "dark";  // a change the page may make, refused along with the rest
    j[at] = std::move(value);
    return j;
  };
  // The array form of the same case: the path list and the download values match the current ones,
  // and only the endpoint appended next differs. The refusal must still name the member, though
  // the patch itself holds no names.
  json positional = json::parse(R"([1,"zh-CN","dark",false,true,false,true,false,["C:\\MT4"],[],[],[3,3,true]])");
  positional.push_back({"https://elsewhere.example/manifest", "info"});
  const std::pair<json, const char*> refused[] = {
      {with(json::json_pointer("/advanced/verifySignatures"), false), "advanced.verifySignatures"},
      {with(json::json_pointer("/advanced/manifestEndpoint"), "https://elsewhere.example/manifest"),
       "advanced.manifestEndpoint"},
      {with(json::json_pointer("/advanced/logLevel"), "trace"), "advanced.logLevel"},
      {with(json::json_pointer("/advanced/backupRetentionDays"), 1), "advanced.backupRetentionDays"},
      {with(json::json_pointer("/download/verifySha256"), false), "download.verifySha256"},
      {with(json::json_pointer("/customTerminalPaths"), json::array()), "customTerminalPaths"},
      {with(json::json_pointer("/terminalDataDirOverrides"), {{{"installPath", "C:\\MT4"}, {"dataDir", "E:\\x"}}}),
       "terminalDataDirOverrides"},
      {positional, "advanced.manifestEndpoint"},
  };
  for (const auto& [patch, key] : refused) {
    SCOPED_TRACE(key);
    auto [ok, reply] = call("zrv_update_settings", {{"patch", patch}});
    EXPECT_FALSE(ok);
    // An argument error is answered with a plain JSON string, not with an error object; dump()
    // adds the quotes and escapes.
    EXPECT_EQ(reply, json("invalid args `patch` for command `zrv_update_settings`: the setting `" + std::string(key) +
                          "` cannot be changed from the page; it changes only through its own command or in "
                          "settings.json")
                         .dump());
    // Refused as a whole: the theme sent along with the protected value must not take effect
    // either, in memory or on disk.
    EXPECT_EQ(read_settings(*state_), current);
    EXPECT_EQ(test::read_file(state_->settings_path), file_before);
  }

  // The same values as now are no change: the record applies, and so does a per-key patch.
  json same = whole;
  same["theme"] = "dark";
  EXPECT_EQ(update(same).theme, "dark");
  EXPECT_EQ(update({{"advanced", whole["advanced"]}, {"theme", "light"}}).theme, "light");
  EXPECT_EQ(read_settings(*state_).advanced, current.advanced);
}

// A per-key patch ignores the keys the page may not change, as it ignores any key it does not apply,
// and applies the rest.
TEST_F(SettingsCommandTest, PerKeyPatchesIgnoreProtectedKeysAndApplyTheRest) {
  using nlohmann::json;
  save_settings(*state_, [](Settings& s) {
    s.custom_terminal_paths = {"C:\\MT4"};
    s.advanced.manifest_endpoint = "https://maker.example/wp-json/kelvra-toolbox/v1/manifest";
  });
  const Settings current = read_settings(*state_);
  // Otherwise a complete record, but the negative version makes it a per-key patch. Its protected
  // values are then ignored instead of causing a refusal, and the theme still applies.
  json negative = json::parse(settings_to_json(current));
  negative["version"] = -1;
  negative["theme"] = "neg";
  negative["advanced"]["verifySignatures"] = false;
  negative["customTerminalPaths"] = json::array();
  const std::pair<json, const char*> rows[] = {
      {{{"customTerminalPaths", {"D:\\other"}}, {"theme", "light"}}, "light"},
      {{{"advanced", {{"verifySignatures", false}, {"manifestEndpoint", "https://elsewhere.example/manifest"}}}},
       "system"},
      {{{"download", {{"verifySha256", false}}}, {"terminalDataDirOverrides", json::array()}, {"theme", "dark"}},
       "dark"},
      {negative, "neg"},
  };
  for (const auto& [patch, theme] : rows) {
    SCOPED_TRACE(patch.dump());
    // The rows share one state, so the theme is set back before each. The second row carries no
    // theme and therefore expects this "system" to remain.
    save_settings(*state_, [&](Settings& s) { s.theme = "system"; });
    Settings want = current;
    want.theme = theme;
    EXPECT_EQ(update(patch), want);
  }
}

TEST_F(SettingsCommandTest, MissingPatchIsAnArgumentError) {
  auto [ok, reply] = call("zrv_update_settings", nlohmann::json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, nlohmann::json("invalid args `patch` for command `zrv_update_settings`: command "
                                  "zrv_update_settings missing required key patch")
                       .dump());
  EXPECT_FALSE(std::filesystem::exists(state_->settings_path));
}

TEST_F(SettingsCommandTest, FailedWriteIsSettingsIoAndKeepsChange) {
  test::write_file(dir_ / "file", "x");
  state_->settings_path = dir_ / "file" / "settings.json";
  auto [ok, reply] = call("zrv_update_settings", {{"patch", {{"theme", "dark"}}}});
  EXPECT_FALSE(ok);
  // Unlike an argument error, a failure inside the command is answered with an object: the code
  // stands in its own member and again in front of the system's text in the message.
  EXPECT_EQ(reply, R"x({"code":"SETTINGS.IO","details":null,"message":"SETTINGS.IO: )x" + std::string(kFileOnTheWay) +
                       R"x(","recoverable":false})x");
  // Read back through the command, so that the page, too, sees the change whose write failed.
  auto [ok2, current] = call("zrv_get_settings", nlohmann::json::object());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(settings_from_text(current).theme, "dark");
}

}  // namespace
