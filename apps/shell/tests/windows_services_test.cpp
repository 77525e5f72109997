// The Windows implementations of the system services, on the system's own interfaces: terminal
// discovery from the registry and %APPDATA%, the registry reader, the machine GUID, known folders and
// the environment, the process list, DPAPI under the stored sign-in, the Run key and the start-up list,
// links and junctions in a data folder, path comparison, opening with the shell, the address handler's
// command line, the self-update's PowerShell command line and the setup program's signature check. The build machine
// runs them under Wine; where Wine answers otherwise than Windows, the case says so and checks what Wine shows.
// Elsewhere this program has no tests.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "commands/account/account_commands.hpp"
#include "commands/command_args.hpp"
#include "core/data_root.hpp"
#include "deploy/library.hpp"
#include "error/app_error.hpp"
#include "installer/installer.hpp"
#include "manifest/cache_file.hpp"
#include "platform/held_folders.hpp"
#include "platform/links.hpp"
#include "platform/held_folders.hpp"
#include "platform/real_path.hpp"
#include "platform/platform.hpp"
#include "self_update/self_update.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/discovery.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/scans.hpp"
#include "sso/credential_store.hpp"
#include "sso/records.hpp"
#include "sso/session_state.hpp"
#include "support/app_state_fixture.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/fake_platform.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_drive.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/file_copy.hpp"
#include "util/owned_file.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string u = text::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
  return text::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// Wine answers to an export of its own.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string current_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

// Registry keys written by a test, each removed with everything below it at the end: the first key on
// its path that did not exist before, so that no empty parent stays behind either.
class ScratchKeys {
 public:
  ScratchKeys() = default;
  ScratchKeys(const ScratchKeys&) = delete;
  ScratchKeys& operator=(const ScratchKeys&) = delete;
  ~ScratchKeys() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      const auto cut = it->key.rfind(L'\\');
      HKEY parent = nullptr;
      if (RegOpenKeyExW(it->root, it->key.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS | it->view, &parent) !=
          ERROR_SUCCESS)
        continue;
      RegDeleteTreeW(parent, it->key.substr(cut + 1).c_str());
      RegCloseKey(parent);
    }
  }

  // `view` is KEY_WOW64_64KEY or KEY_WOW64_32KEY: where a 64-bit or a 32-bit installer writes.
  void text(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, const std::wstring& value,
            DWORD type = REG_SZ) {
    set(root, view, key, name, type, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  }
  void dword(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, DWORD value) {
    set(root, view, key, name, REG_DWORD, &value, sizeof(value));
  }

 private:
  struct Made {
    HKEY root;
    REGSAM view;
    std::wstring key;
  };

  void set(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
           std::size_t size) {
    for (std::size_t end = key.find(L'\\');; end = key.find(L'\\', end + 1)) {
      const std::wstring part = key.substr(0, end);
      HKEY probe = nullptr;
      if (RegOpenKeyExW(root, part.c_str(), 0, KEY_READ | view, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
      } else {
        made_.push_back({root, view, part});
        break;
      }
      if (end == std::wstring::npos) break;
    }
    HKEY h = nullptr;
    LSTATUS rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &h, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS) << narrow(key);
    rc = RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    RegCloseKey(h);
    ASSERT_EQ(rc, ERROR_SUCCESS) << narrow(key) << " " << narrow(name);
  }

  std::vector<Made> made_;
};

// Folders made outside the test's temporary folder (under the user's real %APPDATA%), each removed at
// the end from the first folder on its path that did not exist before.
class ScratchFolders {
 public:
  ScratchFolders() = default;
  ScratchFolders(const ScratchFolders&) = delete;
  ScratchFolders& operator=(const ScratchFolders&) = delete;
  ~ScratchFolders() {
    std::error_code ec;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove_all(*it, ec);
  }
  fs::path make(const fs::path& dir) {
    fs::path first_missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p) && p != p.parent_path(); p = p.parent_path()) first_missing = p;
    fs::create_directories(dir);
    if (!first_missing.empty()) made_.push_back(first_missing);
    return dir;
  }

 private:
  std::vector<fs::path> made_;
};

// A copy of this test program, started through the platform's process starter, that plays a running
// program until the test ends: it runs the current test again with the role below and waits for the
// file named by its last argument. The copy is ended by that file, or killed after a grace period.
constexpr const char* kWaitingRole = "wait-for-stop-file";

[[noreturn]] void play_waiting_program() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const fs::path stop = argv[argc - 1];
  for (int i = 0; i < 600 && !fs::exists(stop); ++i) Sleep(100);
  std::exit(0);
}

class RunningCopy {
 public:
  RunningCopy(platform::Processes& processes, const fs::path& copy, std::vector<std::string> arguments, fs::path stop)
      : stop_(std::move(stop)) {
    fs::copy_file(*platform::current_executable(), copy, fs::copy_options::overwrite_existing);
    platform::ProcessStart request;
    request.program = copy;
    request.arguments = {current_test_filter()};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.arguments.push_back(text::path_text(stop_));
    request.discard_output = true;
    test::ScopedEnv role(test::kChildRoleVariable, kWaitingRole);
    processes.start(request);
    // The starter keeps no handle: find the copy by its path to hold one for the end.
    for (int i = 0; i < 100 && !entry_; ++i) {
      for (auto& e : processes.list()) {
        std::error_code ec;
        if (e.executable && fs::equivalent(*e.executable, copy, ec)) entry_ = std::move(e);
      }
      if (!entry_) Sleep(50);
    }
    if (entry_) handle_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, entry_->pid);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() {
    std::ofstream(stop_) << "stop";
    if (!handle_) return;
    if (WaitForSingleObject(handle_, 20000) != WAIT_OBJECT_0) TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 5000);
    CloseHandle(handle_);
  }
  // The copy as the process list showed it; nothing when it never appeared.
  const std::optional<platform::ProcessEntry>& entry() const { return entry_; }

 private:
  fs::path stop_;
  std::optional<platform::ProcessEntry> entry_;
  HANDLE handle_ = nullptr;
};

fs::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) out = raw;
  CoTaskMemFree(raw);
  return out;
}

// origin.txt as MetaTrader writes it: UTF-16 little-endian with a byte-order mark.
void write_origin_txt(const fs::path& data_dir, std::string_view install_text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text::utf8_to_utf16(std::string(install_text) + "\r\n")) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  test::write_file(data_dir / "origin.txt", bytes);
}

const TerminalInfo* record_for(const std::vector<TerminalInfo>& list, const fs::path& install) {
  const TerminalInfo* found = nullptr;
  for (const auto& t : list) {
    if (!paths_equal(t.install_path, install)) continue;
    EXPECT_EQ(found, nullptr) << "two records for " << text::path_text(install);
    found = &t;
  }
  return found;
}

// ---------------------------------------------------------------------------------------------------
// Terminal discovery

// Alpha (MT4) is registered under HKCU\Software\MetaQuotes\Terminal\<its data folder's name>, its path
// written with the extended-length prefix and in another letter case than on disk, and runs. Beta (MT5)
// has only a 32-bit uninstall entry in HKLM and a data folder whose origin.txt names it. Both must come
// out of the real discovery as one record each, with their data folders under the user's real
// %APPDATA%\MetaQuotes\Terminal.
TEST(WindowsDiscovery, RegistryUninstallEntryAndOriginFindTheirTerminals) {
  if (test::child_role() == kWaitingRole) play_waiting_program();
  test::TempDir tmp;
  ScratchKeys keys;
  ScratchFolders folders;
  auto sys = platform::make_default_platform();
  const auto roaming = sys->environment->known_folder(platform::KnownFolder::RoamingAppData);
  ASSERT_TRUE(roaming.has_value());
  const fs::path terminals = *roaming / "MetaQuotes" / "Terminal";

  const fs::path alpha = tmp / "MetaTrader 4 Alpha";
  fs::create_directories(alpha);
  const std::string alpha_name = computed_data_folder_name(text::path_text(alpha));
  const fs::path alpha_data = folders.make(terminals / alpha_name / "MQL4");
  keys.text(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Software\\MetaQuotes\\Terminal\\" + wide(alpha_name), L"Path",
            L"\\\\?\\" + wide(text::ascii_upper(text::path_text(alpha))));
  keys.dword(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Software\\MetaQuotes\\Terminal\\" + wide(alpha_name), L"LastLogin",
             1700000000);

  const fs::path beta = tmp / "Beta 5";
  test::write_file(beta / "terminal64.exe", "");
  test::write_file(beta / "uninstall.exe", "");
  const std::wstring uninstall =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZarvioTest " + wide(random_hex(8));
  keys.text(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, uninstall, L"DisplayName", L"Beta Markets MetaTrader 5");
  keys.text(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, uninstall, L"UninstallString",
            L"\"" + beta.wstring() + L"\\uninstall.exe\" /S");
  const fs::path beta_data = terminals / text::ascii_upper(random_hex(16));
  folders.make(beta_data / "MQL5");
  // Another spelling of the same folder: forward slashes and a lower-case drive letter.
  std::string beta_text = text::path_text(beta);
  std::replace(beta_text.begin(), beta_text.end(), '\\', '/');
  beta_text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(beta_text[0])));
  write_origin_txt(beta_data, beta_text);

  RunningCopy running(*sys->processes, alpha / "terminal.exe", {}, tmp / "stop");
  ASSERT_TRUE(running.entry().has_value());

  const auto list = discover_terminals(*sys, {}, {});

  const TerminalInfo* a = record_for(list, alpha);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->platform, Platform::MT4);
  EXPECT_EQ(a->source, TerminalSource::Registry);
  ASSERT_TRUE(a->data_dir.has_value());
  EXPECT_TRUE(fs::equivalent(*a->data_dir, alpha_data.parent_path())) << text::path_text(*a->data_dir);
  EXPECT_EQ(a->data_dir_source, DataDirSource::RegistryHash);
  EXPECT_EQ(a->last_login, 1700000000u);
  EXPECT_EQ(a->install_status, InstallStatus::Ready) << a->install_status_detail.value_or("");
  EXPECT_TRUE(a->is_running);

  const TerminalInfo* b = record_for(list, beta);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->platform, Platform::MT5);
  ASSERT_TRUE(b->data_dir.has_value());
  EXPECT_TRUE(fs::equivalent(*b->data_dir, beta_data)) << text::path_text(*b->data_dir);
  EXPECT_EQ(b->data_dir_source, DataDirSource::AppDataOrigin);
  EXPECT_EQ(b->broker, "Beta Markets MetaTrader 5");
  EXPECT_EQ(b->install_status, InstallStatus::Ready) << b->install_status_detail.value_or("");
  EXPECT_FALSE(b->is_running);
}

// Names and values outside ASCII, the raw types, and the 32-bit view reached by its WOW6432Node path.
TEST(WindowsRegistry, ReadsWideNamesRawTypesAndThe32BitView) {
  ScratchKeys keys;
  const std::wstring base = L"Software\\ZarvioTest " + wide(random_hex(8));
  const std::wstring child = base + L"\\Kelvra \u6307\u6807 \u00C4";
  keys.text(HKEY_CURRENT_USER, KEY_WOW64_64KEY, child, L"Ort \u00FC", L"%APPDATA%\\\u6307\u6807", REG_EXPAND_SZ);
  keys.dword(HKEY_CURRENT_USER, KEY_WOW64_64KEY, child, L"Count", 0x01020304);
  keys.text(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, base, L"View", L"32");

  auto reg = platform::make_default_platform()->registry;
  const std::string base_text = narrow(base), child_text = narrow(child);
  EXPECT_EQ(reg->subkeys(platform::RegistryHive::CurrentUser, base_text),
            std::vector<std::string>{"Kelvra \xE6\x8C\x87\xE6\xA0\x87 \xC3\x84"});
  auto v = reg->value(platform::RegistryHive::CurrentUser, child_text, "Ort \xC3\xBC");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, platform::kRegExpandSz);
  EXPECT_EQ(platform::registry_value_text(*v), "%APPDATA%\\\xE6\x8C\x87\xE6\xA0\x87");  // not expanded
  v = reg->value(platform::RegistryHive::CurrentUser, child_text, "Count");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, platform::kRegDword);
  EXPECT_EQ(v->data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_FALSE(reg->value(platform::RegistryHive::CurrentUser, child_text, "Missing").has_value());

  // The reader looks at the 64-bit view; a 32-bit installer's key is there under WOW6432Node.
  const std::string wow = "Software\\WOW6432Node" + base_text.substr(std::string("Software").size());
  v = reg->value(platform::RegistryHive::LocalMachine, wow, "View");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(platform::registry_value_text(*v), "32");
  EXPECT_FALSE(reg->value(platform::RegistryHive::LocalMachine, base_text, "View").has_value());
}

// A key deleted while it is walked: the enumeration answers an error for every index, and the walk's
// rule ends there instead of asking index after index.
TEST(WindowsRegistry, WalkOfADeletedKeyEnds) {
  ScratchKeys keys;
  const std::wstring base = L"Software\\ZarvioTest " + wide(random_hex(8));
  keys.dword(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + L"\\a", L"v", 1);
  keys.dword(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + L"\\b", L"v", 2);
  HKEY walked = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &walked), ERROR_SUCCESS);
  wchar_t name[256];
  DWORD len = 256;
  ASSERT_EQ(RegEnumKeyExW(walked, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str()), ERROR_SUCCESS);
  for (DWORD i = 0; i < 3; ++i) {
    len = 256;
    const LONG rc = RegEnumKeyExW(walked, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(rc, ERROR_SUCCESS) << i;
    EXPECT_EQ(platform::registry_walk_step(rc), platform::RegistryWalkStep::Stop) << i << ": " << rc;
  }
  RegCloseKey(walked);
}

// ---------------------------------------------------------------------------------------------------
// Machine identity, known folders, environment

TEST(WindowsIdentity, MachineGuidIsTheNativeViewsRegistryValue) {
  HKEY h = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h),
      ERROR_SUCCESS);
  wchar_t buf[128] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  const LSTATUS rc = RegQueryValueExW(h, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  const auto guid = platform::make_default_platform()->machine->machine_guid();
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(*guid, narrow(buf));
  EXPECT_EQ(guid->size(), 36u) << *guid;
}

TEST(WindowsEnvironment, KnownFoldersDataFolderAndVariables) {
  auto env = platform::make_default_platform()->environment;
  const fs::path local = known_folder(FOLDERID_LocalAppData);
  ASSERT_FALSE(local.empty());
  struct Case {
    platform::KnownFolder folder;
    fs::path expected;
  };
  wchar_t windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  for (const Case& c : {Case{platform::KnownFolder::LocalAppData, local},
                        Case{platform::KnownFolder::RoamingAppData, known_folder(FOLDERID_RoamingAppData)},
                        Case{platform::KnownFolder::ProgramFiles, known_folder(FOLDERID_ProgramFiles)},
                        Case{platform::KnownFolder::Desktop, known_folder(FOLDERID_Desktop)},
                        Case{platform::KnownFolder::StartMenuPrograms, known_folder(FOLDERID_Programs)},
                        Case{platform::KnownFolder::Windows, fs::path(windows)}}) {
    const auto got = env->known_folder(c.folder);
    ASSERT_TRUE(got.has_value()) << static_cast<int>(c.folder);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(*got, c.expected, ec)) << text::path_text(*got) << " vs " << text::path_text(c.expected);
  }
  EXPECT_EQ(data_root_dir(), local / "Zarvio");

  // Names ignore case; values outside the code page, and empty ones, come back as they were set.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZARVIO_TEST_VALUE", L"C:\\Users\\Zo\u00EB\\\u6307\u6807"));
  EXPECT_EQ(env->get("zarvio_test_value"), "C:\\Users\\Zo\xC3\xAB\\\xE6\x8C\x87\xE6\xA0\x87");
  const auto all = env->all();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      std::pair<std::string, std::string>{"ZARVIO_TEST_VALUE",
                                                          "C:\\Users\\Zo\xC3\xAB\\\xE6\x8C\x87\xE6\xA0\x87"}),
            all.end());
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZARVIO_TEST_VALUE", L""));
  EXPECT_EQ(env->get("ZARVIO_TEST_VALUE"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZARVIO_TEST_VALUE", nullptr));
  EXPECT_FALSE(env->get("ZARVIO_TEST_VALUE").has_value());
}

// A Desktop redirected elsewhere (to OneDrive, say) is where the system says it is, not under the profile
// folder: the shortcut scan must look there.
TEST(WindowsEnvironment, ARedirectedDesktopIsTheKnownFolder) {
  test::TempDir tmp;
  const fs::path redirected = tmp / "OneDrive" / "Desktop";
  fs::create_directories(redirected);
  const wchar_t* shell_folders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            &h, nullptr),
            ERROR_SUCCESS);
  std::vector<BYTE> before(4096);
  DWORD before_type = 0, before_size = static_cast<DWORD>(before.size());
  const bool had = RegQueryValueExW(h, L"Desktop", nullptr, &before_type, before.data(), &before_size) == ERROR_SUCCESS;
  const std::wstring value = redirected.wstring();
  ASSERT_EQ(RegSetValueExW(h, L"Desktop", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);

  const auto desktop = platform::make_default_platform()->environment->known_folder(platform::KnownFolder::Desktop);

  if (had) RegSetValueExW(h, L"Desktop", 0, before_type, before.data(), before_size);
  else RegDeleteValueW(h, L"Desktop");
  RegCloseKey(h);
  ASSERT_TRUE(desktop.has_value());
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(*desktop, redirected, ec)) << text::path_text(*desktop);
}

// ---------------------------------------------------------------------------------------------------
// Processes

// The terminal-running check reads each process's image path and arguments from the system: a started
// copy of this program must be listed by its path, with its arguments exactly as they were passed.
TEST(WindowsProcesses, ListShowsAStartedProgramByPathWithItsArguments) {
  if (test::child_role() == kWaitingRole) play_waiting_program();
  test::TempDir tmp;
  auto sys = platform::make_default_platform();
  const fs::path copy = tmp / "Program \xE6\x8C\x87\xE6\xA0\x87" / "terminal64.exe";
  fs::create_directories(copy.parent_path());
  const std::vector<std::string> tricky = {"/portable", "a \"b\" c\\", "", "\xE6\x8C\x87\xE6\xA0\x87 %PATH%"};
  RunningCopy running(*sys->processes, copy, tricky, tmp / "stop");
  ASSERT_TRUE(running.entry().has_value()) << "the started copy is not in the process list";
  const auto& e = *running.entry();
  ASSERT_TRUE(e.executable.has_value());
  EXPECT_EQ(text::ascii_lower(text::path_text(*e.executable)), text::ascii_lower(text::path_text(copy)));
  const RunningTerminals found = scan_running_terminals(*sys->processes);
  EXPECT_EQ(found.running_keys.count(normalized_path_key(copy.parent_path())), 1u);
  if (under_wine()) {
    // Wine 8 has no ProcessCommandLineInformation: another process's arguments do not come back.
    EXPECT_TRUE(e.arguments.empty());
    return;
  }
  ASSERT_EQ(e.arguments.size(), tricky.size() + 2);
  EXPECT_EQ(std::vector<std::string>(e.arguments.begin() + 1, e.arguments.end() - 1), tricky);
  EXPECT_EQ(found.portable_process_keys.count(normalized_path_key(copy.parent_path())), 1u);
}

// A setup program that asks for administrator rights is started again through the shell's "runas" verb;
// that start is waited for and its exit code read like a direct one. Wine asks no one and grants it, so
// the prompt and its refusal are not shown here (installer_test checks what follows from them).
TEST(WindowsProcesses, AnElevatedStartIsWaitedForWithItsExitCode) {
  if (test::child_role() == "exit-with-7") std::exit(7);
  test::TempDir tmp;
  const fs::path copy = tmp / "Setup Program" / "mt4setup.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(*platform::current_executable(), copy);
  platform::ProcessStart request;
  request.program = copy;
  request.arguments = {current_test_filter()};
  request.elevated = true;
  request.wait = true;
  test::ScopedEnv role(test::kChildRoleVariable, "exit-with-7");
  EXPECT_EQ(platform::make_default_platform()->processes->start(request), 7);

  request.program = tmp / "missing.exe";
  try {
    platform::make_default_platform()->processes->start(request);
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& e) {
    EXPECT_FALSE(platform::declined_by_user(e.code())) << e.code().value();
  }
}

// ---------------------------------------------------------------------------------------------------
// Data protection under the stored sign-in

// Wine's DPAPI derives its key from a fixed secret, the same for every user and prefix, so another
// user's bytes cannot be made there (nor with one account on Windows): bytes sealed with other entropy
// stand in for bytes that this user's plain unprotect must not open.
TEST(WindowsDataProtection, StoredSignInRoundTripsAndForeignBytesDoNotOpen) {
  test::TempDir tmp;
  auto sys = platform::make_default_platform();
  auto state = test::make_app_state(tmp / "data");
  state->platform = sys;
  Credentials record;
  record.jwt = "eyJ.secret-access-token";
  record.refresh_token = "refresh-\xE6\x8C\x87\xE6\xA0\x87";
  record.user_id = 42;
  record.device_id = "zrv-0123456789abcdef";
  record.expires_at = "2030-01-01T00:00:00Z";
  save_credentials(*state, record);
  const fs::path file = tmp / "data" / kCredentialsFileName;
  const std::string stored = test::read_file(file);
  EXPECT_EQ(stored.find("secret-access-token"), std::string::npos);
  const auto wrapper = protected_credentials_from_text(stored);
  EXPECT_EQ(wrapper.protected_with, kProtectedWith);

  auto session = std::make_shared<SessionState>();
  preload_session(session, tmp / "data", sys);
  EXPECT_EQ(session->snapshot(), record);

  // The payload is plain DPAPI for the current user: the system opens it without our help.
  auto sealed = base64_decode(wrapper.payload);
  ASSERT_TRUE(sealed.has_value());
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())}, out{};
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_NE(std::string(reinterpret_cast<char*>(out.pbData), out.cbData).find("secret-access-token"),
            std::string::npos);
  LocalFree(out.pbData);

  std::string plain = "secret";
  DATA_BLOB secret{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  std::string salt = "another program's entropy";
  DATA_BLOB entropy{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
  DATA_BLOB foreign{};
  ASSERT_TRUE(CryptProtectData(&secret, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &foreign));
  const std::string foreign_bytes(reinterpret_cast<char*>(foreign.pbData), foreign.cbData);
  LocalFree(foreign.pbData);
  EXPECT_FALSE(sys->data_protection->unprotect(foreign_bytes).has_value());
  std::string damaged = *sealed;
  damaged[damaged.size() / 2] ^= 0x5A;
  EXPECT_FALSE(sys->data_protection->unprotect(damaged).has_value());
  EXPECT_FALSE(sys->data_protection->unprotect("").has_value());

  // A stored file that this user cannot open leaves the session signed out.
  test::write_file(file, protected_credentials_to_pretty_json(base64_encode(foreign_bytes)));
  auto restored = std::make_shared<SessionState>();
  preload_session(restored, tmp / "data", sys);
  EXPECT_TRUE(restored->snapshot().signed_out());
}

// ---------------------------------------------------------------------------------------------------
// Start at log-in

TEST(WindowsAutostart, RunKeyValueFollowsTheSwitch) {
  constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::wstring name = wide(build::kProductName);
  auto read = [&]() -> std::optional<std::wstring> {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return std::nullopt;
    wchar_t buf[2048] = {};
    DWORD type = 0, size = sizeof(buf) - sizeof(wchar_t);
    const LSTATUS rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(buf);
  };
  const auto before = read();
  auto autostart = platform::make_default_platform()->autostart;

  autostart->enable();
  EXPECT_TRUE(autostart->is_enabled());
  EXPECT_EQ(read(), L"\"" + platform::current_executable()->wstring() + L"\"");
  autostart->disable();
  EXPECT_FALSE(autostart->is_enabled());
  EXPECT_FALSE(read().has_value());
  EXPECT_NO_THROW(autostart->disable());

  if (before) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(before->c_str()),
                   static_cast<DWORD>((before->size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }
}

// Task Manager's or Settings' "off" in the start-up list, and an entry of a program in another folder,
// both count as off; switching on writes this program's path and clears the "off".
TEST(WindowsAutostart, StartUpListAndThisProgramsPathDecide) {
  constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const wchar_t* kApproved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const std::wstring name = wide(build::kProductName);
  auto set_value = [&](const wchar_t* key, DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(h);
  };
  auto set_text = [&](const wchar_t* key, const std::wstring& text, DWORD type) {
    set_value(key, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  };
  auto approved_present = [&] {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kApproved, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
    const bool there = RegQueryValueExW(h, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(h);
    return there;
  };
  const BYTE off[12] = {0x03, 0, 0, 0, 0x8A, 0x1B, 0x22, 0x5C, 0x4D, 0x3E, 0xDA, 0x01};
  const BYTE on[12] = {0x02};
  auto autostart = platform::make_default_platform()->autostart;
  const fs::path exe = *platform::current_executable();

  autostart->enable();
  ASSERT_TRUE(autostart->is_enabled());
  set_value(kApproved, REG_BINARY, off, sizeof off);
  EXPECT_FALSE(autostart->is_enabled()) << "switched off in the start-up list";
  set_value(kApproved, REG_BINARY, on, sizeof on);
  EXPECT_TRUE(autostart->is_enabled());
  set_value(kApproved, REG_BINARY, off, sizeof off);
  autostart->enable();
  EXPECT_FALSE(approved_present()) << "switching on left the start-up list's \"off\"";
  EXPECT_TRUE(autostart->is_enabled());

  // An entry left by the program in another folder.
  set_text(kRun, L"\"C:\\Program Files\\Kelvra Old\\" + exe.filename().wstring() + L"\"", REG_SZ);
  EXPECT_FALSE(autostart->is_enabled());
  autostart->enable();
  EXPECT_TRUE(autostart->is_enabled());
  // This program's path through a variable (REG_EXPAND_SZ), in another letter case, with an argument.
  test::ScopedEnv folder("ZRV_TEST_PROGRAM_FOLDER", text::path_text(exe.parent_path()));
  set_text(
      kRun,
      L"\"%ZRV_TEST_PROGRAM_FOLDER%\\" + wide(text::ascii_upper(text::path_text(exe.filename()))) + L"\" --minimized",
      REG_EXPAND_SZ);
  EXPECT_TRUE(autostart->is_enabled());

  autostart->disable();
  EXPECT_FALSE(autostart->is_enabled());
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApproved, 0, KEY_SET_VALUE, &h) == ERROR_SUCCESS) {
    RegDeleteValueW(h, name.c_str());
    RegCloseKey(h);
  }
}

// ---------------------------------------------------------------------------------------------------
// Opening with the shell, and the address handler

// The shell's own error comes back: ShellExecuteW leaves no reliable one to read on Windows (Wine's
// does set it, so there this shows only that the error path keeps the system's code).
TEST(WindowsOpener, OpeningAMissingFileFailsWithTheSystemsError) {
  test::TempDir tmp;
  auto opener = platform::make_default_platform()->opener;
  try {
    opener->open_item(text::path_text(tmp / "missing" / "nothing-here.zrvtest"));
    FAIL() << "opening a missing file succeeded";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code().value(), 0) << e.what();
    EXPECT_TRUE(e.code().value() == ERROR_FILE_NOT_FOUND || e.code().value() == ERROR_PATH_NOT_FOUND) << e.what();
  }
}

constexpr const char* kRecordArgumentsRole = "record-arguments";
constexpr const char* kRecordFileVariable = "ZRV_TEST_RECORD_FILE";

// Writes the raw command line and the arguments as the C runtime's rules split it, one a line.
[[noreturn]] void record_arguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string out = narrow(GetCommandLineW()) + "\n";
  for (int i = 1; i < argc; ++i) out += narrow(argv[i]) + "\n";
  const char* file = std::getenv(kRecordFileVariable);
  if (file) test::write_file(text::path_from_text(file), out);
  std::exit(0);
}

// Starts every program as a stand-in of that name: a copy of this test program that records what it got.
class RecordingStarts final : public platform::Processes {
 public:
  RecordingStarts(std::shared_ptr<platform::Processes> real, fs::path stand_in)
      : real_(std::move(real)), stand_in_(std::move(stand_in)) {}
  std::vector<platform::ProcessEntry> list() const override { return real_->list(); }
  std::optional<int> start(const platform::ProcessStart& request) override {
    requested.push_back(request);
    platform::ProcessStart redirected = request;
    redirected.program = stand_in_;
    return real_->start(redirected);
  }
  std::vector<platform::ProcessStart> requested;

 private:
  std::shared_ptr<platform::Processes> real_;
  fs::path stand_in_;
};

// zrv_open_web_url starts rundll32 from the system folder; the started program must receive
// "url.dll,FileProtocolHandler" bare and the address whole, ampersands, commas and all.
TEST(WindowsOpener, UrlHandlerReceivesItsEntryAndTheAddressIntact) {
  if (test::child_role() == kRecordArgumentsRole) record_arguments();
  test::TempDir tmp;
  const fs::path stand_in = tmp / "bin" / "rundll32.exe";
  fs::create_directories(stand_in.parent_path());
  fs::copy_file(*platform::current_executable(), stand_in);
  auto state = test::make_app_state(tmp / "data");
  auto system = std::make_shared<platform::SystemServices>(*platform::make_default_platform());
  auto starts = std::make_shared<RecordingStarts>(system->processes, stand_in);
  system->processes = starts;
  state->platform = system;

  const std::string address = "https://example.com/p?a=1&b=2,3;c=%41#x";
  const fs::path record = tmp / "record.txt";
  {
    test::ScopedEnv role(test::kChildRoleVariable, kRecordArgumentsRole);
    test::ScopedEnv file(kRecordFileVariable, text::path_text(record));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    test::ScopedEnv filter("GTEST_FILTER", std::string(info->test_suite_name()) + "." + info->name());
    EXPECT_EQ(zrv_open_web_url(*state, ArgReader("zrv_open_web_url", {{"url", address}})), "null");
  }
  ASSERT_EQ(starts->requested.size(), 1u);
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  EXPECT_EQ(starts->requested[0].program, fs::path(std::wstring(system_dir, n)) / L"rundll32.exe");

  for (int i = 0; i < 300 && !fs::exists(record); ++i) Sleep(100);
  ASSERT_TRUE(fs::exists(record)) << "the started program recorded nothing";
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(record));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << test::read_file(record);
  EXPECT_NE(lines[0].find(" url.dll,FileProtocolHandler \"" + address + "\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "url.dll,FileProtocolHandler");
  EXPECT_EQ(lines[2], address);
}

// ---------------------------------------------------------------------------------------------------
// Links and junctions in a data folder

// A junction made as mklink /J does: a mount-point reparse point on an empty folder, made first unless
// `existing`. Setting it needs only the right to write attributes, which no share mode refuses: another
// program can do it to a folder held open.
bool make_junction(const fs::path& link, const fs::path& target, bool existing = false) {
  if (!existing && !CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<BYTE> buf(8 + 8 + names);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<BYTE>(v & 0xFF);
    buf[at + 1] = static_cast<BYTE>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + names);                                   // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));             // PrintNameLength
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &returned, nullptr);
  CloseHandle(h);
  if (!ok && !existing) RemoveDirectoryW(link.c_str());
  return ok;
}

bool make_symlink(const fs::path& link, const fs::path& target, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // Some systems answer success without making anything: the link must be there afterwards.
  const DWORD attrs = GetFileAttributesW(link.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The trader's junctions and folder links are followed by a change (held as it plans, the junction's
// own object too); a file that is a link is never replaced.
TEST(WindowsLinks, JunctionsAndFolderLinksAreFollowedAndAFileLinkIsRefused) {
  test::TempDir tmp;
  const fs::path data = tmp / "data", outside = tmp / "outside";
  fs::create_directories(data / "MQL4" / "Experts");
  fs::create_directories(data / "MQL4" / "Files");
  fs::create_directories(outside);
  test::write_file(outside / "target.txt", "outside");

  struct Link {
    const char* what;
    fs::path path;
    bool made;
  };
  std::vector<Link> links = {
      {"junction", data / "MQL4" / "Indicators", make_junction(data / "MQL4" / "Indicators", outside)},
      {"folder symbolic link", data / "MQL4" / "Scripts", make_symlink(data / "MQL4" / "Scripts", outside, true)},
      {"file symbolic link", data / "MQL4" / "Files" / "linked.txt",
       make_symlink(data / "MQL4" / "Files" / "linked.txt", outside / "target.txt", false)},
  };
  // A case runs where its link could be made. Wine 8 makes none: FSCTL_SET_REPARSE_POINT answers
  // ERROR_NOT_SUPPORTED and CreateSymbolicLinkW answers success without making a link.
  bool any = false;
  for (const auto& l : links) {
    if (!l.made) {
      std::cout << "[ note ] this system could not make a " << l.what << "\n";
      continue;
    }
    any = true;
    SCOPED_TRACE(l.what);
    EXPECT_TRUE(is_link_or_junction(l.path));
    if (fs::is_directory(l.path)) {
      HeldFolders held(data, {});
      ASSERT_TRUE(held.hold(l.path));
      std::error_code ec;
      held.copy_in(outside / "target.txt", l.path / "x.ex4", ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(fs::exists(outside / "x.ex4"));
      EXPECT_TRUE(held.remove_file(l.path / "x.ex4", ec));
      continue;
    }
    try {
      refuse_link_at(l.path);
      ADD_FAILURE() << "nothing refused";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
    }
  }
  EXPECT_FALSE(is_link_or_junction(data / "MQL4" / "Experts"));
  EXPECT_FALSE(is_link_or_junction(data / "MQL4" / "missing"));

  // The links go first: removing the temporary folder must not reach through them.
  for (const auto& l : links) {
    if (!l.made) continue;
    if (!RemoveDirectoryW(l.path.c_str())) DeleteFileW(l.path.c_str());
  }
  EXPECT_TRUE(fs::exists(outside / "target.txt"));
  if (!any) GTEST_SKIP() << "Wine: no junctions or symbolic links can be made, so none can be followed";
}

// What stops a swap on Windows: each folder a change holds, and every one on the way to it, is open
// without delete sharing, so no other program (here another thread) can rename or delete it while the
// change runs, while the change itself still writes, renames and deletes the files inside.
TEST(WindowsHeldFolders, AHeldFolderCannotBeRenamedOrDeletedWhileHeld) {
  test::TempDir tmp;
  const fs::path data = tmp / "data", mql4 = data / "MQL4", ind = mql4 / "Indicators";
  fs::create_directories(ind / "Empty");
  test::write_file(data / "a.ex4", "a");
  {
    HeldFolders held(data, {});
    ASSERT_TRUE(held.hold(ind / "Empty"));
    std::thread other([&] {
      for (const fs::path& folder : {ind / "Empty", ind, mql4}) {
        fs::path aside = folder;
        aside += ".aside";
        EXPECT_FALSE(MoveFileExW(folder.c_str(), aside.c_str(), 0)) << text::path_text(folder);
        const DWORD moved = GetLastError();
        EXPECT_TRUE(moved == ERROR_SHARING_VIOLATION || moved == ERROR_ACCESS_DENIED) << moved;
      }
      EXPECT_FALSE(RemoveDirectoryW((ind / "Empty").c_str()));
      const DWORD removed = GetLastError();
      EXPECT_TRUE(removed == ERROR_SHARING_VIOLATION || removed == ERROR_ACCESS_DENIED) << removed;
    });
    other.join();
    EXPECT_TRUE(fs::is_directory(ind / "Empty"));
    std::error_code ec;
    held.copy(data / "a.ex4", ind / "a.ex4", ec);
    EXPECT_FALSE(ec) << ec.message();
    held.rename(ind / "a.ex4", ind / "b.ex4", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(held.remove_file(ind / "b.ex4", ec));
    held.make_folders(ind / "New", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(held.remove_empty_folder(ind / "New"));
    EXPECT_TRUE(held.remove_empty_folder(ind / "Empty"));  // its own hold let go first
    EXPECT_NO_THROW(held.verify());
  }
  // Let go: another program may rename it again.
  EXPECT_TRUE(MoveFileExW(ind.c_str(), (mql4 / "Indicators.aside").c_str(), 0));
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[e.path().lexically_relative(root).generic_string()] = e.is_directory() ? "<dir>" : test::read_file(e.path());
  return out;
}

// A drive letter pointed at another folder while a change holds its folders (`subst`, a mapped network
// drive; under Wine the prefix's drive link, re-made by ln): every act names its file inside a held
// folder's handle, so it lands in the folder the letter led to when the change planned and nothing goes
// where it leads now, also for an act whose folder was asked about just before the letter moved; a step
// that asks first stops, and what it says ("nothing was written or deleted outside ...") is true. The
// same decision on Linux: HeldFolders.ActInTheFolderHeldAndFindItSwapped.
TEST(WindowsHeldFolders, ADriveLetterPointedElsewhereWhileHeldSendsNoActThere) {
  test::WineDrive drive;
  if (!drive) GTEST_SKIP() << "shown under Wine, whose drive letters are links of its prefix";
  const fs::path outside = drive.folder("");
  for (const char* side : {"A", "B"}) {
    const fs::path ind = outside / side / "Terminal" / "MQL4" / "Indicators";
    fs::create_directories(ind / "Tree" / "Sub");
    for (const char* name : {"a.ex4", "keep.ex4", "old.ex4", "Tree/Sub/t.ex4"}) test::write_file(ind / name, side);
  }
  test::write_file(outside / "B" / "Terminal" / "MQL4" / "Indicators" / "only-b.ex4", "B");
  const fs::path data = drive.root() / "Terminal", ind = data / "MQL4" / "Indicators";
  ASSERT_TRUE(drive.point_at("A")) << "the drive letter could not be made";
  test::TempDir tmp;
  test::write_file(tmp / "src.ex4", "src");
  const auto b_before = tree_snapshot(outside / "B");
  {
    HeldFolders held(data, {});
    ASSERT_TRUE(held.hold(ind / "Tree"));
    std::error_code ec;
    // The rename's folders are asked about, then the letter moves, then it renames.
    bool pointed = false;
    set_owned_rename_hook([&](const fs::path&) { pointed = drive.point_at("B"); });
    held.rename(ind / "a.ex4", ind / "renamed.ex4", ec);
    set_owned_rename_hook({});
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(pointed && fs::exists(ind / "only-b.ex4")) << "the drive letter was not pointed elsewhere";
    EXPECT_EQ(held.presence(ind / "only-b.ex4", ec), Presence::Absent);
    EXPECT_TRUE(held.is_there(ind / "renamed.ex4"));
    held.copy(ind / "keep.ex4", ind / "new.ex4", ec, false);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(held.remove_file(ind / "old.ex4", ec, false));
    EXPECT_EQ(held.remove_tree(ind / "Tree", ec, false), 3u);
    EXPECT_FALSE(ec) << ec.message();
    held.make_folders(ind / "New", ec);
    EXPECT_FALSE(ec) << ec.message();
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { held.copy_in(tmp / "src.ex4", ind / "x.ex4", ec); }, [&] { held.remove_file(ind / "keep.ex4", ec); },
             [&] { held.rename(ind / "keep.ex4", ind / "y.ex4", ec); }, [&] { held.verify(); }}) {
      try {
        step();
        ADD_FAILURE() << "went on through a folder its path no longer reaches";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::DeployInvalidPath);
        EXPECT_NE(e.text().find("nothing was written or deleted outside the folders it planned in"), std::string::npos)
            << e.text();
      }
    }
  }
  EXPECT_EQ(tree_snapshot(outside / "B"), b_before);
  EXPECT_EQ(tree_snapshot(outside / "A" / "Terminal"),
            (std::map<std::string, std::string>{{"MQL4", "<dir>"},
                                                {"MQL4/Indicators", "<dir>"},
                                                {"MQL4/Indicators/New", "<dir>"},
                                                {"MQL4/Indicators/keep.ex4", "A"},
                                                {"MQL4/Indicators/new.ex4", "A"},
                                                {"MQL4/Indicators/renamed.ex4", "A"}}));
}

// A held empty folder made a junction while the change holds it: the change's acts still go into the
// folder held, never where the junction leads. Wine makes no junctions (there the drive letter above
// shows the decision; on Linux HeldFolders.ActInTheFolderHeldAndFindItSwapped).
TEST(WindowsHeldFolders, AHeldFolderMadeAJunctionWhileHeldSendsNoActThere) {
  test::TempDir tmp;
  const fs::path data = tmp / "data", ind = data / "MQL4" / "Indicators", outside = tmp / "outside";
  fs::create_directories(ind / "Empty");
  fs::create_directories(outside);
  test::write_file(ind / "a.ex4", "a");
  HeldFolders held(data, {});
  ASSERT_TRUE(held.hold(ind / "Empty"));
  if (!make_junction(ind / "Empty", outside, true)) GTEST_SKIP() << "this system makes no junctions";
  std::error_code ec;
  EXPECT_THROW(held.copy(ind / "a.ex4", ind / "Empty" / "x.ex4", ec), AppError);
  held.copy(ind / "a.ex4", ind / "Empty" / "x.ex4", ec, false);
  held.make_folders(ind / "Empty" / "New", ec);
  EXPECT_TRUE(fs::is_empty(outside));
  held.remove_file(ind / "Empty" / "x.ex4", ec, false);
  held.remove_empty_folder(ind / "Empty" / "New");
  EXPECT_THROW(held.verify(), AppError);
}

// ---------------------------------------------------------------------------------------------------
// Path comparison

// Windows compares paths without regard to letter case, and "\\?\C:\..." names the same file as
// "C:\...": the comparison keys must agree, with the file system asked for real.
TEST(WindowsPaths, CaseDriveLetterAndExtendedPrefixCompareEqual) {
  test::TempDir tmp;
  const fs::path dir = tmp / "Case Folder" / "MQL4";
  fs::create_directories(dir);
  const std::string t = text::path_text(dir);
  std::string lower_drive = t, slashes = t;
  lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  for (const std::string& other : {text::ascii_upper(t), text::ascii_lower(t), lower_drive, slashes, "\\\\?\\" + t,
                                   "\\\\?\\" + text::ascii_upper(t)}) {
    SCOPED_TRACE(other);
    const fs::path p = text::path_from_text(other);
    EXPECT_TRUE(paths_equal(p, dir));
    EXPECT_EQ(normalized_path_key(p), normalized_path_key(dir));
    EXPECT_TRUE(path_is_within(p / "Experts", dir));
    EXPECT_TRUE(path_is_within(dir / "Experts", p));
  }
  EXPECT_FALSE(paths_equal(tmp / "Case Folder", dir));
  EXPECT_FALSE(path_is_within(tmp / "Case Folder 2", tmp / "Case Folder"));

  struct Under {
    std::string_view path, folder;
    bool under;
  };
  for (const Under& c : {Under{"C:\\Program Files\\MetaTrader 4", "c:\\PROGRAM FILES", true},
                         Under{"C:\\Program Files\\MetaTrader 4", "C:/Program Files/", true},
                         Under{"c:\\program files", "C:\\Program Files", true},
                         Under{"C:\\Program Files (x86)\\MetaTrader 4", "C:\\Program Files", false},
                         Under{"D:\\Program Files\\MetaTrader 4", "C:\\Program Files", false}}) {
    EXPECT_EQ(path_text_is_under(c.path, c.folder), c.under) << c.path << " under " << c.folder;
  }
}

// "\\?\C:\..." names the file "C:\..." names, and "\\server\share\..." keeps its server and share: the
// gate judges both as Windows resolves them (MinGW's std::filesystem::absolute mangles both).
TEST(WindowsPaths, ExtendedLengthAndUncPathsAreJudgedAsWindowsResolvesThem) {
  test::TempDir tmp;
  const fs::path data = tmp / "Terminal";
  fs::create_directories(data / "MQL4" / "Indicators");
  fs::create_directories(tmp / "victim");
  const auto extended = [](const fs::path& p) { return fs::path(L"\\\\?\\" + p.wstring()); };
  std::error_code ec;
  EXPECT_EQ(absolute_path(extended(data / "MQL4" / "a.ex4"), ec), data / "MQL4" / "a.ex4");
  struct Row {
    const wchar_t* in;
    const char* out;
  };
  for (const Row& r : {Row{L"\\\\server\\share\\MT4\\..\\MQL4\\.\\a.ex4", "\\\\server\\share\\MQL4\\a.ex4"},
                       Row{L"//server/share/MQL4", "\\\\server\\share\\MQL4"},
                       Row{L"\\\\?\\UNC\\server\\share\\MQL4", "\\\\server\\share\\MQL4"}}) {
    EXPECT_EQ(text::path_text(absolute_path(r.in, ec)), r.out) << text::path_text(r.in);
    EXPECT_FALSE(ec) << ec.message();
  }

  const HeldFolders gate(data, {tmp / "backups"});
  EXPECT_EQ(gate.judge(extended(data / "MQL4" / "Indicators" / "A.ex4"), GateRoot::Terminal), GateVerdict::Inside);
  EXPECT_EQ(gate.judge(extended(data / "MQL4" / "New" / "A.ex4"), GateRoot::Terminal), GateVerdict::Inside);
  EXPECT_EQ(gate.judge(extended(tmp / "victim" / "b.txt"), GateRoot::Terminal), GateVerdict::Outside);
  EXPECT_TRUE(path_is_within(extended(data / "MQL4"), data));

  // A terminal on a network share. Wine reaches "\\server\share" through the prefix's dosdevices\unc
  // folder; elsewhere (no such folder) this part cannot be shown.
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix) GTEST_SKIP() << "no share to reach outside Wine";
  const std::string host = "zrv-share-" + std::to_string(GetCurrentProcessId());
  const fs::path share =
      text::path_from_text("Z:" + std::string(prefix)) / "dosdevices" / "unc" / text::path_from_text(host) / "share";
  fs::create_directories(share, ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path unc = text::path_from_text("\\\\" + host + "\\share\\Terminal");
  fs::create_directories(unc / "MQL4" / "Indicators", ec);
  if (ec || !fs::is_directory(share / "Terminal" / "MQL4")) {
    fs::remove_all(share.parent_path(), ec);
    GTEST_SKIP() << "Wine does not reach " << text::path_text(unc);
  }
  const HeldFolders on_share(unc, {});
  const std::string resolved = text::path_text(on_share.data_dir());
  for (const fs::path& p :
       {unc / "MQL4" / "Indicators" / "A.ex4", fs::path(L"\\\\?\\UNC" + unc.wstring().substr(1)) / "MQL4" / "A.ex4"})
    EXPECT_EQ(on_share.judge(p, GateRoot::Terminal), GateVerdict::Inside) << text::path_text(p) << " in " << resolved;
  EXPECT_EQ(on_share.judge(data / "MQL4", GateRoot::Terminal), GateVerdict::Outside);
  fs::remove_all(share.parent_path(), ec);
}

// One terminal folder, reached by another letter case and by its short 8.3 name (and started through
// that short name), is one terminal, and it is seen running: the comparison keys come from the folder
// itself. MinGW's std::filesystem::canonical keeps both spellings as typed.
TEST(WindowsPaths, ATerminalReachedByOtherSpellingsIsFoundOnceAndSeenRunning) {
  if (test::child_role() == kWaitingRole) play_waiting_program();
  test::TempDir tmp;
  auto sys = platform::make_default_platform();
  const fs::path install = tmp / "MetaTrader Terminal Folder";
  fs::create_directories(install / "MQL4");
  const fs::path short_name = test::short_name_of(install);
  ASSERT_FALSE(short_name.empty()) << "this system gives the folder no short name";
  const fs::path upper = text::path_from_text(text::ascii_upper(text::path_text(install)));

  std::error_code ec;
  const fs::path real = real_path(install, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const fs::path& other : {upper, short_name, fs::path(L"\\\\?\\" + install.wstring())}) {
    SCOPED_TRACE(text::path_text(other));
    EXPECT_EQ(real_path(other, ec), real);
    EXPECT_EQ(text::path_text(real_path(other / "MQL4", ec)), text::path_text(real / "MQL4"));
    EXPECT_EQ(normalized_path_key(other), normalized_path_key(install));
  }
  EXPECT_EQ(real.filename(), install.filename());  // the long name, in the case on disk
  EXPECT_FALSE(text::path_text(real).starts_with("\\\\?\\"));

  RunningCopy running(*sys->processes, short_name / "terminal.exe", {}, tmp / "stop");
  ASSERT_TRUE(running.entry().has_value());
  const auto list = discover_terminals(
      *sys, {text::path_text(upper), text::path_text(short_name / "terminal.exe"), text::path_text(install)}, {});
  int records = 0;
  for (const auto& t : list) {
    if (!fs::equivalent(t.install_path, install, ec)) continue;
    ++records;
    EXPECT_TRUE(t.is_running);
  }
  EXPECT_EQ(records, 1);
}

// ---------------------------------------------------------------------------------------------------
// Self-update: the hidden PowerShell start (Wine has no PowerShell: the command line is checked)

TEST(WindowsSelfUpdate, InstallerScriptStartsHiddenPowerShellFromTheSystemFolder) {
  test::TempDir tmp;
  auto state = test::make_app_state(tmp / "data");
  auto recorder = std::make_shared<test::FakeProcesses>();
  state->platform = std::make_shared<platform::SystemServices>(*platform::make_default_platform());
  state->platform->processes = recorder;
  const fs::path installer = text::path_from_text(
      "C:\\Users\\O'Brien \xE6\x8C\x87\xE6\xA0\x87\\AppData\\Local\\Zarvio\\self-updates\\Setup 1.2.3.exe");
  launch_installer(*state, installer);

  const auto started = recorder->started();
  ASSERT_EQ(started.size(), 1u);
  const platform::ProcessStart& r = started[0];
  EXPECT_TRUE(r.hidden);
  EXPECT_FALSE(r.wait);
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::wstring program = std::wstring(system, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  EXPECT_EQ(r.program.wstring(), program);
  ASSERT_EQ(r.arguments.size(), 5u);

  const std::wstring shown = program.find(L' ') == std::wstring::npos ? program : L"\"" + program + L"\"";
  const std::wstring line = platform::windows_command_line(r);
  EXPECT_EQ(line, shown + L" -NoProfile -ExecutionPolicy Bypass -EncodedCommand " + wide(r.arguments[4]));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_EQ(argc, 6);
  EXPECT_EQ(std::wstring(argv[0]), program);
  LocalFree(argv);

  // The encoded script is UTF-16LE: it must name the installer and this program, quotes doubled.
  const auto bytes = base64_decode(r.arguments[4]);
  ASSERT_TRUE(bytes.has_value());
  const std::string script =
      text::utf16le_bytes_to_utf8_lossy(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  EXPECT_EQ(script, installer_script(installer, *platform::current_executable(), GetCurrentProcessId()));
  EXPECT_NE(script.find("'C:\\Users\\O''Brien \xE6\x8C\x87\xE6\xA0\x87\\AppData"), std::string::npos) << script;
}

// ---------------------------------------------------------------------------------------------------
// The setup program's signature

// A catalogue entry without a digest leaves the Authenticode signature as the only proof: an unsigned
// program (a copy of this test program) is refused, removed, and never started.
TEST(WindowsInstaller, UnsignedSetupProgramIsRefusedAndRemoved) {
  // A build that takes its data folder from LOCALAPPDATA works in a folder of this test's own; one that
  // asks Windows only works in the user's, which gets its catalogue cache back at the end.
  test::TempDir local;
  test::ScopedEnv local_env("LOCALAPPDATA", text::path_text(local.path()));
  const fs::path data = data_root_dir();
  const fs::path cache = manifest_cache_path();
  std::optional<std::string> cache_before;
  if (fs::exists(cache)) cache_before = test::read_file(cache);
  ScratchFolders folders;
  folders.make(data / "installers");

  test::MakerService maker;
  std::ifstream self(*platform::current_executable(), std::ios::binary);
  const std::string unsigned_program((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes(unsigned_program));
  maker.start();
  test::TempDir tmp;
  auto state = test::make_app_state(tmp / "state");
  state->http_client = test::test_http_client();
  auto recorder = std::make_shared<test::FakeProcesses>();
  state->platform = std::make_shared<platform::SystemServices>(*platform::make_default_platform());
  state->platform->processes = recorder;

  Manifest m;
  m.manifest_version = 1;
  m.generated_at = "2026-01-01T00:00:00Z";
  m.etag = "e1";
  InstallerEntry e;
  e.platform = Platform::MT4;
  e.name = "setup";
  e.url = maker.url("/mt4setup.exe");
  m.mt4_installers = {e};
  write_manifest_cache("2026-01-01T00:00:00Z", "e1", false, m);

  try {
    install_metaquotes_terminal(*state, Platform::MT4, true,
                                InstallerOptions{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    ADD_FAILURE() << "the unsigned setup program was accepted";
  } catch (const AppError& err) {
    EXPECT_EQ(err.kind(), ErrorKind::InstallerDownloadFailed);
    EXPECT_NE(err.text().find("signature does not verify"), std::string::npos) << err.text();
  }
  EXPECT_EQ(maker.request_count(), 1u);
  EXPECT_TRUE(recorder->started().empty());
  EXPECT_TRUE(fs::is_empty(data / "installers"));

  if (cache_before) {
    test::write_file(cache, *cache_before);
  } else {
    std::error_code ec;
    fs::remove(cache, ec);
  }
}

}  // namespace

#endif  // _WIN32
