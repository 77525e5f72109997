/*
 * Runs diagnose_subject on small installation and data trees in a temporary folder and pins the
 * resulting report: which checks appear, in what order, with which severity, text and details. A
 * test usually takes a healthy Tree, damages a part of it or of its subject, diagnoses it and
 * compares. ids flattens a report for one comparison of the whole sequence, while find picks a
 * single check for a closer look. The healthy and unresolved cases also pin the JSON text from
 * write_diagnostic_report, key order included. A report shows the disk as it was during the call,
 * so a later change needs another diagnose_subject.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "diagnostics/diagnostics.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
using zrv::test::TempDir;
using zrv::test::write_file;
namespace fs = std::filesystem;

namespace {

// Gives one "id:severity" string per check in report order, for example "data_dir_exists:ok", so a
// single comparison catches a missing, extra, reordered or regraded check.
std::vector<std::string> ids(const DiagnosticReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.id + ":" + std::string(check_severity_text(c.severity)));
  return out;
}

// The result refers into r.checks, so it is valid only while that report lives and is not
// reassigned. An unknown id throws, which fails the running test instead of handing back a dummy
// check.
const DiagnosticCheck& find(const DiagnosticReport& r, const std::string& id) {
  for (const auto& c : r.checks) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no check " + id);
}

// Looks through the whole tree below dir, since the probe may go to the MQL root or to the data
// folder. A dir that cannot be opened sets ec and yields no entries, which counts as no leftover.
bool has_probe_leftover(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    // rfind with start position 0 can match only at the beginning of the name, so this is a prefix
    // test.
    if (e.path().filename().string().rfind(".zarvio-probe-", 0) == 0) return true;
  }
  return false;
}

// A healthy MT5 installation and data folder.
struct Tree {
  // Must stay the first member: install and data are built from it in declaration order, and it is
  // destroyed after them.
  TempDir tmp;
  fs::path install = tmp / "MetaTrader 5";
  fs::path data = tmp / "Data";
  DiagnosisSubject subject;
  Tree() {
    write_file(install / "terminal64.exe", "MZ");
    // Only servers.ini is written, which is why the healthy report shows hasServersIni true and
    // hasAccountsIni false.
    write_file(install / "config" / "servers.ini", "x");
    for (const char* d : {"Indicators", "Experts", "Scripts", "Include", "Libraries"}) {
      fs::create_directories(data / "MQL5" / d);
    }
    for (const char* d : {"templates", "profiles", "Sounds"}) fs::create_directories(data / d);
    // The values go in by position. The first flag selects MQL5 over MQL4, and the last one tells
    // whether the terminal is running; the later MT4 case sets both the other way round.
    subject = DiagnosisSubject{"abc123", true, install, data, "app_data_origin", 92, false, false};
  }
};

TEST(Diagnostics, HealthyTerminalIsAllOk) {
  Tree t;
  auto r = diagnose_subject(t.subject);
  // Six entries, not seven: data_top_folders_missing appears only when one of templates, profiles
  // or Sounds is absent, and has no "ok" counterpart.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"terminal_exe_exists:ok", "data_dir_exists:ok", "mql_folders_ok:ok",
                                              "write_permission_ok:ok", "terminal_not_running:ok",
                                              "config_connectivity_ok:ok"}));
  EXPECT_EQ(r.severity, CheckSeverity::Ok);
  EXPECT_EQ(r.terminal_id, "abc123");
  // Only terminal64.exe: the title still begins with terminal.exe.
  EXPECT_EQ(r.checks[0].title, "terminal.exe: " + (t.install / "terminal64.exe").string());
  // The write check really creates something on disk, so a diagnosis must also clean up after
  // itself.
  EXPECT_FALSE(has_probe_leftover(t.tmp.path()));
  EXPECT_EQ(find(r, "write_permission_ok").details_json["probeRoot"], (t.data / "MQL5").string());

  const std::string json = write_diagnostic_report(r);
  // A match at position 0 fixes the start of the text, and with it the order of the keys:
  // terminalId, severity and checks, then id, severity and title inside a check.
  EXPECT_EQ(
      json.rfind(
          R"({"terminalId":"abc123","severity":"ok","checks":[{"id":"terminal_exe_exists","severity":"ok","title":")",
          0),
      0u);
  // The title goes through dump() so that backslashes in a Windows path are escaped as in the
  // report. Inside detailsJson the keys are sorted, so confidence comes before dataDirSource.
  EXPECT_NE(json.find(R"({"id":"data_dir_exists","severity":"ok","title":)" +
                      nlohmann::json("数据目录: " + t.data.string()).dump() +
                      R"(,"detailsJson":{"confidence":92,"dataDirSource":"app_data_origin"}})"),
            std::string::npos)
      << json;
  // Missing details are written as an explicit null, whereas a missing hint or action leaves its
  // key out altogether, as the two searches for "hint" and "action" below require.
  EXPECT_NE(json.find(R"({"id":"terminal_not_running","severity":"ok","title":"终端未运行","detailsJson":null})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("detailsJson":{"hasAccountsIni":false,"hasServersIni":true}})"), std::string::npos);
  EXPECT_NE(json.find(R"("detailsJson":{"required":["Indicators","Experts","Scripts","Include","Libraries"],"root":")"),
            std::string::npos);
  EXPECT_EQ(json.find("\"hint\""), std::string::npos);
  EXPECT_EQ(json.find("\"action\""), std::string::npos);
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be +00:00. The
  // closing brace before the end anchor makes diagnosedAt the last key of the report.
  EXPECT_TRUE(std::regex_search(
      json, std::regex(R"re("diagnosedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00"\}$)re")))
      << json;
}

TEST(Diagnostics, TerminalWithoutDataFolder) {
  Tree t;
  // An empty data_dir means the folder is not known, which is a different case from a known path
  // that does not exist.
  t.subject.data_dir.reset();
  t.subject.data_dir_source = "unresolved";
  t.subject.data_dir_confidence = 0;
  auto r = diagnose_subject(t.subject);
  // With no folder to look into, the MQL and top folder checks are left out and the write check
  // reports an error without probing, so five entries remain.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"terminal_exe_exists:ok", "data_dir_unresolved:error",
                                              "write_permission_unresolved:error", "terminal_not_running:ok",
                                              "config_connectivity_ok:ok"}));
  EXPECT_EQ(r.severity, CheckSeverity::Error);
  EXPECT_EQ(r.checks[1].title, "真实数据目录尚未确认");
  EXPECT_EQ(*r.checks[1].hint,
            "工具箱没有把安装目录当作兜底，以免误写 Program Files。请先启动一次终端重新检测，或手动选择 MT4/MT5 "
            "中“文件 → 打开数据文件夹”显示的目录。");
  const std::string json = write_diagnostic_report(r);
  // The action has no path key here: its path is optional and is omitted when there is none to
  // offer.
  EXPECT_NE(
      json.find(
          R"("action":{"kind":"repair_data_dir","label":"修复数据目录"},"detailsJson":{"confidence":0,"dataDirSource":"unresolved"}})"),
      std::string::npos);
  EXPECT_NE(
      json.find(
          R"({"id":"write_permission_unresolved","severity":"error","title":"无法检查写入权限：数据目录未确认","hint":"请先修复数据目录，工具箱不会尝试写入猜测路径。","action":{"kind":"repair_data_dir","label":"修复数据目录"},"detailsJson":null})"),
      std::string::npos);
  EXPECT_FALSE(has_probe_leftover(t.tmp.path()));
}

TEST(Diagnostics, DataFolderThatDoesNotExist) {
  Tree t;
  // The path is set but nothing is there, so the folder checks do run and each reports its own
  // finding.
  t.subject.data_dir = t.tmp / "gone";
  auto r = diagnose_subject(t.subject);
  EXPECT_EQ(ids(r),
            (std::vector<std::string>{"terminal_exe_exists:ok", "data_dir_missing:error", "mql_root_missing:error",
                                      "data_top_folders_missing:info", "write_permission_denied:error",
                                      "terminal_not_running:ok", "config_connectivity_ok:ok"}));
  EXPECT_EQ(find(r, "mql_root_missing").title, "MQL5 根目录不存在");
  EXPECT_EQ(find(r, "data_top_folders_missing").details_json.dump(),
            R"({"missing":["templates","profiles","Sounds"]})");
  EXPECT_EQ(*find(r, "data_top_folders_missing").hint,
            "以下目录首次安装含对应资源的包时会被自动创建：templates, profiles, Sounds");
  const auto& w = find(r, "write_permission_denied");
  EXPECT_EQ(w.details_json["errorKind"], "NotFound");
  // There is no MQL5 folder to probe, so the probe falls back to the data folder itself. It does
  // not create missing parents, hence NotFound.
  EXPECT_EQ(w.details_json["probeRoot"], (t.tmp / "gone").string());
  EXPECT_EQ(
      *w.hint,
      "无法创建探测目录：No such file or directory (os error 2)。数据目录可能识别错误，尤其是目标位于 Program Files "
      "时；请优先修复数据目录，而不是直接以管理员身份运行。");
  // The first "dataDir" key must stand directly behind an opening brace, which makes it the first
  // key of its object. If the key were absent, the left side would be npos and the right side npos
  // + 1, which wraps to 0, so the comparison would fail as well.
  EXPECT_EQ(write_diagnostic_report(r).find("\"dataDir\":"), write_diagnostic_report(r).find("{\"dataDir\":") + 1);
}

// The combination the page sees for a broken install: executable gone, MQL folder gone, data folder
// not writable. The tests run as root, which writes into any folder; a plain file standing where the
// data folder must be makes the probe creation fail for root too (ENOTDIR; a missing path on Windows).
TEST(Diagnostics, MissingExecutableMqlFolderAndUnwritableDataFolder) {
  TempDir tmp;
  const auto install = tmp / "MT4";
  // An existing but empty config folder leads to config_connectivity_empty; without the folder the
  // result would be config_dir_missing.
  fs::create_directories(install / "config");
  write_file(tmp / "Data", "a file, not a folder");
  DiagnosisSubject s{"t4", false, install, tmp / "Data", "registry_hash", 94, false, true};
  auto r = diagnose_subject(s);
  // The plain file at the data path counts as a missing data folder. The three info entries do not
  // soften the overall severity, which follows the worst check.
  EXPECT_EQ(ids(r),
            (std::vector<std::string>{"terminal_exe_missing:error", "data_dir_missing:error", "mql_root_missing:error",
                                      "data_top_folders_missing:info", "write_permission_denied:error",
                                      "terminal_running:info", "config_connectivity_empty:info"}));
  EXPECT_EQ(r.severity, CheckSeverity::Error);
  const auto& exe = r.checks[0];
  EXPECT_EQ(exe.title, "terminal.exe 未找到");
  EXPECT_EQ(exe.action, (LogPatternAction{"open_dir", install.string(), "打开安装目录"}));
  // The inner list of two names becomes a JSON array, because nlohmann makes an object only from a
  // list whose elements are all pairs starting with a string.
  EXPECT_EQ(
      exe.details_json.dump(),
      nlohmann::json({{"installPath", install.string()}, {"searched", {"terminal.exe", "terminal64.exe"}}}).dump());
  EXPECT_EQ(find(r, "mql_root_missing").title, "MQL4 根目录不存在");
  EXPECT_EQ(find(r, "mql_root_missing").action,
            (LogPatternAction{"open_dir", (tmp / "Data").string(), "打开数据目录"}));
  const auto& w = find(r, "write_permission_denied");
  EXPECT_EQ(w.title, "数据目录写入被拒绝");
#ifdef _WIN32
  // Windows names a file on the way as a missing path (ERROR_PATH_NOT_FOUND).
  EXPECT_EQ(w.details_json["errorKind"], "NotFound");
  EXPECT_NE(w.hint->find("No such file or directory (os error 2)"), std::string::npos) << *w.hint;
#else
  EXPECT_EQ(w.details_json["errorKind"], "NotADirectory");
  EXPECT_NE(w.hint->find("Not a directory (os error 20)"), std::string::npos);
#endif
  EXPECT_EQ(w.details_json["dataDirSource"], "registry_hash");
  EXPECT_EQ(w.action, (LogPatternAction{"repair_data_dir", std::nullopt, "修复数据目录"}));
  EXPECT_EQ(*find(r, "terminal_running").hint,
            "运行中时，覆盖 .ex4 / .ex5 可能无法生效（MT 会锁定文件）。建议先关闭终端再部署。");
  EXPECT_EQ(*find(r, "config_connectivity_empty").hint,
            "存在 config/ 但无 servers.ini / accounts.ini。登录任意账号后会自动生成。");
  EXPECT_EQ(find(r, "config_connectivity_empty").details_json.dump(),
            nlohmann::json({{"configDir", (install / "config").string()}}).dump());
}

TEST(Diagnostics, ReadOnlyDataFolderForOrdinaryUsers) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits: a read-only attribute does not keep files out of a Windows folder";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; covered by the file-in-the-way case";
  Tree t;
  // Read and execute still allow listing and entering MQL5, so its subfolders are found and only
  // the creation of the probe is refused.
  fs::permissions(t.data / "MQL5", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = diagnose_subject(t.subject);
  EXPECT_EQ(find(r, "write_permission_denied").details_json["errorKind"], "PermissionDenied");
  // Write permission has to come back, or an ordinary user could not delete the subfolders of MQL5
  // when the temporary tree is removed.
  fs::permissions(t.data / "MQL5", fs::perms::owner_all);
#endif
}

TEST(Diagnostics, PartialTreesAndConfigVariants) {
  Tree t;
  // fs::remove deletes a directory only when it is empty, which holds for these folders; config
  // has a file in it and needs remove_all.
  fs::remove(t.data / "MQL5" / "Scripts");
  fs::remove(t.data / "MQL5" / "Indicators");
  fs::remove(t.data / "Sounds");
  fs::remove_all(t.install / "config");
  fs::remove(t.install / "terminal64.exe");
  // Either executable name satisfies the check, so swapping terminal64.exe for terminal.exe keeps
  // terminal_exe_exists at ok.
  write_file(t.install / "terminal.exe", "MZ");
  auto r = diagnose_subject(t.subject);
  EXPECT_EQ(ids(r),
            (std::vector<std::string>{"terminal_exe_exists:ok", "data_dir_exists:ok", "mql_folders_missing:warn",
                                      "data_top_folders_missing:info", "write_permission_ok:ok",
                                      "terminal_not_running:ok", "config_dir_missing:warn"}));
  EXPECT_EQ(r.severity, CheckSeverity::Warn);
  const auto& m = find(r, "mql_folders_missing");
  EXPECT_EQ(m.title, "MQL 下缺少 2 个子目录");
  // Missing folders are named in the order of the required list, not in the order of removal:
  // Scripts was deleted first but is listed second.
  EXPECT_EQ(*m.hint, "缺失：Indicators, Scripts。通常首次部署指标时会被自动创建，但你可以在此确认。");
  EXPECT_EQ(m.action, (LogPatternAction{"open_dir", (t.data / "MQL5").string(), "打开 MQL 根目录"}));
  EXPECT_EQ(find(r, "config_dir_missing").details_json["expectedAt"], (t.install / "config").string());

  // A folder named servers.ini does not count; accounts.ini as a file does.
  fs::create_directories(t.install / "config" / "servers.ini");
  // Reassigning r ends the use of m, which pointed into the previous report.
  r = diagnose_subject(t.subject);
  EXPECT_EQ(r.checks.back().id, "config_connectivity_empty");
  write_file(t.install / "config" / "accounts.ini", "x");
  r = diagnose_subject(t.subject);
  EXPECT_EQ(r.checks.back().details_json.dump(), R"({"hasAccountsIni":true,"hasServersIni":false})");

  // Portable: the config folder is not examined. Without the MQL root the probe goes to the data folder.
  t.subject.portable = true;
  fs::remove_all(t.data / "MQL5");
  r = diagnose_subject(t.subject);
  EXPECT_EQ(r.checks.back().id, "config_portable");
  EXPECT_EQ(r.checks.back().severity, CheckSeverity::Info);
  // With MQL5 removed the data folder is still writable, so the check stays ok and only probeRoot
  // moves up one level.
  EXPECT_EQ(find(r, "write_permission_ok").details_json["probeRoot"], t.data.string());
  EXPECT_FALSE(has_probe_leftover(t.tmp.path()));
}

TEST(Diagnostics, ErrorKindNames) {
  struct Row {
    std::errc e;
    const char* name;
  };
  // The last row covers the fallback: an error code without a name of its own is reported as
  // "Uncategorized".
  const Row rows[] = {{std::errc::no_such_file_or_directory, "NotFound"},
                      {std::errc::permission_denied, "PermissionDenied"},
                      {std::errc::file_exists, "AlreadyExists"},
                      {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
                      {std::errc::no_space_on_device, "StorageFull"},
                      {std::errc::not_a_directory, "NotADirectory"},
                      {std::errc::directory_not_empty, "DirectoryNotEmpty"},
                      {std::errc::filename_too_long, "InvalidFilename"},
                      {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
                      {std::errc::not_enough_memory, "OutOfMemory"},
                      {std::errc::protocol_error, "Uncategorized"}};
  for (const auto& row : rows) EXPECT_EQ(io_error_kind_name(std::make_error_code(row.e)), row.name);
}

}  // namespace
