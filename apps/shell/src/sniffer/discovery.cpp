/*
 * Finds installed terminals by running a fixed series of stages over the registry, the AppData
 * folders, shortcuts, program folders and the user's own paths. Each stage turns its evidence into
 * an installation folder, asks resolve_data_dir for the data folder and hands a TerminalInfo to
 * merge_terminal_candidate. That function keeps one record per normalized installation path in the
 * shared DiscoveryMap, so stage order decides ties. The context must be filled and indexed before
 * the first stage, because the stages only read it. When they are done, the records get their
 * final status and are sorted.
 */
#include "sniffer/discovery.hpp"

#include <algorithm>

#include "error/app_error.hpp"
#include "util/text.hpp"
#include "sniffer/scans.hpp"

namespace zrv {
namespace fs = std::filesystem;
using platform::RegistryHive;

namespace {

// Read below the current user's hive only, once for each registry view; a terminal listed in both
// is merged by its installation path.
constexpr std::string_view kTerminalKeys[] = {
    "Software\\MetaQuotes\\Terminal",
    "Software\\WOW6432Node\\MetaQuotes\\Terminal",
};

struct UninstallKey {
  RegistryHive hive;
  std::string_view key;
};
constexpr UninstallKey kUninstallKeys[] = {
    {RegistryHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryHive::CurrentUser, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryHive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryHive::LocalMachine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

// The length is given explicitly because a string_view built from the literal alone would stop at
// the NUL and be empty.
const std::string_view kNul("\0", 1);

std::string join_key(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '\\';
  k += b;
  return k;
}

// Empty when the value is missing; otherwise the raw value goes through registry_value_text, so
// callers get text whatever type was stored.
std::optional<std::string> registry_text(const platform::Registry& reg, RegistryHive hive, const std::string& key,
                                         std::string_view name) {
  auto v = reg.value(hive, key, name);
  if (!v) return std::nullopt;
  return platform::registry_value_text(*v);
}

// Accepts exactly four bytes of either DWORD type and gives nothing for other sizes or types. The
// bytes 01 02 00 00 as a plain DWORD and 00 00 02 01 as a big-endian one both yield 513.
std::optional<std::uint32_t> last_login_of(const platform::Registry& reg, const std::string& key) {
  auto v = reg.value(RegistryHive::CurrentUser, key, "LastLogin");
  if (!v || v->data.size() != 4) return std::nullopt;
  const auto& d = v->data;
  if (v->type == platform::kRegDword)
    return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
           (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  if (v->type == platform::kRegDwordBigEndian)
    return static_cast<std::uint32_t>(d[3]) | (static_cast<std::uint32_t>(d[2]) << 8) |
           (static_cast<std::uint32_t>(d[1]) << 16) | (static_cast<std::uint32_t>(d[0]) << 24);
  return std::nullopt;
}

bool exists_any(const fs::path& p) { return path_exists(p); }

bool is_dir(const fs::path& p) { return is_existing_dir(p); }

// Any kind of entry at the path counts here, unlike in finish, which insists on a directory. An
// unresolved data folder is never present.
bool folder_present(const TerminalInfo& t) { return t.data_dir && exists_any(*t.data_dir); }

// Splits at Unicode white space and drops empty words, so runs of blanks vanish. It works on whole
// code points because a multi-byte space can't be recognised from one byte.
std::vector<std::string> split_unicode_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    // Decode one code point to test it for white space.
    std::size_t start = i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xE3 >> 4 is 14, so three bytes. A
    // byte that fits no pattern is taken alone, which keeps the loop moving on malformed text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is consumed byte by byte instead of reaching past
    // it.
    if (start + len > s.size()) len = 1;
    std::string_view cp = s.substr(start, len);
    i += len;
    if (text::trim_unicode_space(cp).empty()) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.append(cp);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// ----------------------------------------------------------------------------------------------------
// Stages

void registry_stage(const platform::Registry& reg, const DiscoveryContext& ctx, DiscoveryMap& map) {
  for (auto base : kTerminalKeys) {
    auto names = reg.subkeys(RegistryHive::CurrentUser, base);
    if (!names) continue;
    for (const auto& name : *names) {
      // Only names as long as the folder names made by computed_data_folder_name are considered;
      // other subkeys are skipped unread.
      if (name.size() != 32) continue;
      const std::string key = join_key(base, name);
      auto path_text = registry_text(reg, RegistryHive::CurrentUser, key, "Path");
      if (!path_text) continue;
      auto inst = resolve_install_dir(text::path_from_text(*path_text));
      if (!inst) continue;
      Platform platform = detect_platform(*inst);
      // The subkey's name doubles as the name of a data folder below the AppData root. It is
      // offered only as a candidate, so an override or a portable start still wins in
      // resolve_data_dir.
      std::optional<DataDirCandidate> candidate;
      if (ctx.appdata_terminal_root) {
        fs::path dir = *ctx.appdata_terminal_root / text::path_from_text(name);
        if (is_mql_root(dir, platform)) candidate = DataDirCandidate{dir, DataDirSource::RegistryHash};
      }
      ResolvedDataDir resolved = resolve_data_dir(*inst, platform, std::move(candidate), ctx);
      merge_terminal_candidate(map, build_terminal_info(std::move(*inst), std::move(resolved), platform,
                                                        last_login_of(reg, key), TerminalSource::Registry));
    }
  }
}

// Uninstall keys list software of every kind, so an entry has to prove itself by terminal folders
// or an editor program, or else by a telling word. A folder such as D:\Tools\MT5 passes on its
// path alone, even without a display name.
bool looks_like_metatrader(const fs::path& inst, const std::optional<std::string>& display_name) {
  if (is_existing_dir(inst / "MQL4") || is_existing_dir(inst / "MQL5") || is_existing_file(inst / "metaeditor.exe") ||
      is_existing_file(inst / "MetaEditor64.exe"))
    return true;
  std::string t = text::ascii_lower(display_name.value_or("") + " " + text::path_text(inst));
  for (std::string_view word : {"metatrader", "metaquotes", "mt4", "mt5"})
    if (t.find(word) != std::string::npos) return true;
  return false;
}

void uninstall_stage(const platform::Registry& reg, const DiscoveryContext& ctx, DiscoveryMap& map) {
  // Covers this stage only: several values of one entry, or entries in several hives, often lead
  // to the same folder, and the first accepted one supplies the record.
  std::unordered_set<std::string> seen;
  for (const auto& uk : kUninstallKeys) {
    auto names = reg.subkeys(uk.hive, uk.key);
    if (!names) continue;
    for (const auto& name : *names) {
      const std::string key = join_key(uk.key, name);
      auto display_name = registry_text(reg, uk.hive, key, "DisplayName");
      // Each value is tried in turn, since an entry may lack some of them or hold a path that no
      // longer exists.
      for (std::string_view value_name : {"InstallLocation", "DisplayIcon", "UninstallString"}) {
        auto value = registry_text(reg, uk.hive, key, value_name);
        if (!value) continue;
        auto found = first_existing_path(uninstall_value_candidates(*value, ctx.env));
        if (!found) continue;
        auto inst = resolve_install_dir(*found);
        if (!inst || !looks_like_metatrader(*inst, display_name)) continue;
        // Marked as seen only after the check above, so a folder rejected under one display name
        // can still be accepted through a later entry with a better one.
        if (!seen.insert(normalized_path_key(*inst)).second) continue;
        std::optional<std::string_view> dn;
        // The view points into display_name, which outlives this use.
        if (display_name) dn = *display_name;
        Platform platform = detect_platform(*inst, dn);
        ResolvedDataDir resolved = resolve_data_dir(*inst, platform, std::nullopt, ctx);
        TerminalInfo t = build_terminal_info(std::move(*inst), std::move(resolved), platform, std::nullopt,
                                             TerminalSource::Uninstall);
        // The display name is only a substitute for a missing broker, and a blank one is ignored.
        // A broker already kept from the registry stage survives the merge in either case.
        if (!t.broker && display_name) {
          auto trimmed = text::trim_unicode_space(*display_name);
          if (!trimmed.empty()) t.broker = std::string(trimmed);
        }
        merge_terminal_candidate(map, std::move(t));
      }
    }
  }
}

void app_data_stage(const DiscoveryContext& ctx, DiscoveryMap& map) {
  if (!ctx.appdata_terminal_root) return;
  std::error_code ec;
  fs::directory_iterator it(*ctx.appdata_terminal_root, ec), end;
  // A root that can't be listed just means no finds from this stage; the error_code overloads keep
  // such failures from throwing.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const fs::path name = entry.path().filename();
    // The Unicode test comes first so that only names with a faithful text form are measured.
    if (!text::path_is_unicode(name) || text::path_text(name).size() != 32) continue;
    std::error_code eec;
    if (!entry.is_directory(eec)) continue;
    std::optional<fs::path> inst;
    // origin.txt is asked first for the installation; when it is absent or leads nowhere, the
    // folder itself is tried as one.
    if (auto origin = read_origin_txt(entry.path(), ctx.env)) inst = resolve_install_dir(*origin);
    if (!inst) inst = resolve_install_dir(entry.path());
    if (!inst) continue;
    Platform platform = detect_platform(*inst);
    // The listed folder is the candidate, so it is accepted ahead of the origin list and the
    // computed name, provided it holds MQL folders.
    ResolvedDataDir resolved =
        resolve_data_dir(*inst, platform, DataDirCandidate{entry.path(), DataDirSource::AppDataOrigin}, ctx);
    merge_terminal_candidate(map, build_terminal_info(std::move(*inst), std::move(resolved), platform, std::nullopt,
                                                      TerminalSource::AppData));
  }
}

void shortcut_stage(const std::vector<ShortcutTarget>& targets, const DiscoveryContext& ctx, DiscoveryMap& map) {
  for (const auto& target : targets) {
    Platform platform = detect_platform(target.install_dir);
    ResolvedDataDir resolved = resolve_data_dir(target.install_dir, platform, std::nullopt, ctx);
    merge_terminal_candidate(map, build_terminal_info(target.install_dir, std::move(resolved), platform, std::nullopt,
                                                      TerminalSource::Shortcut));
  }
}

void program_files_stage(const platform::Environment& env, const DiscoveryContext& ctx, DiscoveryMap& map) {
  std::vector<fs::path> roots;
  for (std::string_view var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto v = env.get(var);
    // Values that aren't valid UTF-8 are left out rather than turned into a wrong path.
    if (v && text::is_valid_utf8(*v)) roots.push_back(text::path_from_text(*v));
  }
  for (auto& t : find_terminals_under(roots, 4, 6000, TerminalSource::ProgramFiles, ctx))
    merge_terminal_candidate(map, std::move(t));
}

// Looks beside the terminals found so far, so it depends on the stages before it: C:\Brokers\A and
// C:\Brokers\B together give the single root C:\Brokers.
void local_search_stage(const DiscoveryContext& ctx, DiscoveryMap& map) {
  std::vector<fs::path> roots;
  std::unordered_set<std::string> keys;
  for (const auto& t : map.records()) {
    // A path that is its own parent, such as a drive root, has no neighbours to search.
    if (!t.install_path.has_parent_path() || t.install_path.parent_path() == t.install_path) continue;
    fs::path parent = t.install_path.parent_path();
    if (keys.insert(normalized_path_key(parent)).second) roots.push_back(std::move(parent));
  }
  // Runs only after the loop over the records has ended, because merging may append to that vector
  // and invalidate the loop's references.
  for (auto& t : find_terminals_under(roots, 1, 2000, TerminalSource::LocalSearch, ctx))
    merge_terminal_candidate(map, std::move(t));
}

// An entry may name the installation folder or a file inside it; entries without an existing
// program are dropped silently.
void custom_stage(const std::vector<std::string>& custom_paths, const DiscoveryContext& ctx, DiscoveryMap& map) {
  for (const auto& text_path : custom_paths) {
    const fs::path p = text::path_from_text(text_path);
    fs::path inst, exe;
    if (is_dir(p)) {
      inst = p;
      bool t32 = exists_any(p / "terminal.exe"), t64 = exists_any(p / "terminal64.exe");
      // Also taken when neither program exists; the existence check below then discards the entry.
      if (!t64) exe = p / "terminal.exe";
      else if (!t32) exe = p / "terminal64.exe";
      else exe = (is_dir(p / "MQL4") && !is_dir(p / "MQL5")) ? p / "terminal.exe" : p / "terminal64.exe";
    } else {
      // A bare file name has no folder to serve as the installation.
      if (!p.has_parent_path() || p.parent_path().empty()) continue;
      inst = p.parent_path();
      exe = p;
    }
    if (!exists_any(exe)) continue;
    Platform platform = detect_platform(inst);
    ResolvedDataDir resolved = resolve_data_dir(inst, platform, std::nullopt, ctx);
    merge_terminal_candidate(
        map, build_terminal_info(std::move(inst), std::move(resolved), platform, std::nullopt, TerminalSource::Custom));
  }
}

// Sets the final status, replacing whatever the stages left. The tests go from unresolved to
// missing to not writable, since each later one needs the earlier ones to have passed.
void finish(TerminalInfo& t, const DiscoveryContext& ctx) {
  t.is_running = ctx.running_keys.count(normalized_path_key(t.install_path)) > 0;
  if (!t.data_dir) {
    t.install_status = InstallStatus::DataDirUnresolved;
    t.install_status_detail =
        "未能可靠匹配 MT4/MT5 数据目录。请先启动一次终端，或手动选择“文件 → 打开数据文件夹”显示的目录。";
    return;
  }
  if (!is_dir(*t.data_dir)) {
    t.install_status = InstallStatus::DataDirMissing;
    t.install_status_detail = "数据目录不存在：" + text::path_text(*t.data_dir);
    return;
  }
  fs::path target = *t.data_dir / std::string(mql_folder_name(t.platform));
  // The MQL folder is probed when it exists; otherwise the probe falls back to the data folder
  // itself.
  if (!is_dir(target)) target = *t.data_dir;
  if (std::error_code ec = probe_dir_writable(target)) {
    t.install_status = InstallStatus::DataDirNotWritable;
    t.install_status_detail = "当前数据目录不可写，可能是识别到了错误目录或被系统安全策略拦截：" + os_error_text(ec);
    return;
  }
  t.install_status = InstallStatus::Ready;
  // Clears text that may have come with the record, so a ready terminal carries no stale
  // explanation.
  t.install_status_detail.reset();
}

}  // namespace

// ------------------------------------------------------------------------------------------------------

TerminalInfo* DiscoveryMap::find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &records_[it->second];
}

// The index stores the position the record is about to take, so it is written before the push. The
// key must be new: emplace would keep an old entry while the record was still appended, hence the
// find in merge_terminal_candidate.
void DiscoveryMap::insert(std::string key, TerminalInfo info) {
  index_.emplace(std::move(key), records_.size());
  records_.push_back(std::move(info));
}

void merge_terminal_candidate(DiscoveryMap& map, TerminalInfo candidate) {
  std::string key = normalized_path_key(candidate.install_path);
  TerminalInfo* kept = map.find(key);
  if (!kept) {
    map.insert(std::move(key), std::move(candidate));
    return;
  }
  // Broker and last login are filled only when missing, so the earliest stage that knows them
  // wins.
  if (!kept->broker) kept->broker = std::move(candidate.broker);
  if (!kept->last_login) kept->last_login = candidate.last_login;
  // Higher confidence wins and a tie keeps the earlier record, except that a folder that exists
  // replaces one that doesn't, even at lower confidence. The fields below move as a group so that
  // source, confidence and status keep describing the same folder.
  if (candidate.data_dir_confidence > kept->data_dir_confidence ||
      (!folder_present(*kept) && folder_present(candidate))) {
    kept->data_dir = std::move(candidate.data_dir);
    kept->data_dir_source = candidate.data_dir_source;
    kept->data_dir_confidence = candidate.data_dir_confidence;
    kept->portable = candidate.portable;
    kept->install_status = candidate.install_status;
    kept->install_status_detail = std::move(candidate.install_status_detail);
  }
  // Ranked apart from the data folder, so the reported source may differ from the stage that
  // supplied the folder.
  if (terminal_source_rank(candidate.source) > terminal_source_rank(kept->source)) kept->source = candidate.source;
}

std::optional<fs::path> first_existing_path(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (exists_any(c)) return c;
  return std::nullopt;
}

// Lists possible paths from most to least specific reading without touching the disk;
// first_existing_path then picks the first that exists, so the order matters.
std::vector<fs::path> uninstall_value_candidates(std::string_view value, const EnvVars& env) {
  std::string_view v = text::trim_unicode_space(value);
  v = text::trim_chars(v, kNul);
  // Trimmed again because removing the NULs can expose more blanks.
  v = text::trim_unicode_space(v);
  const std::string e = expand_env_vars(v, env);
  std::vector<fs::path> out;
  // (a) The first quoted part.
  std::string_view et = text::trim_unicode_space(e);
  if (et.starts_with('"')) {
    auto close = et.find('"', 1);
    if (close != std::string_view::npos) out.push_back(text::path_from_text(strip_icon_index(et.substr(1, close - 1))));
  }
  // (b) The whole value without an icon index and quotes.
  {
    std::string s = strip_icon_index(e);
    out.push_back(text::path_from_text(text::trim_unicode_space(text::trim_chars(s, "\""))));
  }
  // (c) Ever shorter runs of leading words (paths with blanks and arguments after them).
  auto words = split_unicode_words(e);
  for (std::size_t n = words.size(); n >= 1; --n) {
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) joined += ' ';
      joined += words[i];
    }
    out.push_back(text::path_from_text(strip_icon_index(joined)));
  }
  return out;
}

// MT4 terminals come first; within a platform the order follows the installation path.
void sort_terminals(std::vector<TerminalInfo>& list) {
  std::sort(list.begin(), list.end(), [](const TerminalInfo& a, const TerminalInfo& b) {
    if (a.platform != b.platform) return a.platform == Platform::MT4;
    return a.install_path.compare(b.install_path) < 0;
  });
}

// The environment service must be present, as it is dereferenced at once. Registry and process
// services may be null, which skips their stages or leaves the running sets empty.
std::vector<TerminalInfo> discover_terminals(const platform::SystemServices& platform,
                                             const std::vector<std::string>& custom_paths,
                                             const std::vector<TerminalDataDirOverride>& overrides) {
  const platform::Environment& env = *platform.environment;
  // Both memo objects are named locals so that they live until the function returns, across the
  // pre-scans, the stages and the final checks.
  const FileSystemMemo file_system_answers;
  const FolderSearchMemo folder_listings;
  DiscoveryContext ctx;
  ctx.env = env.all();
  ctx.appdata_terminal_root = terminal_appdata_root(env.known_folder(platform::KnownFolder::RoamingAppData));
  for (auto k : {platform::KnownFolder::ProgramFiles, platform::KnownFolder::ProgramFilesX86}) {
    if (auto p = env.known_folder(k)) ctx.program_files_roots.push_back(std::move(*p));
  }

  // Pre-scans.
  std::vector<ShortcutTarget> shortcuts = scan_shortcuts(env);
  RunningTerminals running;
  if (platform.processes) running = scan_running_terminals(*platform.processes);
  ctx.origin_list = build_origin_list(ctx.appdata_terminal_root, ctx.env);
  for (const auto& o : overrides)
    ctx.overrides.emplace_back(text::path_from_text(o.install_path), text::path_from_text(o.data_dir));
  // Only portable shortcuts feed this set, but the full list still goes to shortcut_stage.
  for (const auto& s : shortcuts)
    if (s.portable) ctx.portable_shortcut_keys.insert(normalized_path_key(s.install_dir));
  ctx.running_keys = std::move(running.running_keys);
  ctx.portable_process_keys = std::move(running.portable_process_keys);
  // Has to follow the filling of origin_list, overrides and the program-files roots, since it
  // builds key lists parallel to them.
  ctx.index();

  DiscoveryMap map;
  if (platform.registry) {
    registry_stage(*platform.registry, ctx, map);
    uninstall_stage(*platform.registry, ctx, map);
  }
  app_data_stage(ctx, map);
  shortcut_stage(shortcuts, ctx, map);
  program_files_stage(env, ctx, map);
  // Comes before the custom paths, so the neighbours of a folder known only from a custom path
  // aren't searched.
  local_search_stage(ctx, map);
  custom_stage(custom_paths, ctx, map);

  // Empties the map's vector while its index still holds the old positions, so the map must not be
  // used after this.
  std::vector<TerminalInfo> list = std::move(map.records());
  for (auto& t : list) finish(t, ctx);
  sort_terminals(list);
  return list;
}

}  // namespace zrv
