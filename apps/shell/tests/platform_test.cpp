// The platform services: the process list (/proc, or the system's on Windows), programs started from
// an argument vector, known folders from environment variables, registry value texts, real paths and
// the link-safe delete of what the program owns; and the Windows decisions that are pure functions of
// text (command lines, launch at log-in, the registry walk), on every build.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "commands/account/account_commands.hpp"
#include "error/app_error.hpp"
#include "platform/file_presence.hpp"
#include "platform/links.hpp"
#include "platform/held_folders.hpp"
#include "platform/platform.hpp"
#include "platform/real_path.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

TEST(PortablePlatform, ProcessListHasThisProcessWithItsPath) {
  auto p = platform::make_default_platform();
  auto list = p->processes->list();
#ifdef _WIN32
  const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  const auto pid = static_cast<std::uint32_t>(getpid());
#endif
  auto self = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pid == pid; });
  ASSERT_NE(self, list.end());
  ASSERT_TRUE(self->executable.has_value());
#ifdef _WIN32
  wchar_t own[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  EXPECT_TRUE(fs::equivalent(*self->executable, fs::path(own))) << *self->executable << " " << fs::path(own);
#else
  EXPECT_EQ(*self->executable, fs::read_symlink("/proc/self/exe"));
#endif
}

#ifdef _WIN32
// Windows starts a program with one command line that the program splits again: the arguments must
// come back exactly, quotes, backslashes and all, with nothing expanded. This test program plays the
// started program, which writes its last argument into out.txt in its working folder.
TEST(PortablePlatform, StartPassesArgumentsUnchangedAndWaits) {
  if (test::child_role() == "write-last-argument") {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring last = argv[argc - 1];
    std::ofstream("out.txt", std::ios::binary) << text::utf16_to_utf8_lossy(std::u16string(last.begin(), last.end()));
    std::exit(3);
  }
  test::TempDir tmp;
  auto p = platform::make_default_platform();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::ProcessStart req;
  req.program = *platform::current_executable();
  const std::string tricky = "a \"b\" c\\\" d\\ & %PATH% ; $(x) 指标\\";
  req.arguments = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(), tricky};
  req.working_dir = tmp.path();
  req.wait = true;
  req.discard_output = true;
  {
    test::ScopedEnv role(test::kChildRoleVariable, "write-last-argument");
    EXPECT_EQ(p->processes->start(req), 3);
  }
  EXPECT_EQ(test::read_file(tmp / "out.txt"), tricky);

  req.program = tmp / "missing-program.exe";
  EXPECT_THROW(p->processes->start(req), std::system_error);
}
#else
TEST(PortablePlatform, StartPassesArgumentsWithoutAShellAndWaits) {
  test::TempDir tmp;
  auto p = platform::make_default_platform();
  platform::ProcessStart req;
  req.program = "/bin/sh";
  // The argument reaches the program unchanged: no shell parses "$(...)" or ";" in it.
  req.arguments = {"-c", "printf '%s' \"$0\" > out.txt; exit 3", "a;$(touch pwned)"};
  req.working_dir = tmp.path();
  req.wait = true;
  EXPECT_EQ(p->processes->start(req), 3);
  EXPECT_EQ(test::read_file(tmp / "out.txt"), "a;$(touch pwned)");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));

  req.program = tmp / "missing-program";
  try {
    p->processes->start(req);
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}
#endif

TEST(PortablePlatform, KnownFoldersFromEnvironment) {
  test::FakeEnvironment env;
  env.set("APPDATA", "/home/u/roaming");
  env.set("ProgramData", "/pd");
  EXPECT_EQ(env.known_folder(platform::KnownFolder::RoamingAppData), fs::path("/home/u/roaming"));
  EXPECT_EQ(env.known_folder(platform::KnownFolder::StartMenuPrograms),
            fs::path("/home/u/roaming/Microsoft/Windows/Start Menu/Programs"));
  EXPECT_EQ(env.known_folder(platform::KnownFolder::CommonStartMenuPrograms),
            fs::path("/pd/Microsoft/Windows/Start Menu/Programs"));
  EXPECT_FALSE(env.known_folder(platform::KnownFolder::Desktop).has_value());
  EXPECT_FALSE(env.known_folder(platform::KnownFolder::ProgramFiles).has_value());
}

TEST(PortablePlatform, RegistryTexts) {
  auto v = platform::registry_text_value("C:\\Pfad\\\xC3\xA4");
  EXPECT_EQ(platform::registry_value_text(v), "C:\\Pfad\\\xC3\xA4");
  v.data.insert(v.data.end() - 2, {0x00, 0xD8});  // an unpaired surrogate before the terminator
  EXPECT_EQ(platform::registry_value_text(v), "C:\\Pfad\\\xC3\xA4\xEF\xBF\xBD");
  platform::RegistryValue dword{platform::kRegDword, {1, 0, 0, 0}};
  EXPECT_FALSE(platform::registry_value_text(dword).has_value());
  EXPECT_FALSE(platform::make_empty_registry()->subkeys(platform::RegistryHive::CurrentUser, "Software").has_value());
}

TEST(WindowsCommandLine, ArgumentsAreQuotedByTheUsualRulesAndTheProgramsOwn) {
  using platform::Quoting;
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    Quoting quoting;
    const char* line;
  };
  const Case cases[] = {
      {"C:\\Windows\\explorer.exe", {"C:\\a,b;c"}, Quoting::Explorer, "C:\\Windows\\explorer.exe \"C:\\a,b;c\""},
      {"C:\\Windows\\explorer.exe", {"C:\\plain"}, Quoting::Explorer, "C:\\Windows\\explorer.exe C:\\plain"},
      // Commas are Explorer's concern alone.
      {"C:\\t\\p.exe", {"a,b", "x;y", "&"}, Quoting::Usual, "C:\\t\\p.exe a,b x;y &"},
      {"C:\\Program Files\\p.exe",
       {"", "two words", "tab\there"},
       Quoting::Usual,
       "\"C:\\Program Files\\p.exe\" \"\" \"two words\" \"tab\there\""},
      // Backslashes double only before a quote, and before the closing quote.
      {"p.exe",
       {"a\"b", "a\\\"b", "c:\\dir\\", "c:\\my dir\\"},
       Quoting::Usual,
       "p.exe \"a\\\"b\" \"a\\\\\\\"b\" c:\\dir\\ \"c:\\my dir\\\\\""},
      {"r.exe", {"dll,Entry", "x", "a b"}, Quoting::QuotedAfterFirst, "r.exe dll,Entry \"x\" \"a b\""},
  };
  for (const auto& c : cases) {
    platform::ProcessStart r;
    r.program = text::path_from_text(c.program);
    r.arguments = c.arguments;
    r.quoting = c.quoting;
    EXPECT_EQ(platform::windows_command_line_text(r), c.line) << c.program;
  }
}

// rundll32 reads "url.dll,FileProtocolHandler" itself and must get it bare; the address goes to the
// handler quoted, so that its ampersands and commas stay in it, and percent-encoded where it is not
// plain ASCII.
TEST(WindowsCommandLine, AddressesGoToTheUrlHandlerWhole) {
  struct Case {
    const char* address;
    const char* line;
  };
  const Case cases[] = {
      {"https://www.kelvra.example/", "url.dll,FileProtocolHandler \"https://www.kelvra.example/\""},
      {"https://h.example/p?a=1&b=2,3;4", "url.dll,FileProtocolHandler \"https://h.example/p?a=1&b=2,3;4\""},
      {"", "url.dll,FileProtocolHandler \"\""},
      // url.dll turns the address into the ANSI code page: what it cannot hold would arrive as "?".
      {"https://h.example/a b\"c", "url.dll,FileProtocolHandler \"https://h.example/a b%22c\""},
      {"https://h.example/\xF0\x9F\x93\x88?q=\xE9\xBB\x84\xE9\x87\x91%20",
       "url.dll,FileProtocolHandler \"https://h.example/%F0%9F%93%88?q=%E9%BB%84%E9%87%91%20\""},
  };
  for (const auto& c : cases) {
    const auto r = url_handler_start(text::path_from_text("C:\\Windows\\System32"), c.address);
    EXPECT_EQ(r.arguments.at(1), url_handler_address(c.address));
    EXPECT_EQ(platform::windows_command_line_text(r), std::string(text::path_text(r.program)) + " " + c.line)
        << c.address;
  }
}

TEST(WindowsAutostartRule, OnOnlyForThisProgramAndNotSwitchedOffInTheStartUpList) {
  const std::string exe = "C:\\Users\\Zo\u00eb\\AppData\\Local\\Kelvra\\zarvio_shell.exe";
  using Bytes = std::vector<std::uint8_t>;
  const Bytes on = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes off = {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
  struct Case {
    std::optional<std::string> run;
    std::optional<Bytes> approved;
    bool enabled;
  };
  const Case cases[] = {
      {"\"" + exe + "\"", std::nullopt, true},
      {"\"" + exe + "\"", on, true},
      {"\"" + exe + "\"", Bytes{0x06}, true},
      {"\"" + exe + "\"", off, false},
      {"\"" + exe + "\"", Bytes{0x07}, false},
      {"\"" + exe + "\"", Bytes{0x01}, false},
      {"\"" + exe + "\"", Bytes{}, true},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      // Another letter case, the other separator, arguments after the program, no quotes.
      {"\"C:/USERS/ZO\u00cb/appdata/local/kelvra/ZARVIO_SHELL.EXE\" --minimized", std::nullopt, true},
      {exe + " --minimized", std::nullopt, true},
      {"\\\\?\\" + exe, std::nullopt, true},
      // A program of the same name in another folder, or another program: off.
      {"\"C:\\Program Files\\Kelvra\\zarvio_shell.exe\"", std::nullopt, false},
      {"\"" + exe + ".bak\"", std::nullopt, false},
      {"\"C:\\Users\\Zo\u00eb\\AppData\\Local\\Kelvra\"", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::windows_autostart_on(c.run, c.approved, exe), c.enabled) << c.run.value_or("<none>");
  EXPECT_EQ(platform::run_command_program("C:\\Program Files\\K\\k.exe /x"), "C:\\Program Files\\K\\k.exe");
  EXPECT_EQ(platform::run_command_program("\"C:\\a b\\k.exe\"/x"), "C:\\a b\\k.exe");
  EXPECT_EQ(platform::run_command_program("k.exec.exe"), "k.exec.exe");
  EXPECT_FALSE(platform::run_command_program("   ").has_value());
}

// A key deleted while it is walked answers the same error for every index: the walk must end there.
TEST(WindowsRegistryWalk, StopsOnEveryErrorButMoreData) {
  using platform::RegistryWalkStep;
  const std::pair<long, RegistryWalkStep> cases[] = {
      {0, RegistryWalkStep::Take},     // ERROR_SUCCESS
      {234, RegistryWalkStep::Skip},   // ERROR_MORE_DATA
      {259, RegistryWalkStep::Stop},   // ERROR_NO_MORE_ITEMS
      {1018, RegistryWalkStep::Stop},  // ERROR_KEY_DELETED
      {5, RegistryWalkStep::Stop},     // ERROR_ACCESS_DENIED
      {6, RegistryWalkStep::Stop},     // ERROR_INVALID_HANDLE
  };
  for (auto [status, step] : cases) EXPECT_EQ(platform::registry_walk_step(status), step) << status;
}

// What a folder of the program's holds is deleted; a link inside it goes as a link, and what it leads to
// stays whole. Wine makes no links or junctions (see try_make_symlink): there the read-only parts run
// and the links are checked on Linux, whose symbolic links stand in for junctions.
TEST(OwnedTree, LinksGoAsLinksAndReadOnlyFilesGoToo) {
  test::TempDir tmp;
  const fs::path tree = tmp / "backups" / "rsi-t1-20240101-000000", outside = tmp / "terminal" / "MQL4";
  fs::create_directories(tree / "Indicators");
  fs::create_directories(outside / "Experts");
  test::write_file(tree / "Indicators" / "a.ex4", "a");
  test::write_file(outside / "Experts" / "b.ex4", "b");
  test::write_file(tree / "_backup-meta.json", "{}");
  test::make_read_only(tree / "Indicators" / "a.ex4");
  const bool folder_link = test::try_make_symlink(outside, tree / "Indicators" / "linked", true);
  const bool file_link = test::try_make_symlink(outside / "Experts" / "b.ex4", tree / "b-link.ex4", false);

  std::error_code ec;
  const auto removed = remove_owned_tree(tree, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(removed, 4u + (folder_link ? 1 : 0) + (file_link ? 1 : 0));
  EXPECT_EQ(test::read_file(outside / "Experts" / "b.ex4"), "b");
  EXPECT_TRUE(fs::exists(tmp / "backups"));
  // A missing tree is no error; a link given itself goes as a link.
  EXPECT_EQ(remove_owned_tree(tree, ec), 0u);
  EXPECT_FALSE(ec);
  if (!test::try_make_symlink(outside, tmp / "stage-link", true)) GTEST_SKIP() << test::kNoSymlinks;
  EXPECT_EQ(remove_owned_tree(tmp / "stage-link", ec), 1u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(outside / "Experts" / "b.ex4"), "b");
}

// A folder swapped for a link (to a folder of the trader's, say) while the removal walks the tree goes as
// the link it has become: what the link leads to stays whole. By its path, and inside a held parent folder
// (the backups folder of a delete). Links on Linux only: Wine makes none (see try_make_symlink).
TEST(OwnedTree, AFolderSwappedForALinkDuringTheWalkGoesAsALink) {
  test::TempDir tmp;
  const fs::path backups = tmp / "backups", outside = tmp / "outside", tree = backups / "b";
  fs::create_directories(outside / "Experts");
  test::write_file(outside / "keep.ex4", "keep");
  test::write_file(outside / "Experts" / "keep.ex4", "keep");
  if (!test::try_make_symlink(outside, tmp / "probe", true)) GTEST_SKIP() << test::kNoSymlinks;
  fs::remove(tmp / "probe");
  for (const bool held_parent : {false, true}) {
    SCOPED_TRACE(held_parent);
    fs::create_directories(tree / "Indicators" / "Sub");
    test::write_file(tree / "Indicators" / "Sub" / "a.ex4", "a");
    test::write_file(tree / "Indicators" / "c.ex4", "c");
    const fs::path moved = tmp / ("moved-" + std::to_string(held_parent));
    int swaps = 0;
    set_owned_tree_hook([&](const fs::path& rel) {
      if (rel != fs::path("b") / "Indicators" / "Sub") return;
      fs::rename(tree / "Indicators" / "Sub", moved);
      fs::create_directory_symlink(outside, tree / "Indicators" / "Sub");
      ++swaps;
    });
    std::error_code ec;
    std::uintmax_t removed = 0;
    if (held_parent) {
      HeldFolders held(backups, {});
      removed = held.remove_tree(tree, ec);
    } else {
      removed = remove_owned_tree(tree, ec);
    }
    set_owned_tree_hook({});
    EXPECT_EQ(swaps, 1);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(removed, 4u);  // c.ex4, the link, Indicators, the tree
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.ex4"), "keep");
    EXPECT_EQ(test::read_file(outside / "Experts" / "keep.ex4"), "keep");
    EXPECT_EQ(test::read_file(moved / "a.ex4"), "a");  // moved out of the tree before it was reached
  }
}

// Deep nesting, read-only files (and on Windows read-only folders), and a file another program holds
// open sharing deletes, as a scanner does, until a moment later: all of it goes.
TEST(OwnedTree, NestedReadOnlyAndHeldFilesGo) {
  test::TempDir tmp;
  const fs::path tree = tmp / "stage-1";
  fs::path deep = tree;
  for (int i = 0; i < 12; ++i) {
    deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    test::write_file(deep / "f.ex4", "f");
  }
  test::make_read_only(deep / "f.ex4");
  const fs::path held_file = tree / "d0" / "held.ex4";
  test::write_file(held_file, "held");
#ifdef _WIN32
  SetFileAttributesW((tree / "d0" / "d1").c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE h = CreateFileW(held_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread holder([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(h);
  });
#else
  std::ifstream held(held_file);
  ASSERT_TRUE(held.good());
#endif
  std::error_code ec;
  const auto removed = remove_owned_tree(tree, ec);
#ifdef _WIN32
  holder.join();
#endif
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(removed, 12u * 2 + 2);  // each folder with its file, the held file, the tree
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(tmp.path()));
  // A name that is not one name is refused, and nothing goes.
  fs::create_directories(tree / "x");
#ifdef _WIN32
  const OpenFolder none = INVALID_HANDLE_VALUE;
#else
  const OpenFolder none = -1;
#endif
  for (const fs::path& leaf : {fs::path(""), fs::path(".."), fs::path("stage-1") / "x"}) {
    EXPECT_EQ(remove_owned_tree_in(none, leaf, ec), 0u);
    EXPECT_EQ(ec, std::errc::invalid_argument) << leaf;
  }
  EXPECT_TRUE(fs::exists(tree / "x"));
}

// The real path of an existing file: "." and ".." and links resolved. (The Windows-only parts, letter
// case on disk, short names and the extended-length prefixes, are checked in windows_services_test.)
TEST(RealPath, ResolvesDotsAndLinksAndFailsForMissingPaths) {
  test::TempDir tmp;
  const fs::path folder = tmp / "Terminal Folder";
  fs::create_directories(folder / "MQL4");
  std::error_code ec;
  const fs::path real = real_path(folder, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(real.is_absolute());
  EXPECT_EQ(real_path(folder / "MQL4" / ".." / "." / "MQL4", ec), real / "MQL4");
  EXPECT_TRUE(real_path(folder / "missing", ec).empty());
  EXPECT_TRUE(ec);
  if (!test::try_make_symlink(folder, tmp / "linked", true)) GTEST_SKIP() << test::kNoSymlinks;
  EXPECT_EQ(real_path(tmp / "linked" / "MQL4", ec), real / "MQL4");
}

// The gate a change's paths pass: inside the terminal's data folder (itself included) or strictly below
// one of the program's folders, once ".." and links are resolved; a path that cannot be read is neither.
TEST(HeldFolders, AdmitsWhatLiesInsideAsWrittenOrOnceDotsAndLinksAreResolved) {
  test::TempDir tmp;
  const fs::path data = tmp / "terminal", backups = tmp / "appdata" / "backups";
  fs::create_directories(data / "MQL4" / "Indicators");
  fs::create_directories(backups / "rsi-t1-1");
  fs::create_directories(tmp / "victim");
  HeldFolders gate(data, {backups});
  struct Case {
    fs::path path;
    GateRoot root;
    GateVerdict verdict;
  };
  const std::vector<Case> cases{
      {data, GateRoot::Terminal, GateVerdict::Inside},
      {data / "MQL4" / "Indicators" / "A.ex4", GateRoot::Terminal, GateVerdict::Inside},
      {data / "MQL4" / "New" / "Deeper" / "A.ex4", GateRoot::Terminal, GateVerdict::Inside},
      {data / "MQL4" / ".." / "MQL4" / "A.ex4", GateRoot::Terminal, GateVerdict::Inside},
      {data / "MQL4" / ".." / ".." / "victim" / "b.txt", GateRoot::Terminal, GateVerdict::Outside},
      {data / "missing" / ".." / ".." / "victim", GateRoot::Terminal, GateVerdict::Outside},
      {tmp / "terminal2" / "MQL4", GateRoot::Terminal, GateVerdict::Outside},
      {tmp / "victim" / "b.txt", GateRoot::Terminal, GateVerdict::Outside},
      {backups / "rsi-t1-1" / "Indicators" / "A.ex4", GateRoot::Program, GateVerdict::Inside},
      {backups, GateRoot::Program, GateVerdict::Outside},
      {backups / ".." / "library.json", GateRoot::Program, GateVerdict::Outside},
      {data / "MQL4" / "A.ex4", GateRoot::Program, GateVerdict::Outside},
      {backups / "rsi-t1-1" / "A.ex4", GateRoot::Terminal, GateVerdict::Outside},
      {fs::path(), GateRoot::Terminal, GateVerdict::Outside},
  };
  for (const auto& c : cases) EXPECT_EQ(gate.judge(c.path, c.root), c.verdict) << c.path;
  EXPECT_THROW(gate.check(tmp / "victim" / "b.txt", GateRoot::Terminal), AppError);
  EXPECT_EQ(gate.check(data / "MQL4", GateRoot::Terminal), data / "MQL4");
  try {
    const HeldFolders missing(tmp / "gone", {});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployDataDirUnresolved);
  }
#ifndef _WIN32
  // A place that cannot be read is not taken for inside or outside. (Windows takes ".." out of a path by
  // its text, as the system itself does: nothing there is read to judge it.)
  set_presence_fault([&](const fs::path& p) {
    return p.filename() == "Indicators" ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  EXPECT_EQ(gate.judge(data / "MQL4" / "Indicators" / ".." / "A.ex4", GateRoot::Terminal), GateVerdict::CannotTell);
  set_presence_fault(nullptr);
#endif
  // A folder link of the trader's on the way is followed; ".." after it leaves what it leads to.
  if (!test::try_make_symlink(tmp / "victim", data / "MQL4" / "out", true)) GTEST_SKIP() << test::kNoSymlinks;
  EXPECT_EQ(gate.judge(data / "MQL4" / "out" / "b.txt", GateRoot::Terminal), GateVerdict::Inside);
  EXPECT_EQ(gate.judge(data / "MQL4" / "out" / ".." / "Indicators", GateRoot::Terminal), GateVerdict::Outside);
  ASSERT_TRUE(test::try_make_symlink(data / "MQL4" / "Indicators", tmp / "link-in", true));
  EXPECT_EQ(gate.judge(tmp / "link-in" / "A.ex4", GateRoot::Terminal), GateVerdict::Inside);
}

// Copies flushed together: each is made beside its target inside the held folder, which keeps the target
// as it was until the copy takes its name (a read-only one replaced all the same); a copy dropped, or one
// whose source is missing, leaves nothing behind.
TEST(HeldFolders, CopiesMadeBesideTheirTargetsTakeTheirNamesOnlyWhenPutInPlace) {
  test::TempDir tmp;
  const fs::path data = tmp / "terminal", ind = data / "MQL4" / "Indicators", undo = tmp / "undo";
  fs::create_directories(ind);
  fs::create_directories(undo);
  test::write_file(undo / "backup.ex4", "earlier");
  test::write_file(ind / "installed.ex4", "current");
  test::make_read_only(ind / "installed.ex4");
  HeldFolders held(data, {undo});
  ASSERT_TRUE(held.hold(ind));
  std::error_code ec;
  const fs::path copy = held.copy_beside(undo / "backup.ex4", ind / "installed.ex4", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(copy.parent_path(), fs::path());
  EXPECT_NE(copy.string().find(kCopyPartSuffix), std::string::npos) << copy;
  EXPECT_EQ(test::read_file(ind / "installed.ex4"), "current");
  EXPECT_EQ(test::read_file(ind / copy), "earlier");
  FlushBatch batch;
  batch.add_file(ind / copy);
  ASSERT_FALSE(batch.flush());
  held.put_copy_in_place(copy, ind / "installed.ex4", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(ind / "installed.ex4"), "earlier");

  const fs::path dropped = held.copy_beside(undo / "backup.ex4", ind / "other.ex4", ec);
  ASSERT_FALSE(ec) << ec.message();
  held.drop_copy(dropped, ind / "other.ex4");
  EXPECT_TRUE(held.copy_beside(undo / "missing.ex4", ind / "other.ex4", ec).empty());
  EXPECT_TRUE(ec);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(ind)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"installed.ex4"});
}

// A change's folders are held as planned: the trader's link on the way is followed when it plans, and a
// folder swapped afterwards for a link to elsewhere is found (the change stops) while every write still
// lands in the folder held, never where the swapped path leads. Folders the change makes are plain ones.
TEST(HeldFolders, ActInTheFolderHeldAndFindItSwapped) {
  test::TempDir tmp;
  const fs::path data = tmp / "terminal", drive = tmp / "other-drive" / "MQL4", outside = tmp / "outside";
  fs::create_directories(data);
  fs::create_directories(drive / "Indicators");
  fs::create_directories(outside);
  if (!test::try_make_symlink(drive, data / "MQL4", true)) GTEST_SKIP() << test::kNoSymlinks;
  const fs::path ind = data / "MQL4" / "Indicators";
  HeldFolders held(data, {});
  ASSERT_TRUE(held.hold(ind));
  EXPECT_FALSE(held.hold(data / "MQL4" / "Missing"));
  std::error_code ec;
  EXPECT_EQ(held.presence(ind / "a.ex4", ec), Presence::Absent);
  test::write_file(tmp / "src.ex4", "v1");
  held.copy_in(tmp / "src.ex4", ind / "a.ex4", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(test::read_file(drive / "Indicators" / "a.ex4"), "v1");
  EXPECT_TRUE(held.is_there(ind / "a.ex4"));
  EXPECT_NO_THROW(held.verify());
  const auto planned = held.records();

  // The folder swapped for a link to elsewhere: found before the next step, and what goes through the
  // held folder lands in the folder renamed aside.
  fs::rename(drive / "Indicators", drive / "Indicators.aside");
  ASSERT_TRUE(test::try_make_symlink(outside, drive / "Indicators", true));
  try {
    held.copy_in(tmp / "src.ex4", ind / "b.ex4", ec);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
    EXPECT_NE(e.text().find("'" + ind.string() + "' changed while the change ran"), std::string::npos) << e.text();
  }
  EXPECT_THROW(held.verify(), AppError);
  EXPECT_THROW(held.remove_file(ind / "a.ex4", ec), AppError);
  // The undo acts in the folder held.
  EXPECT_TRUE(held.remove_file(ind / "a.ex4", ec, false));
  held.copy(ind / "a.ex4.none", ind / "c.ex4", ec, false);
  EXPECT_TRUE(ec);  // nothing there to copy
  test::write_file(drive / "Indicators.aside" / "src.ex4", "v2");
  held.copy(ind / "src.ex4", ind / "c.ex4", ec, false);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(drive / "Indicators.aside" / "a.ex4"));
  EXPECT_TRUE(fs::exists(drive / "Indicators.aside" / "c.ex4"));
  EXPECT_TRUE(fs::is_empty(outside));
  // A recovery that finds the journal's folders changed acts nowhere.
  HeldFolders later(data, {});
  EXPECT_TRUE(later.first_changed(planned).has_value());
  fs::remove(drive / "Indicators");
  fs::rename(drive / "Indicators.aside", drive / "Indicators");
  HeldFolders again(data, {});
  EXPECT_FALSE(again.first_changed(planned).has_value());

  // A folder met below a held one is taken only as a plain folder: a link there is not entered, and a
  // folder made is never a link.
  ASSERT_TRUE(test::try_make_symlink(outside, drive / "Indicators" / "Sub", true));
  EXPECT_THROW(again.remove_file(ind / "Sub" / "x.ex4", ec), AppError);
  EXPECT_EQ(again.presence(ind / "Sub" / "x.ex4", ec), Presence::Unknown);
  again.make_folders(ind / "New" / "Deeper", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(fs::is_directory(drive / "Indicators" / "New" / "Deeper"));
  EXPECT_TRUE(again.remove_empty_folder(ind / "New" / "Deeper"));
  EXPECT_FALSE(again.remove_empty_folder(ind / "Sub"));  // a link is no folder to remove
  EXPECT_TRUE(fs::is_symlink(drive / "Indicators" / "Sub"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// "Is it there?": absent only when the system says so below a folder that is there; any other failure
// is "cannot tell", and a change asking through file_is_there stops with the system's text.
TEST(FilePresence, AnErrorIsNeverAbsent) {
  test::TempDir tmp;
  fs::create_directories(tmp / "folder");
  test::write_file(tmp / "folder" / "file", "x");
  std::error_code ec;
  EXPECT_EQ(file_presence(tmp / "folder" / "file", ec), Presence::Present);
  EXPECT_EQ(file_presence(tmp / "folder", ec), Presence::Present);
  EXPECT_EQ(file_presence(tmp / "folder" / "missing", ec), Presence::Absent);
  EXPECT_EQ(file_presence(tmp / "missing" / "deeper" / "file", ec), Presence::Absent);
  EXPECT_EQ(file_presence(tmp / "folder" / "file" / "below", ec), Presence::Absent);  // a file on the way
  set_presence_fault([&](const fs::path& p) {
    return p.filename() == "folder" ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  EXPECT_EQ(file_presence(tmp / "folder", ec), Presence::Unknown);
  EXPECT_EQ(ec, std::errc::io_error);
  // Not there, and the folder that would hold it cannot be read either: a stick pulled.
  EXPECT_EQ(file_presence(tmp / "folder" / "missing", ec), Presence::Unknown);
  EXPECT_EQ(file_presence(tmp / "folder" / "file", ec), Presence::Present);
  try {
    file_is_there(tmp / "folder");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SystemIo);
    EXPECT_NE(e.text().find("cannot tell whether"), std::string::npos) << e.text();
  }
  set_presence_fault(nullptr);
  EXPECT_TRUE(file_is_there(tmp / "folder"));
  EXPECT_FALSE(file_is_there(tmp / "folder" / "missing"));
}

}  // namespace
