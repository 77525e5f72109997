// Discovery end to end: real folder trees, a fake registry and process list, and the list that
// zrv_list_terminals answers through the dispatcher, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/platform.hpp"
#include "util/text.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/discovery.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/scans.hpp"
#include "sniffer/shell_link.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_fixture.hpp"

using namespace zrv;
using test::ExpectedTerminal;
using test::TerminalMachine;
namespace fs = std::filesystem;
using platform::RegistryHive;

namespace {

std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

std::string list_of(std::initializer_list<ExpectedTerminal> items) {
  std::string s = "[";
  for (const auto& e : items) {
    if (s.size() > 1) s += ',';
    s += e.json();
  }
  return s + "]";
}

TEST(TerminalDiscovery, EmptyComputerListsNothing) {
  TerminalMachine m;
  auto r = m.call("zrv_list_terminals");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "[]");
  m.fake.env->unset("APPDATA");
  m.fake.env->unset("ProgramFiles");
  EXPECT_EQ(m.call("zrv_list_terminals").json, "[]");
}

TEST(TerminalDiscovery, ProcessesEndingDuringTheScanNeverFailIt) {
  TerminalMachine m;
  // The real process list of this system, while other threads start and reap short-lived programs.
  m.state_->platform->processes = platform::make_default_platform()->processes;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&] {
      platform::ProcessStart quick;
#ifdef _WIN32
      // This test program again, running no test: Windows has no /bin/true.
      quick.program = *platform::current_executable();
      quick.arguments = {"--gtest_filter=-*"};
      quick.discard_output = true;
#else
      quick.program = "/bin/true";
#endif
      quick.wait = true;
      while (!stop) {
        // Only the ending matters here: a start the system refuses now and then (Wine, under this
        // churn) is no failure of the scan.
        try {
          m.state_->platform->processes->start(quick);
        } catch (const std::system_error&) {
        }
      }
    });
  int failures = 0;
  std::string first_failure;
  // Until 1,500 scans or ten seconds, whichever comes first (one scan in a few hundred met an ending
  // process before).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < until; ++i) {
    auto r = m.call("zrv_list_terminals");
    if (!r.ok && failures++ == 0) first_failure = r.json;
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

TEST(TerminalDiscovery, OneInstallationFoundBySeveralScansMergesIntoOneRecord) {
  TerminalMachine m;
  fs::path inst = m.make_install("Program Files/MetaTrader 4", true, false);
  const std::string hash = "0123456789ABCDEF0123456789ABCDEF";
  fs::path data = m.make_data(m.terminal_data_root() / hash, "MQL4", "Alpha Markets\r\n" + inst.string() + "\r\n");
  // Both registry views; the first view read decides the id (LastLogin 0 there).
  m.fake.registry->set_text(RegistryHive::CurrentUser, "Software\\MetaQuotes\\Terminal\\" + hash, "Path",
                            inst.string());
  m.fake.registry->set_dword(RegistryHive::CurrentUser, "Software\\MetaQuotes\\Terminal\\" + hash, "LastLogin", 0);
  m.fake.registry->set_text(RegistryHive::CurrentUser, "Software\\WOW6432Node\\MetaQuotes\\Terminal\\" + hash, "Path",
                            inst.string() + "/");
  m.fake.registry->set_dword(RegistryHive::CurrentUser, "Software\\WOW6432Node\\MetaQuotes\\Terminal\\" + hash,
                             "LastLogin", 7);
  // A sub-key whose name is not 32 bytes long is ignored.
  m.fake.registry->set_text(RegistryHive::CurrentUser, "Software\\MetaQuotes\\Terminal\\Common", "Path", inst.string());
  m.fake.processes->entries.push_back({42, inst / "TERMINAL.EXE", {}});
  m.fake.processes->entries.push_back({43, std::nullopt, {"/portable"}});

  ExpectedTerminal e;
  e.id = terminal_id(inst, 0u);
  e.platform = "MT4";
  e.install_path = canon(inst);
  e.data_dir = data.string();
  e.source_of_data = "registry_hash";  // 94 from the registry beats 92 from the app-data stage
  e.confidence = 94;
  e.status = "ready";
  e.broker = "Alpha Markets";
  e.last_login = 0;
  e.source = "app_data";  // rank 90 over the registry's 85
  e.running = true;       // the executable's name matches ignoring case
  auto r = m.call("zrv_list_terminals");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, list_of({e}));
  EXPECT_NE(e.id, terminal_id(inst, std::nullopt));
}

TEST(TerminalDiscovery, CustomPathsOverridesPortableLayoutAndFixedOrder) {
  TerminalMachine m;
  fs::path portable5 = m.make_install("apps/Portable5", false, true);
  fs::path custom4 = m.make_install("apps/Custom4", true, false);
  fs::path bad4 = m.make_install("apps/Bad4", true, false);
  fs::path layout4 = m.make_install("apps/Layout4", true, false);
  fs::create_directories(layout4 / "config");
  fs::create_directories(layout4 / "MQL4");
  fs::path pf_layout5 = m.make_install("Program Files/Layout5", false, true);
  fs::create_directories(pf_layout5 / "config");
  fs::create_directories(pf_layout5 / "MQL5");
  fs::path mine = m.make_data(m / "data/Mine", "MQL4");
  fs::create_directories(m / "data/NoMql");
  fs::path good = m.make_data(m / "data/Good", "MQL4");
  m.fake.processes->entries.push_back({7, portable5 / "terminal64.exe", {"-PORTABLE"}});
  // The registry knows Portable5, so the local search looks at its siblings in apps/.
  m.fake.registry->set_text(RegistryHive::CurrentUser,
                            "Software\\MetaQuotes\\Terminal\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Path",
                            portable5.string());

  Settings s;
  s.custom_terminal_paths = {portable5.string(), (custom4 / "terminal.exe").string(), bad4.string() + "/",
                             (m / "apps/Missing").string()};
  std::string upper_custom4 = m.root().string() + "/APPS/CUSTOM4";  // does not exist: compared as text
  s.terminal_data_dir_overrides = {
      {upper_custom4, mine.string()}, {bad4.string(), (m / "data/NoMql").string()}, {bad4.string(), good.string()}};
  m.set_settings(s);

  ExpectedTerminal bad, cust, lay, pf5, port;
  // Found first by the local search (as reached), then by its custom path: the first record stays.
  bad.id = terminal_id(bad4, std::nullopt);
  bad.platform = "MT4";
  bad.install_path = bad4.string();
  bad.detail = test::kUnresolvedDetail;
  bad.source = "custom";

  cust.id = terminal_id(custom4, std::nullopt);
  cust.platform = "MT4";
  cust.install_path = custom4.string();
  cust.data_dir = mine.string();
  cust.source_of_data = "manual_override";
  cust.confidence = 100;
  cust.status = "ready";
  cust.source = "custom";

  lay.id = terminal_id(layout4, std::nullopt);
  lay.platform = "MT4";
  lay.install_path = layout4.string();
  lay.data_dir = layout4.string();
  lay.source_of_data = "install_layout";
  lay.confidence = 55;
  lay.status = "ready";
  lay.portable = true;
  lay.source = "local_search";

  pf5.id = terminal_id(pf_layout5, std::nullopt);
  pf5.platform = "MT5";
  pf5.install_path = pf_layout5.string();
  pf5.detail = test::kUnresolvedDetail;
  pf5.source = "program_files";

  port.id = terminal_id(portable5, std::nullopt);
  port.platform = "MT5";
  port.install_path = portable5.string();
  port.data_dir = portable5.string();
  port.source_of_data = "portable_process";
  port.confidence = 98;
  port.status = "ready";
  port.portable = true;
  port.source = "custom";
  port.running = true;

  auto r = m.call("zrv_list_terminals");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, list_of({bad, cust, lay, pf5, port}));
}

TEST(TerminalDiscovery, SortsComponentByComponent) {
  TerminalMachine m;
  fs::path a = m.make_install("sort/F b", true, false);
  fs::path b = m.make_install("sort/F/sub", true, false);
  Settings s;
  s.custom_terminal_paths = {a.string(), b.string()};
  m.set_settings(s);
  auto list = discover_terminals(*m.state_->platform, s.custom_terminal_paths, {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].install_path, b);  // "F" is a leading part of "F b", although ' ' < '/' as text
  EXPECT_EQ(list[1].install_path, a);
}

TEST(TerminalDiscovery, UninstallEntryAndComputedDataFolder) {
  TerminalMachine m;
  fs::path inst = m.make_install("other/Broker5", false, true);
  fs::path data = m.make_data(m.terminal_data_root() / computed_data_folder_name(canon(inst)), "MQL5");
  const std::string key = "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{XYZ}";
  m.fake.registry->set_text(RegistryHive::LocalMachine, key, "DisplayName", "  XYZ MetaTrader 5 ");
  m.fake.registry->set_text(RegistryHive::LocalMachine, key, "DisplayIcon",
                            "\"" + (inst / "terminal64.exe").string() + "\",0");
  // A tool that is no terminal product: terminal.exe alone and an unrelated name are not enough.
  fs::path tool = m.make_install("misc/Tool", true, false);
  const std::string key2 = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";
  m.fake.registry->set_text(RegistryHive::CurrentUser, key2, "DisplayName", "Some Tool");
  m.fake.registry->set_text(RegistryHive::CurrentUser, key2, "InstallLocation", tool.string());

  ExpectedTerminal e;
  e.id = terminal_id(inst, std::nullopt);
  e.platform = "MT5";
  e.install_path = canon(inst);
  e.data_dir = data.string();
  e.source_of_data = "computed_hash";
  e.confidence = 75;
  e.status = "ready";
  e.broker = "XYZ MetaTrader 5";
  e.source = "uninstall";
  auto r = m.call("zrv_list_terminals");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, list_of({e}));
}

TEST(TerminalDiscovery, UnwritableDataFolderIsReportedInTheRecord) {
  TerminalMachine m;
  fs::path inst = m.make_install("apps/Deep4", true, false);
  // A data folder so deep that a probe folder inside its MQL4 folder exceeds the path length limit.
  fs::path deep = m.make_deep_folder("deep", 4045);
  fs::create_directories(deep / "MQL4");
  Settings s;
  s.custom_terminal_paths = {inst.string()};
  s.terminal_data_dir_overrides = {{inst.string(), deep.string()}};
  m.set_settings(s);
  auto list = discover_terminals(*m.state_->platform, s.custom_terminal_paths, s.terminal_data_dir_overrides);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].install_status, InstallStatus::DataDirNotWritable);
#ifdef _WIN32
  // Which error an over-long path gives on Windows depends on its version and long-path setting.
  EXPECT_TRUE(
      list[0].install_status_detail->starts_with("当前数据目录不可写，可能是识别到了错误目录或被系统安全策略拦截："))
      << *list[0].install_status_detail;
#else
  EXPECT_EQ(*list[0].install_status_detail,
            "当前数据目录不可写，可能是识别到了错误目录或被系统安全策略拦截：File name too long (os error 36)");
#endif
}

// The probe's of the MQL folder: what a discovery leaves there.
std::vector<std::string> probes_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".zarvio-install-probe-")) out.push_back(name);
  }
  return out;
}

// A scanner or the indexer opens a new folder for a moment, and Windows then refuses its removal: the
// discovery's write probe is removed with the wait for such a hold, a probe held longer still counts as
// written (the folder took it) and the next discovery removes it. A held probe made the terminal "not
// writable" and stayed behind.
TEST(TerminalDiscovery, AHeldWriteProbeNeitherMakesTheFolderUnwritableNorStays) {
  TerminalMachine m;
  fs::path inst = m.make_install("apps/Held4", true, false);
  const fs::path data = m / "held-data";
  fs::create_directories(data / "MQL4");
  const std::vector<std::string> custom = {inst.string()};
  const std::vector<TerminalDataDirOverride> overrides = {{inst.string(), data.string()}};
  const auto status = [&] {
    auto list = discover_terminals(*m.state_->platform, custom, overrides);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? InstallStatus::DataDirMissing : list[0].install_status;
  };

  // Held past the wait: here by a file put into it, around which no system removes a folder.
  std::vector<fs::path> made;
  WriteProbeHook old = set_write_probe_hook([&](const fs::path& probe) {
    made.push_back(probe);
    test::write_file(probe / "held", "x");
  });
  EXPECT_EQ(status(), InstallStatus::Ready);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(fs::exists(made[0]));
  fs::remove(made[0] / "held");  // the hold ends
  set_write_probe_hook(nullptr);
  EXPECT_EQ(status(), InstallStatus::Ready);
  EXPECT_EQ(probes_in(data / "MQL4"), std::vector<std::string>{});

#ifdef _WIN32
  // A passing hold: the folder open without delete sharing for a moment.
  std::thread release;
  set_write_probe_hook([&](const fs::path& probe) {
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    release = std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      CloseHandle(h);
    });
  });
  EXPECT_EQ(status(), InstallStatus::Ready);
  if (release.joinable()) release.join();
  EXPECT_EQ(probes_in(data / "MQL4"), std::vector<std::string>{});
#endif
  set_write_probe_hook(old);
}

TEST(TerminalDiscovery, CustomPathsNeedAnExistingProgramOnly) {
  TerminalMachine m;
  test::write_file(m / "c/Notes/readme.txt", "x");  // an existing file: its folder is taken as it is
  fs::create_directories(m / "c/Empty");            // a folder with neither executable: nothing
  Settings s;
  s.custom_terminal_paths = {(m / "c/Notes/readme.txt").string(), (m / "c/Empty").string(),
                             (m / "c/Notes/terminal.exe").string()};
  auto list = discover_terminals(*m.state_->platform, s.custom_terminal_paths, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].install_path, m / "c/Notes");
  EXPECT_EQ(list[0].source, TerminalSource::Custom);
}

TEST(TerminalDiscovery, OriginListNeedsThirtyTwoByteFoldersWithOriginTxt) {
  TerminalMachine m;
  fs::path inst = m.make_install("apps/MT4", true, false);
  const std::string name(32, 'C');
  m.make_data(m.terminal_data_root() / name, "MQL4", inst.string());
  m.make_data(m.terminal_data_root() / std::string(31, 'D'), "MQL4", inst.string());
  m.make_data(m.terminal_data_root() / std::string(32, 'E'), "MQL4");
  auto origins = build_origin_list(m.terminal_data_root(), {});
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(origins[0].first, m.terminal_data_root() / name);
  EXPECT_EQ(origins[0].second, fs::canonical(inst));
}

TEST(TerminalDiscovery, PathsThatAreNotUnicodeAreWrittenLossily) {
  TerminalMachine m;
#ifdef _WIN32
  // A Windows name that is not Unicode holds a lone surrogate.
  const fs::path bad_name = std::wstring(L"Bad") + wchar_t(0xD800) + L"Name";
  const fs::path inst = m.program_files() / bad_name / "MT4";
  std::error_code ec;
  fs::create_directories(inst, ec);
  if (ec || !fs::exists(inst)) GTEST_SKIP() << test::kNoLoneSurrogateNames;
  test::write_file(inst / "terminal.exe", "MZ");
#else
  fs::path inst = m.make_install("Program Files/Bad\xFFName/MT4", true, false);
#endif
  auto r = m.call("zrv_list_terminals");
  ASSERT_TRUE(r.ok) << r.json;
  auto list = nlohmann::json::parse(r.json);
  ASSERT_EQ(list.size(), 1u);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(list[0]["installPath"], text::path_text(m.program_files()) + sep + "Bad\xEF\xBF\xBDName" + sep + "MT4");
  EXPECT_EQ(list[0]["id"], terminal_id(inst, std::nullopt));
}

// ------------------------------------------------------------------------------------------------------
// Resolution and merge rules

struct ResolveFixture : ::testing::Test {
  TerminalMachine m;
  DiscoveryContext ctx;
  void SetUp() override {
    ctx.appdata_terminal_root = m.terminal_data_root();
    ctx.program_files_roots = {m.program_files()};
  }
};

TEST_F(ResolveFixture, InvalidOverrideHidesLaterOverridesForTheSameInstallation) {
  fs::path inst = m.make_install("x/MT4", true, false);
  fs::path good = m.make_data(m / "good", "MQL4");
  fs::path only5 = m.make_data(m / "only5", "MQL5");
  ctx.overrides = {{inst, only5}, {inst, good}};
  EXPECT_EQ(resolve_data_dir(inst, Platform::MT4, std::nullopt, ctx).source, DataDirSource::Unresolved);
  // A registry candidate holding only MQL5 is dropped for an MT4 terminal; the origin list then answers.
  ctx.origin_list = {{good, inst}};
  auto r = resolve_data_dir(inst, Platform::MT4, DataDirCandidate{only5, DataDirSource::RegistryHash}, ctx);
  EXPECT_EQ(r.source, DataDirSource::AppDataOrigin);
  EXPECT_EQ(r.data_dir, good);
}

TEST_F(ResolveFixture, PortableProcessNeedsNoMqlFolder) {
  fs::path inst = m.make_install("x/MT5", false, true);
  ctx.portable_process_keys.insert(normalized_path_key(inst));
  ctx.portable_shortcut_keys.insert(normalized_path_key(inst));
  auto r = resolve_data_dir(inst, Platform::MT5, std::nullopt, ctx);
  EXPECT_EQ(r.source, DataDirSource::PortableProcess);
  EXPECT_EQ(r.data_dir, inst);
  ctx.portable_process_keys.clear();
  EXPECT_EQ(resolve_data_dir(inst, Platform::MT5, std::nullopt, ctx).source, DataDirSource::PortableShortcut);
}

TEST_F(ResolveFixture, InstallLayoutOnlyOutsideProgramFiles) {
  for (const char* rel : {"Program Files/A", "Program Files Extra/A"}) {
    fs::path inst = m.make_install(rel, false, true);
    fs::create_directories(inst / "config");
    fs::create_directories(inst / "MQL5");
  }
  EXPECT_EQ(resolve_data_dir(m / "Program Files/A", Platform::MT5, std::nullopt, ctx).source,
            DataDirSource::Unresolved);
  EXPECT_EQ(resolve_data_dir(m / "Program Files Extra/A", Platform::MT5, std::nullopt, ctx).source,
            DataDirSource::InstallLayout);
}

TEST_F(ResolveFixture, MergeKeepsIdentityAndTakesBetterEvidence) {
  fs::path inst = m.make_install("x/MT4", true, false);
  fs::path d1 = m.make_data(m / "d1", "MQL4");
  fs::path d2 = m.make_data(m / "d2", "MQL4");
  DiscoveryMap map;
  merge_terminal_candidate(map,
                           build_terminal_info(inst, {}, Platform::MT4, std::nullopt, TerminalSource::ProgramFiles));
  // A later candidate whose folder exists replaces a record without one, whatever the confidence.
  merge_terminal_candidate(map, build_terminal_info(inst, {d1, DataDirSource::InstallLayout}, Platform::MT4, 5u,
                                                    TerminalSource::LocalSearch));
  // Equal confidence with both folders present keeps the first.
  merge_terminal_candidate(
      map, build_terminal_info(inst, {d2, DataDirSource::InstallLayout}, Platform::MT4, 9u, TerminalSource::Shortcut));
  ASSERT_EQ(map.records().size(), 1u);
  const auto& t = map.records()[0];
  EXPECT_EQ(t.id, terminal_id(inst, std::nullopt));
  EXPECT_EQ(t.data_dir, d1);
  EXPECT_EQ(t.last_login, 5u);
  EXPECT_EQ(t.source, TerminalSource::Shortcut);
  EXPECT_EQ(t.install_path, inst);
}

TEST(TerminalScans, ShortcutBytesInEveryEncoding) {
  using namespace std::string_literals;
  std::string utf8 = "\x4c\0\0\0 C:\\MT4\\terminal.exe\0/Portable"s;
  auto [t1, p1] = read_shortcut_bytes(utf8);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_TRUE(p1);
  // UTF-16 starting at an odd byte offset.
  std::string u16 = "X";
  for (char c : std::string("D:\\MT5\\terminal64.exe -portable=1")) {
    u16 += c;
    u16 += '\0';
  }
  auto [t2, p2] = read_shortcut_bytes(u16);
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].string(), "D:\\MT5\\terminal64.exe");
  EXPECT_FALSE(p2);
}

// A shortcut as the shell saves it on a Chinese Windows: its target's full path only in the location
// information, in the ANSI code page (GBK), as nothing of it needs more; its arguments in UTF-16.
std::string shell_link_with_ansi_path(std::string_view ansi_path, std::u16string_view arguments) {
  using namespace std::string_literals;
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::uint32_t flags = 0x02 | 0x20 | 0x80;  // location information, arguments, Unicode strings
  std::string link = u32(0x4C) + "\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"s + u32(flags);
  link.resize(0x4C, '\0');
  const std::string volume = u32(17) + u32(3) + u32(0x12345678) + u32(16) + "\0"s;  // a fixed disk, no label
  const std::string base = std::string(ansi_path) + "\0"s;
  const std::uint32_t header = 0x1C, volume_at = header, base_at = volume_at + 17, suffix_at = base_at + base.size();
  const std::string info_body = u32(header) + u32(1) + u32(volume_at) + u32(base_at) + u32(0) + u32(suffix_at);
  link += u32(4 + info_body.size() + volume.size() + base.size() + 1) + info_body + volume + base + "\0"s;
  link += std::string{static_cast<char>(arguments.size()), '\0'};
  for (char16_t c : arguments) link += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return link + u32(0);  // the end of the extra data
}

TEST(TerminalScans, AShortcutsTargetIsReadInTheSystemsCodePage) {
  const std::string gbk = "C:\\\xBD\xBB\xD2\xD7\\MT4 \xC4\xA3\xC4\xE2\xD5\xCB\xBB\xA7\\terminal.exe";
  const std::string bytes = shell_link_with_ansi_path(gbk, u"/portable");
  const auto link = read_shell_link(bytes, 936);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, "C:\\交易\\MT4 模拟账户\\terminal.exe");
  EXPECT_EQ(link->arguments, "/portable");
  auto [targets, portable] = read_shortcut_bytes(bytes, 936);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(text::path_text(targets[0]), "C:\\交易\\MT4 模拟账户\\terminal.exe");
  EXPECT_TRUE(portable);
  // Another system's code page reads other characters; bytes that are no shell link give no link.
  EXPECT_NE(read_shell_link(bytes, 1252)->target, link->target);
  EXPECT_FALSE(read_shell_link(bytes.substr(0, 0x40), 936));
  EXPECT_FALSE(read_shell_link(bytes.substr(0, 0x60), 936)->target);  // cut short: no target
}

TEST(TerminalScans, ShortcutFilesAreBoundedByDepth) {
  test::TempDir tmp;
  test::write_file(tmp / "a/b/c/d/e/ok.LNK", "");
  test::write_file(tmp / "a/b/c/d/e/f/too-deep.lnk", "");
  test::write_file(tmp / "a/other.txt", "");
  std::vector<fs::path> files;
  collect_shortcut_files(tmp.path(), files, 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "ok.LNK");
}

// Real shortcuts take a few kilobytes: a larger file named so is not read, nor is anything but a
// regular file (a pipe on the desktop would hold every discovery for ever).
TEST(TerminalScans, OnlyRegularShortcutFilesOfBoundedSizeAreRead) {
  using namespace std::string_literals;
  TerminalMachine m;
  const fs::path desktop = m / "User/Desktop";
  const std::string link = "\x4c\0\0\0 C:\\MT4\\terminal.exe\0"s;
  test::write_file(desktop / "small.lnk", link);
  // Its start alone would name a terminal.
  test::write_file(desktop / "movie.lnk", link);
  fs::resize_file(desktop / "movie.lnk", kMaxShortcutBytes + 1);
  const auto small = read_shortcut_file(desktop / "small.lnk");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->first.size(), 1u);
  EXPECT_FALSE(read_shortcut_file(desktop / "movie.lnk"));
#ifndef _WIN32
  test::make_fifo(desktop / "pipe.lnk");
  EXPECT_TRUE(test::finishes_despite_fifo(desktop / "pipe.lnk", [&] {
    EXPECT_FALSE(read_shortcut_file(desktop / "pipe.lnk"));
    EXPECT_TRUE(m.call("zrv_list_terminals").ok);
  }));
#endif
  std::vector<fs::path> files;
  collect_shortcut_files(desktop, files, 0);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{desktop / "movie.lnk", desktop / "small.lnk"}));
}

TEST(TerminalScans, FolderSearchBoundsAndSkippedNames) {
  TerminalMachine m;
  fs::path two = m.make_install("Program Files/Vendor/MT4", true, false);
  m.make_install("Program Files/1/2/3/4/MT4", true, false);
  m.make_install("Program Files/WINDOWS/MT4", true, false);
  m.make_install("Program Files/x/node_modules/MT4", true, false);
  DiscoveryContext ctx;
  auto found = find_terminals_under({m.program_files()}, 4, 6000, TerminalSource::ProgramFiles, ctx);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].install_path, two);
  // The folder counter is shared by all roots: the root itself counts.
  EXPECT_TRUE(find_terminals_under({m.program_files()}, 4, 1, TerminalSource::ProgramFiles, ctx).empty());
}

// What the search takes from one listing of each folder: a folder below a root that is also a root is
// searched once; a program's name in another letter case counts where the file system ignores case; a
// link to the program counts, a link to a folder is not followed.
TEST(TerminalScans, FolderSearchTakesEachFolderOnceAndFollowsNoFolderLink) {
  TerminalMachine m;
  const fs::path pf = m.program_files();
  const fs::path a = m.make_install("Program Files/A/MT4", true, false);
  fs::create_directories(pf / "B" / "MT5");
  test::write_file(pf / "B" / "MT5" / "TERMINAL64.EXE", "MZ");
  DiscoveryContext ctx;
  const auto found = [&](const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const auto& t : find_terminals_under(roots, 4, 6000, TerminalSource::ProgramFiles, ctx))
      out.push_back(t.install_path);
    std::sort(out.begin(), out.end());
    return out;
  };
#ifdef _WIN32
  std::vector<fs::path> expected{a, pf / "B" / "MT5"};
#else
  std::vector<fs::path> expected{a};
#endif
  EXPECT_EQ(found({pf, pf / "A"}), expected);

  const fs::path elsewhere = m.make_install("elsewhere/MT4", true, false);
  if (!test::try_make_symlink(elsewhere.parent_path(), pf / "C", true)) GTEST_SKIP() << test::kNoSymlinks;
  fs::create_directories(pf / "D" / "MT4");
  ASSERT_TRUE(test::try_make_symlink(elsewhere / "terminal.exe", pf / "D" / "MT4" / "terminal.exe", false));
  expected.push_back(pf / "D" / "MT4");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found({pf}), expected);
}

// The searches of one discovery share their listings: a folder the program-files search listed at its
// depth bound, without looking below it, still leads the search beside a terminal found elsewhere to
// the folders below. Under a memo held across discoveries the folders are walked once: a terminal laid
// out in between is not seen until a fresh discovery.
TEST(TerminalScans, FolderSearchMemoListsEachFolderOnce) {
  TerminalMachine m;
  const fs::path first = m.make_install("Program Files/A/MT4", true, false);
  // At depth 5 the program-files search does not reach them; the registry names the first.
  const fs::path deep = m.make_install("Program Files/1/2/3/4/MT4", true, false);
  const fs::path beside = m.make_install("Program Files/1/2/3/4/MT5", false, true);
  m.fake.registry->set_text(RegistryHive::CurrentUser, "Software\\MetaQuotes\\Terminal\\" + std::string(32, 'D'),
                            "Path", text::path_text(deep));
  const auto installs = [&] {
    std::vector<fs::path> out;
    for (const auto& t : discover_terminals(*m.state_->platform, {}, {})) out.push_back(t.install_path);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<fs::path> before{deep, beside, first};
  std::vector<fs::path> after;
  {
    const FolderSearchMemo one_walk;
    EXPECT_EQ(installs(), before);
    after = before;
    after.push_back(m.make_install("Program Files/B/MT4", true, false));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(installs(), before);
  }
  EXPECT_EQ(installs(), after);
}

}  // namespace
