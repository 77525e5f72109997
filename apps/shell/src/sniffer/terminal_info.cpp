/*
 * Turns an installation folder and the outcome of resolving its data folder into a TerminalInfo
 * record, and a list of such records into compact JSON. The folder search calls detect_platform
 * first, resolves the data folder with that platform, then hands both to build_terminal_info,
 * which derives the id, confidence, broker and portable flag. The enum tables supply the fixed
 * texts and numbers that the records and the JSON carry. Nothing is kept between calls, but the
 * results depend on what is on disk at that moment.
 */
#include "sniffer/terminal_info.hpp"

#include <stdexcept>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "record/record.hpp"
#include "sniffer/path_utils.hpp"

namespace zrv {
namespace fs = std::filesystem;

// Returns views of string literals, so they stay valid for the whole run. The return after the
// switch covers a value outside the enumerators.
std::string_view data_dir_source_name(DataDirSource s) noexcept {
  switch (s) {
    case DataDirSource::ManualOverride: return "manual_override";
    case DataDirSource::PortableProcess: return "portable_process";
    case DataDirSource::PortableShortcut: return "portable_shortcut";
    case DataDirSource::RegistryHash: return "registry_hash";
    case DataDirSource::AppDataOrigin: return "app_data_origin";
    case DataDirSource::ComputedHash: return "computed_hash";
    case DataDirSource::InstallLayout: return "install_layout";
    case DataDirSource::Unresolved: return "unresolved";
  }
  return "unresolved";
}

std::string data_dir_source_text(DataDirSource s) { return std::string(data_dir_source_name(s)); }

std::uint8_t data_dir_confidence(DataDirSource s) noexcept {
  switch (s) {
    case DataDirSource::ManualOverride: return 100;
    case DataDirSource::PortableProcess: return 98;
    case DataDirSource::PortableShortcut: return 95;
    case DataDirSource::RegistryHash: return 94;
    case DataDirSource::AppDataOrigin: return 92;
    case DataDirSource::ComputedHash: return 75;
    case DataDirSource::InstallLayout: return 55;
    case DataDirSource::Unresolved: return 0;
  }
  return 0;
}

std::string_view install_status_text(InstallStatus s) noexcept {
  switch (s) {
    case InstallStatus::Ready: return "ready";
    case InstallStatus::DataDirUnresolved: return "data_dir_unresolved";
    case InstallStatus::DataDirMissing: return "data_dir_missing";
    case InstallStatus::DataDirNotWritable: return "data_dir_not_writable";
  }
  return "data_dir_unresolved";
}

std::string_view terminal_source_text(TerminalSource s) noexcept {
  switch (s) {
    case TerminalSource::Registry: return "registry";
    case TerminalSource::Uninstall: return "uninstall";
    case TerminalSource::AppData: return "app_data";
    case TerminalSource::Shortcut: return "shortcut";
    case TerminalSource::ProgramFiles: return "program_files";
    case TerminalSource::LocalSearch: return "local_search";
    case TerminalSource::Custom: return "custom";
  }
  return "registry";
}

// The cases follow no rank order: Custom (100) comes out highest, then AppData (90) and Registry
// (85), while LocalSearch (30) is the lowest named source.
int terminal_source_rank(TerminalSource s) noexcept {
  switch (s) {
    case TerminalSource::Registry: return 85;
    case TerminalSource::Uninstall: return 50;
    case TerminalSource::AppData: return 90;
    case TerminalSource::Shortcut: return 75;
    case TerminalSource::ProgramFiles: return 35;
    case TerminalSource::LocalSearch: return 30;
    case TerminalSource::Custom: return 100;
  }
  return 0;
}

// Hashes "path|login" and keeps the first 16 hex digits. Without a login the text ends at the bar,
// so one folder has a different id with login 123 than with none. Changing this text in any way
// changes the ids.
std::string terminal_id(const fs::path& install_path, std::optional<std::uint32_t> last_login) {
  std::string t = text::path_text(canonical_or_same(install_path));
  t += '|';
  if (last_login) t += std::to_string(*last_login);
  return md5_hex(t).substr(0, 16);
}

// Gives the first line that is neither blank nor a path: "C:\Apps\T\r\nAcme\r\n" skips the folder
// and yields "Acme".
std::optional<std::string> broker_from_origin_text(std::string_view content) {
  std::string_view rest = content;
  bool more = true;
  while (more) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still examined. Stepping past npos would wrap to 0 and read
    // the same text again without end, hence the empty rest.
    more = nl != std::string_view::npos;
    rest = more ? rest.substr(nl + 1) : std::string_view{};
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_space(line);
    if (line.empty() || line.starts_with("\\\\")) continue;
    // The size test comes first because indexes 0 to 2 are read after it.
    bool drive = line.size() >= 3 && ((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z')) &&
                 line[1] == ':' && (line[2] == '\\' || line[2] == '/');
    if (drive) continue;
#ifndef _WIN32
    // The terminal writes its install folder into origin.txt; where folders have no drive letter
    // that line is an absolute path of this system, and it names no broker either.
    if (line.starts_with('/')) continue;
#endif
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> broker_from_origin(const fs::path& data_dir) {
  auto content = read_text_file_with_bom(data_dir / "origin.txt");
  if (!content) return std::nullopt;
  return broker_from_origin_text(*content);
}

TerminalInfo build_terminal_info(fs::path install_path, ResolvedDataDir resolved, Platform platform,
                                 std::optional<std::uint32_t> last_login, TerminalSource source) {
  TerminalInfo t;
  // Must come before install_path is moved from below.
  t.id = terminal_id(install_path, last_login);
  t.platform = platform;
  t.install_path = std::move(install_path);
  t.data_dir = std::move(resolved.data_dir);
  // Tests the moved-to field, since a moved-from optional still reports a value. Without a folder
  // the source becomes Unresolved, which makes the confidence 0 whatever the resolver named.
  t.data_dir_source = t.data_dir ? resolved.source : DataDirSource::Unresolved;
  t.data_dir_confidence = data_dir_confidence(t.data_dir_source);
  if (t.data_dir) t.broker = broker_from_origin(*t.data_dir);
  switch (t.data_dir_source) {
    case DataDirSource::PortableProcess:
    case DataDirSource::PortableShortcut:
    case DataDirSource::InstallLayout: t.portable = true; break;
    // Other sources count as portable only when the data folder is the installation folder itself;
    // with no data folder this is false.
    default: t.portable = t.data_dir && paths_equal(*t.data_dir, t.install_path); break;
  }
  t.last_login = last_login;
  t.source = source;
  t.is_running = false;
  // A starting value, set even when a data folder was found; nothing here checks that folder's
  // state.
  t.install_status = InstallStatus::DataDirUnresolved;
  return t;
}

// A telling name wins over the folder's contents, and the MT4 spellings are tried first, so a name
// holding both "mt4" and "mt5" gives MT4.
Platform detect_platform(const fs::path& install_dir, std::optional<std::string_view> name) {
  if (name) {
    std::string n = text::ascii_lower(*name);
    if (n.find("mt4") != std::string::npos) return Platform::MT4;
    if (n.find("metatrader 4") != std::string::npos) return Platform::MT4;
    if (n.find("mt5") != std::string::npos) return Platform::MT5;
    if (n.find("metatrader 5") != std::string::npos) return Platform::MT5;
  }
  bool mql4 = is_existing_dir(install_dir / "MQL4");
  bool mql5 = is_existing_dir(install_dir / "MQL5");
  // Decides only when exactly one of the two folders exists; with both or neither, the program
  // files decide.
  if (mql4 && !mql5) return Platform::MT4;
  if (mql5 && !mql4) return Platform::MT5;
  bool t64 = is_existing_file(install_dir / "terminal64.exe");
  bool t32 = is_existing_file(install_dir / "terminal.exe");
  // Only terminal64.exe alone means MT5; both programs, or none, fall back to MT4.
  return (t64 && !t32) ? Platform::MT5 : Platform::MT4;
}

std::string write_terminal_list(const std::vector<TerminalInfo>& list) {
  record::JsonWriter w(/*pretty=*/false, 256 * (list.size() + 1));
  w.begin_array();
  for (const auto& t : list) {
    w.begin_object();
    // Writes the key and hands back the writer, so the value must be written in the same
    // statement.
    auto field = [&w](std::string_view key) -> record::JsonWriter& {
      w.key(key);
      return w;
    };
    field("id").string(t.id);
    field("platform").string(platform_text(t.platform));
    field("installPath").string(text::path_text(t.install_path));
    // An absent optional leaves its key out instead of writing null.
    if (t.data_dir) field("dataDir").string(text::path_text(*t.data_dir));
    field("dataDirSource").string(data_dir_source_name(t.data_dir_source));
    field("dataDirConfidence").u64(t.data_dir_confidence);
    field("installStatus").string(install_status_text(t.install_status));
    if (t.install_status_detail) field("installStatusDetail").string(text::utf8_lossy(*t.install_status_detail));
    if (t.broker) field("broker").string(text::utf8_lossy(*t.broker));
    field("portable").boolean(t.portable);
    if (t.last_login) field("lastLogin").u64(*t.last_login);
    field("source").string(terminal_source_text(t.source));
    field("isRunning").boolean(t.is_running);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace zrv
