/*
 * Examines one terminal's install folder, data folder and running state, and reports each finding
 * as a check with a severity, a Chinese text and sometimes a suggested action. diagnose_terminal
 * copies the detected terminal into a DiagnosisSubject; diagnose_subject then runs the checks in a
 * fixed order, collects their results and derives the overall severity. A check's id names its
 * outcome, not the test, so one test can yield several ids. The checks share no state, and the
 * single change they make on disk is a probe folder that is removed again right after it is made.
 */
#include "diagnostics/diagnostics.hpp"

#include <cerrno>
#include <chrono>

#include "util/time.hpp"
#include "error/app_error.hpp"
#include "record/record.hpp"
#include "util/crypto.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "sniffer/path_utils.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

namespace fs = std::filesystem;

// The array is static, so the returned span stays valid after the call.
std::span<const std::string_view> enum_texts(record::Tag<CheckSeverity>) {
  static constexpr std::string_view texts[] = {"ok", "info", "warn", "error"};
  return texts;
}

std::string_view check_severity_text(CheckSeverity s) noexcept { return record::enum_text(s); }

const record::Schema& record_schema(record::Tag<DiagnosticCheck>) {
  using T = DiagnosticCheck;
  // Built once, on the first call, and kept for the life of the program, which is why a reference
  // to it can be returned.
  static const record::Schema s{"DiagnosticCheck",
                                {
                                    record::required<&T::id>("id"),
                                    record::required<&T::severity>("severity"),
                                    record::required<&T::title>("title"),
                                    record::optional<&T::hint>("hint"),
                                    record::optional<&T::action>("action"),
                                    record::required<&T::details_json>("detailsJson"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<DiagnosticReport>) {
  using T = DiagnosticReport;
  static const record::Schema s{"DiagnosticReport",
                                {
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::severity>("severity"),
                                    record::required<&T::checks>("checks"),
                                    record::required<&T::diagnosed_at>("diagnosedAt"),
                                }};
  return s;
}

// Gives an error a platform-independent name for the report's details; codes without an entry, and
// other categories, become "Uncategorized".
std::string_view io_error_kind_name(const std::error_code& ec) noexcept {
#ifdef _WIN32
  // System codes on Windows are Win32 numbers and overlap with errno values, so they must be
  // handled before the errno switch. The code 17 means a move across devices here, but is EEXIST
  // in errno. Each case returns, so a Win32 code never reaches the second switch.
  if (ec.category() == std::system_category()) {
    switch (ec.value()) {
      case 2:
      case 3:
      case 15:
      case 53:
      case 67: return "NotFound";
      case 5: return "PermissionDenied";
      case 80:
      case 183: return "AlreadyExists";
      case 19: return "ReadOnlyFilesystem";
      case 39:
      case 112: return "StorageFull";
      case 123:
      case 161:
      case 206: return "InvalidFilename";
      case 145: return "DirectoryNotEmpty";
      case 267: return "NotADirectory";
      case 8:
      case 14: return "OutOfMemory";
      case 1921: return "FilesystemLoop";
      case 32:
      case 33: return "ResourceBusy";
      case 17: return "CrossesDevices";
      case 87: return "InvalidInput";
      case 50: return "Unsupported";
      default: return "Uncategorized";
    }
  }
#endif
  // Generic errors carry errno values on every platform, system errors only outside Windows. The
  // file_exists error made by check_write_permission is a generic one and comes out here as
  // "AlreadyExists".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    switch (ec.value()) {
      case ENOENT: return "NotFound";
      case EACCES:
      case EPERM: return "PermissionDenied";
      case EEXIST: return "AlreadyExists";
      case EROFS: return "ReadOnlyFilesystem";
      case ENOSPC: return "StorageFull";
      case ENAMETOOLONG: return "InvalidFilename";
      case ENOTEMPTY: return "DirectoryNotEmpty";
      case ENOTDIR: return "NotADirectory";
      case EISDIR: return "IsADirectory";
      case ENOMEM: return "OutOfMemory";
      case ELOOP: return "FilesystemLoop";
      case EINVAL: return "InvalidInput";
      case EBUSY: return "ResourceBusy";
      case EXDEV: return "CrossesDevices";
      case EMLINK: return "TooManyLinks";
      case EFBIG: return "FileTooLarge";
      case EINTR: return "Interrupted";
      case ENOSYS: return "Unsupported";
      default: break;
    }
  }
  return "Uncategorized";
}

namespace {

constexpr const char* kRepairLabel = "修复数据目录";
// Missing folders are listed to the user in this order.
const char* const kMqlSubfolders[] = {"Indicators", "Experts", "Scripts", "Include", "Libraries"};
const char* const kTopFolders[] = {"templates", "profiles", "Sounds"};

// The error_code overload keeps a failed query from throwing; it counts as false, so a folder that
// cannot be read looks the same as one that is absent.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Puts the separator before each item except the first, so an empty list gives an empty string and
// a single item gets no separator.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

LogPatternAction open_dir(const fs::path& target, std::string label) {
  return LogPatternAction{"open_dir", text::path_text(target), std::move(label)};
}
// Carries no path, unlike open_dir: the checks suggest it when the data folder itself is unknown,
// missing or not writable, so there may be no folder to name.
LogPatternAction repair_data_dir() { return LogPatternAction{"repair_data_dir", std::nullopt, kRepairLabel}; }

DiagnosticCheck check(std::string id, CheckSeverity sev, std::string title, std::optional<std::string> hint,
                      std::optional<LogPatternAction> action, nlohmann::json details) {
  return DiagnosticCheck{std::move(id), sev, std::move(title), std::move(hint), std::move(action), std::move(details)};
}

// ".zarvio-probe-" and the 32 hex digits of a fresh version-4 UUID.
std::string probe_name() { return ".zarvio-probe-" + random_uuid_hex(); }

// Either executable is enough. The first one found ends the search, and its full path goes into
// the details.
DiagnosticCheck check_executable(const DiagnosisSubject& t) {
  for (const char* exe : {"terminal.exe", "terminal64.exe"}) {
    const auto p = t.install_path / exe;
    if (is_file(p)) {
      const std::string text = text::path_text(p);
      return check("terminal_exe_exists", CheckSeverity::Ok, "terminal.exe: " + text, std::nullopt, std::nullopt,
                   {{"foundAt", text}});
    }
  }
  return check("terminal_exe_missing", CheckSeverity::Error, "terminal.exe 未找到",
               "安装路径下既没有 terminal.exe 也没有 terminal64.exe，可能是终端已被卸载或移动。",
               open_dir(t.install_path, "打开安装目录"),
               {{"installPath", text::path_text(t.install_path)},
                {"searched", nlohmann::json::array({"terminal.exe", "terminal64.exe"})}});
}

// Tells an unknown data folder from a known one that is not on disk. The first case has no path to
// show, so its details hold the source and confidence of the detection instead.
DiagnosticCheck check_data_dir(const DiagnosisSubject& t) {
  if (!t.data_dir) {
    return check("data_dir_unresolved", CheckSeverity::Error, "真实数据目录尚未确认",
                 "工具箱没有把安装目录当作兜底，以免误写 Program Files。请先启动一次终端重新检测，或手动选择 "
                 "MT4/MT5 中“文件 → 打开数据文件夹”显示的目录。",
                 repair_data_dir(), {{"confidence", t.data_dir_confidence}, {"dataDirSource", t.data_dir_source}});
  }
  if (is_dir(*t.data_dir)) {
    return check("data_dir_exists", CheckSeverity::Ok, "数据目录: " + text::path_text(*t.data_dir), std::nullopt,
                 std::nullopt, {{"confidence", t.data_dir_confidence}, {"dataDirSource", t.data_dir_source}});
  }
  return check("data_dir_missing", CheckSeverity::Error, "数据目录不存在",
               "数据目录缺失会导致指标 / EA 无法读写。请先启动一次终端重新检测，或手动指定真实数据目录。",
               repair_data_dir(), {{"dataDir", text::path_text(*t.data_dir)}, {"dataDirSource", t.data_dir_source}});
}

DiagnosticCheck check_mql_folders(const fs::path& data_dir, const std::string& mql_name) {
  const auto root = data_dir / mql_name;
  // A missing root ends the check here, so its subfolders are not also reported one by one.
  if (!is_dir(root)) {
    return check("mql_root_missing", CheckSeverity::Error, mql_name + " 根目录不存在",
                 "终端还未初始化数据目录，启动一次终端即可生成。", open_dir(data_dir, "打开数据目录"),
                 {{"expectedAt", text::path_text(root)}});
  }
  std::vector<std::string> missing;
  for (const char* name : kMqlSubfolders) {
    if (!is_dir(root / name)) missing.emplace_back(name);
  }
  // With Scripts and Libraries absent, the title counts 2 and the hint lists "Scripts, Libraries".
  if (!missing.empty()) {
    return check("mql_folders_missing", CheckSeverity::Warn,
                 "MQL 下缺少 " + std::to_string(missing.size()) + " 个子目录",
                 "缺失：" + join(missing, ", ") + "。通常首次部署指标时会被自动创建，但你可以在此确认。",
                 open_dir(root, "打开 MQL 根目录"), {{"missing", missing}});
  }
  // The required names are written out again here, so a change to kMqlSubfolders has to be
  // repeated in this list.
  return check("mql_folders_ok", CheckSeverity::Ok, "MQL 核心目录完整", std::nullopt, std::nullopt,
               {{"required", nlohmann::json::array({"Indicators", "Experts", "Scripts", "Include", "Libraries"})},
                {"root", text::path_text(root)}});
}

// Returns nothing when all folders are present, so a complete data folder adds no entry to the
// report. Missing ones rate only Info, because installing a package creates them.
std::optional<DiagnosticCheck> check_top_folders(const fs::path& data_dir) {
  std::vector<std::string> missing;
  for (const char* name : kTopFolders) {
    if (!is_dir(data_dir / name)) missing.emplace_back(name);
  }
  if (missing.empty()) return std::nullopt;
  return check("data_top_folders_missing", CheckSeverity::Info, "辅助目录缺失",
               "以下目录首次安装含对应资源的包时会被自动创建：" + join(missing, ", "), std::nullopt,
               {{"missing", missing}});
}

// Tests write access by really creating a folder, which shows the effective rights of this
// process. The probe goes into the MQL root if that exists, otherwise into the data folder itself.
DiagnosticCheck check_write_permission(const DiagnosisSubject& t, const std::string& mql_name) {
  // Returns before anything is touched on disk, so the caller may run this check without a data
  // folder.
  if (!t.data_dir) {
    return check("write_permission_unresolved", CheckSeverity::Error, "无法检查写入权限：数据目录未确认",
                 "请先修复数据目录，工具箱不会尝试写入猜测路径。", repair_data_dir(), nullptr);
  }
  const auto mql_root = *t.data_dir / mql_name;
  const fs::path probe_root = is_dir(mql_root) ? mql_root : *t.data_dir;
  // The random name keeps the probe from meeting a folder that already exists.
  const fs::path probe = probe_root / probe_name();

  std::error_code ec;
  const bool created = fs::create_directory(probe, ec);
  // create_directory reports an existing folder as false without an error. Turning that into an
  // error makes the function return before the removal below, which must only ever delete a folder
  // created here.
  if (!ec && !created) ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    return check(
        "write_permission_denied", CheckSeverity::Error, "数据目录写入被拒绝",
        "无法创建探测目录：" + os_error_text(ec) +
            "。数据目录可能识别错误，尤其是目标位于 Program Files 时；请优先修复数据目录，而不是直接以管理员身份运行。",
        repair_data_dir(),
        {{"dataDirSource", t.data_dir_source},
         {"errorKind", std::string(io_error_kind_name(ec))},
         {"probeRoot", text::path_text(probe_root)}});
  }
  // A scanner or the indexer may hold the new folder for a moment: waited out.
  std::error_code rec;
  const bool removed = remove_owned_file(probe, rec);
  // Creating the probe succeeded, so writing works and a leftover is only a warning. The action
  // opens the parent folder, where the user can delete it by hand.
  if (rec || !removed) {
    const std::string probe_text = text::path_text(probe);
    return check("write_permission_probe_leftover", CheckSeverity::Warn, "写权限探测残留",
                 "探测目录 " + probe_text + " 创建后删除失败，请手动删除以免困扰。", open_dir(probe_root, "打开目录"),
                 {{"probeDir", probe_text}});
  }
  return check("write_permission_ok", CheckSeverity::Ok, "数据目录可写", std::nullopt, std::nullopt,
               {{"probeRoot", text::path_text(probe_root)}});
}

// Uses the flag handed over with the subject and does not look for the process itself, so the
// answer is as old as that flag.
DiagnosticCheck check_running(const DiagnosisSubject& t) {
  if (t.is_running) {
    return check("terminal_running", CheckSeverity::Info, "终端正在运行",
                 "运行中时，覆盖 .ex4 / .ex5 可能无法生效（MT 会锁定文件）。建议先关闭终端再部署。", std::nullopt,
                 nullptr);
  }
  return check("terminal_not_running", CheckSeverity::Ok, "终端未运行", std::nullopt, std::nullopt, nullptr);
}

DiagnosticCheck check_config(const DiagnosisSubject& t) {
  // Decided before the disk is looked at: a portable terminal gets this result whether or not its
  // config folder exists.
  if (t.portable) {
    return check("config_portable", CheckSeverity::Info, "便携版终端",
                 "便携版的 config/ 和数据目录绑定在安装目录，权限与兼容性由用户自己控制。", std::nullopt,
                 {{"installPath", text::path_text(t.install_path)}});
  }
  const auto config = t.install_path / "config";
  if (!is_dir(config)) {
    return check("config_dir_missing", CheckSeverity::Warn, "config 目录缺失",
                 "终端还未登录过任何账号，servers.ini / accounts.ini 也不存在。首次启动终端后会自动生成。",
                 open_dir(t.install_path, "打开安装目录"), {{"expectedAt", text::path_text(config)}});
  }
  const bool servers = is_file(config / "servers.ini");
  const bool accounts = is_file(config / "accounts.ini");
  // One of the two files is enough for Ok; the details show which. With only servers.ini present,
  // hasServersIni is true and hasAccountsIni false.
  if (servers || accounts) {
    return check("config_connectivity_ok", CheckSeverity::Ok, "config/ 已初始化", std::nullopt, std::nullopt,
                 {{"hasAccountsIni", accounts}, {"hasServersIni", servers}});
  }
  // Reached when neither file exists; other contents of the folder are not considered.
  return check("config_connectivity_empty", CheckSeverity::Info, "config 目录为空",
               "存在 config/ 但无 servers.ini / accounts.ini。登录任意账号后会自动生成。", std::nullopt,
               {{"configDir", text::path_text(config)}});
}

}  // namespace

// Reduces the terminal to the fields the checks read, turning the platform into a flag and the
// data folder's source into text.
DiagnosticReport diagnose_terminal(const TerminalInfo& t) {
  DiagnosisSubject s;
  s.terminal_id = t.id;
  s.is_mt5 = t.platform == Platform::MT5;
  s.install_path = t.install_path;
  s.data_dir = t.data_dir;
  s.data_dir_source = data_dir_source_text(t.data_dir_source);
  s.data_dir_confidence = t.data_dir_confidence;
  s.portable = t.portable;
  s.is_running = t.is_running;
  return diagnose_subject(s);
}

DiagnosticReport diagnose_subject(const DiagnosisSubject& t) {
  const std::string mql_name = t.is_mt5 ? "MQL5" : "MQL4";
  DiagnosticReport r;
  r.terminal_id = t.terminal_id;
  r.checks.push_back(check_executable(t));
  r.checks.push_back(check_data_dir(t));
  // Both folder checks need a path, so an unknown data folder skips them and leaves five entries.
  // A known one gives six, or seven when top folders are missing. If the known folder is not on
  // disk, they still run and report their folders missing, and the write probe fails with
  // "NotFound".
  if (t.data_dir) {
    r.checks.push_back(check_mql_folders(*t.data_dir, mql_name));
    if (auto c = check_top_folders(*t.data_dir)) r.checks.push_back(std::move(*c));
  }
  r.checks.push_back(check_write_permission(t, mql_name));
  r.checks.push_back(check_running(t));
  r.checks.push_back(check_config(t));

  r.severity = CheckSeverity::Ok;
  // The report takes its gravest check's severity: Ok, Info, Warn, Ok gives Warn. The comparison
  // relies on CheckSeverity's enumerators being declared in rising order of gravity.
  for (const auto& c : r.checks) {
    if (c.severity > r.severity) r.severity = c.severity;
  }
  // Taken after the last check, so it marks the end of the diagnosis.
  r.diagnosed_at = rfc3339_utc(std::chrono::system_clock::now());
  return r;
}

std::string write_diagnostic_report(const DiagnosticReport& r) { return record::write_compact(r); }

}  // namespace zrv
