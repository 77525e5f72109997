/*
 * Answers questions about paths in two ways: through the file system (canonical forms, statuses,
 * small text files) and purely as text (written paths, variable expansion, icon suffixes). While a
 * FileSystemMemo is alive, canonical_form, path_status and read_text_file_with_bom go through a
 * thread-local table, so a repeated question gets the same answer without another disk call.
 * read_origin_txt shows the usual chain: read and decode a file, clean and expand a line, then let
 * resolve_install_dir judge it. names_terminal_program and the write probe bypass the table and
 * see the disk as it is now.
 */
#include "sniffer/path_utils.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/links.hpp"
#include "util/c_file.hpp"
#include "util/crypto.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

// ----------------------------------------------------------------------------------------------------
// Canonical form

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Keys are the native path text exactly as asked, so two spellings of one folder get separate
// entries. Failures are kept too: an error code beside the canonical path, an empty optional for a
// text.
struct FileSystemMemo::Impl {
  std::unordered_map<fs::path::string_type, std::pair<fs::path, std::error_code>> canonical;
  std::unordered_map<fs::path::string_type, fs::file_status> status;
  std::unordered_map<fs::path::string_type, std::optional<std::string>> texts;
};

namespace {
// Null means no memo is active and each question goes to the disk. Being per thread, the tables
// need no lock.
thread_local FileSystemMemo::Impl* t_fs_memo = nullptr;

fs::file_status path_status(const fs::path& p) {
  auto ask = [&] {
    std::error_code ec;
    // The error code can be dropped: on failure the status type is none or not_found, and exists,
    // is_directory and is_regular_file are false for both.
    return fs::status(p, ec);
  };
  if (!t_fs_memo) return ask();
  // One lookup both finds and reserves the entry; the disk is asked just when the entry is new.
  auto [it, added] = t_fs_memo->status.try_emplace(p.native());
  if (added) it->second = ask();
  return it->second;
}
}  // namespace

// The pointer active before is saved, so memos can nest: the inner one starts empty and hides the
// outer until it is destroyed. They must therefore end in reverse order of creation, on the thread
// that made them.
FileSystemMemo::FileSystemMemo() : impl_(std::make_unique<Impl>()), previous_(t_fs_memo) { t_fs_memo = impl_.get(); }

FileSystemMemo::~FileSystemMemo() { t_fs_memo = previous_; }

bool path_exists(const fs::path& p) { return fs::exists(path_status(p)); }
bool is_existing_dir(const fs::path& p) { return fs::is_directory(path_status(p)); }
bool is_existing_file(const fs::path& p) { return fs::is_regular_file(path_status(p)); }

fs::path canonical_form(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (p.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  if (!t_fs_memo) return real_path(p, ec);
  auto [it, added] = t_fs_memo->canonical.try_emplace(p.native());
  if (added) {
    // real_path writes its error straight into the entry, so a path that failed once keeps failing
    // with the same code while the memo lives.
    it->second.first = real_path(p, it->second.second);
  }
  ec = it->second.second;
  return it->second.first;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = canonical_form(p, ec);
  return ec ? p : c;
}

// Lower-casing covers ASCII letters alone, so names differing in the case of other letters keep
// different keys. A path that does not exist is keyed by its text as given, dot components
// included.
std::string normalized_path_key(const fs::path& p) { return text::ascii_lower(text::path_text(canonical_or_same(p))); }

bool paths_equal(const fs::path& a, const fs::path& b) {
  return text::ascii_iequals(text::path_text(canonical_or_same(a)), text::path_text(canonical_or_same(b)));
}

// ----------------------------------------------------------------------------------------------------
// Paths as written

namespace {

// The parts are views into the parsed text, which must outlive this struct.
struct WrittenPath {
  std::string prefix;  // "C:" (upper-cased drive) or "\\server\share"
  bool root = false;
  std::vector<std::string_view> parts;
};

// Splits without touching the disk. "c:\a\\b\" gives prefix "C:", root true and parts a, b; "c:a"
// gives the same prefix but root false, so the two never compare equal. ".." is kept as an
// ordinary part.
WrittenPath parse_written(std::string_view s) {
  WrittenPath w;
  std::size_t i = 0;
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') {
    // The letter test has already passed, so a character from 'a' up is lower case.
    w.prefix = std::string(1, static_cast<char>(s[0] >= 'a' ? s[0] - 'a' + 'A' : s[0])) + ":";
    i = 2;
  } else if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    // A UNC or device prefix: two separators, then a server and a share component.
    std::size_t j = 2;
    // The first pass stops after the separator behind the server, the second at the end of the
    // share. For "//srv/share/x" j goes 2, 6, 11, leaving "/x" to be read as root and parts.
    for (int k = 0; k < 2 && j <= s.size(); ++k) {
      while (j < s.size() && !is_sep(s[j])) ++j;
      if (k == 0 && j < s.size()) ++j;
    }
    std::string pre = "\\\\";
    // Separators are unified so that //srv/share and \\srv\share give one prefix; the letter case
    // of the names is kept.
    for (char c : s.substr(2, j - 2)) pre += is_sep(c) ? '\\' : c;
    w.prefix = pre;
    i = j;
  }
  if (i < s.size() && is_sep(s[i])) w.root = true;
  bool first = true;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    std::string_view part = s.substr(i, j - i);
    // "." counts only as the first component of a relative path without a prefix.
    if (part != "." || (first && !w.root && w.prefix.empty())) w.parts.push_back(part);
    first = false;
    i = j;
  }
  return w;
}

}  // namespace

bool paths_equal_as_written(std::string_view a, std::string_view b) {
  WrittenPath x = parse_written(a), y = parse_written(b);
  return x.prefix == y.prefix && x.root == y.root && x.parts == y.parts;
}

std::optional<std::string> parent_as_written(std::string_view p) {
  WrittenPath w = parse_written(p);
  // A bare root such as "C:\" has no parts and so no parent, while "a" has the empty text as its
  // parent.
  if (w.parts.empty()) return std::nullopt;
  w.parts.pop_back();
  std::string out = w.prefix;
  // The result is rebuilt with '/', so "C:\a\b" gives "C:/a"; paths_equal_as_written treats both
  // separators alike.
  if (w.root) out += '/';
  for (std::size_t i = 0; i < w.parts.size(); ++i) {
    if (i) out += '/';
    out += w.parts[i];
  }
  return out;
}

// ----------------------------------------------------------------------------------------------------
// Folder tests

bool is_mql_root(const fs::path& dir, Platform platform) {
  if (!is_existing_dir(dir)) return false;
  return is_existing_dir(dir / std::string(mql_folder_name(platform)));
}

bool has_terminal_exe(const fs::path& dir) {
  return is_existing_file(dir / "terminal.exe") || is_existing_file(dir / "terminal64.exe");
}

namespace {
bool is_terminal_program_file(const fs::path& p) {
  const std::string name = text::path_text(p.filename());
  if (!text::ascii_iequals(name, "terminal.exe") && !text::ascii_iequals(name, "terminal64.exe")) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

// A link is judged by its own name and by the kind of its target, since the name comes from the
// path given and the status follows links.
bool names_terminal_program(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return false;
  if (fs::is_regular_file(st)) return is_terminal_program_file(path);
  if (!fs::is_directory(st)) return false;
  // Listed rather than looked up by name: a case-sensitive file system may spell it TERMINAL64.EXE.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (is_terminal_program_file(it->path())) return true;
  return false;
}

bool is_file_system_root(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  if (!normal.has_root_path()) return false;
  // A network share ("\\server\share") is the root of its own file system.
  const fs::path::string_type root_name = normal.root_name().native();
  // Tested just where '\' is the preferred separator; elsewhere two leading slashes make no
  // network name here.
  const bool network = root_name.size() > 2 && fs::path::preferred_separator == '\\' &&
                       (root_name[0] == '\\' || root_name[0] == '/') && (root_name[1] == '\\' || root_name[1] == '/');
  std::size_t parts = 0;
  // Empty parts come from a trailing separator, and ".." left over after normalising cannot climb
  // above the root. So "C:.." counts 0 parts and is a root, while "C:\a" counts 1 and is not.
  for (const fs::path& part : normal.relative_path())
    if (!part.empty() && part != "..") ++parts;
  return parts == 0 || (network && parts == 1);
}

std::optional<fs::path> resolve_install_dir(const fs::path& p) {
  fs::path dir = p;
  if (is_existing_file(p)) {
    // A file path without a usable parent names no folder to test. The second check catches a path
    // that is its own parent.
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    dir = p.parent_path();
  }
  if (!has_terminal_exe(dir)) return std::nullopt;
  return canonical_or_same(dir);
}

std::optional<fs::path> terminal_appdata_root(const std::optional<fs::path>& appdata) {
  if (!appdata) return std::nullopt;
  return *appdata / "MetaQuotes" / "Terminal";
}

// ----------------------------------------------------------------------------------------------------
// Texts

namespace {

// Where `needle` next occurs in `s` from `pos` on, ASCII letters compared without their case.
std::size_t find_ignoring_case(std::string_view s, std::string_view needle, std::size_t pos) {
  // Adding the needle's length to i, rather than subtracting it from the text's, avoids unsigned
  // wrap-around when the needle is longer.
  for (std::size_t i = pos; i + needle.size() <= s.size(); ++i)
    if (text::ascii_iequals(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

}  // namespace

std::string expand_env_vars(std::string_view in, const EnvVars& vars) {
  std::string s(in);
  if (s.find('%') == std::string::npos) return s;
  // Order matters, because a later variable also sees text inserted by an earlier one. With A=%B%
  // then B=x, "%A%" becomes "x"; with B listed first it stays "%B%".
  for (const auto& [name, value] : vars) {
    if (name.empty()) continue;
    // Windows reads a variable's name without its letter case: %programfiles% is %ProgramFiles%.
    const std::string needle = "%" + name + "%";
    std::size_t hit = find_ignoring_case(s, needle, 0);
    if (hit == std::string::npos) continue;
    std::string out;
    std::size_t pos = 0;
    for (; hit != std::string::npos; hit = find_ignoring_case(s, needle, pos)) {
      out.append(s, pos, hit - pos);
      out += value;
      // The search resumes in the old text behind the match, so an inserted value is not searched
      // again for the same name and a variable naming itself cannot loop.
      pos = hit + needle.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

std::optional<std::string> decode_text_with_bom(std::string_view bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string t;
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    t = text::utf16le_bytes_to_utf8_lossy(b + 2, bytes.size() - 2);
  } else if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    t = text::utf16be_bytes_to_utf8_lossy(b + 2, bytes.size() - 2);
  } else {
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    std::string_view v = bytes;
    while (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    t = std::string(v);
  }
  // The length 1 is needed: built from a plain literal, the view would end at the NUL and be
  // empty.
  return std::string(text::trim_chars(t, std::string_view("\0", 1)));
}

std::optional<std::string> read_text_file_with_bom(const fs::path& file) {
  if (t_fs_memo) {
    if (auto known = t_fs_memo->texts.find(file.native()); known != t_fs_memo->texts.end()) return known->second;
    auto* memo = t_fs_memo;
    // With the pointer null, the recursive call takes the plain reading route below instead of
    // coming back here. It is restored before the result is stored, and an unreadable file is
    // remembered as well.
    t_fs_memo = nullptr;  // read it once, for real
    std::optional<std::string> text = read_text_file_with_bom(file);
    t_fs_memo = memo;
    memo->texts.emplace(file.native(), text);
    return text;
  }
  // Only a regular file: a pipe named so would hold discovery for ever.
  std::error_code ec;
  const std::string bytes = read_regular_file(file, kMaxSmallTextFileBytes, ec);
  if (ec) return std::nullopt;
  return decode_text_with_bom(bytes);
}

std::optional<fs::path> read_origin_txt(const fs::path& data_dir, const EnvVars& vars) {
  auto content = read_text_file_with_bom(data_dir / "origin.txt");
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline the last line takes all that is left, and the empty rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_space(line);
    // Quotes go before expansion, so a line such as "%ProgramFiles%\X" in quotes becomes a plain
    // path. A line that is empty or does not resolve is passed over for the next one.
    line = text::trim_chars(line, "\"");
    line = text::trim_chars(line, std::string_view("\0", 1));
    if (line.empty()) continue;
    std::string expanded = expand_env_vars(line, vars);
    if (auto dir = resolve_install_dir(text::path_from_text(expanded))) return dir;
  }
  return std::nullopt;
}

std::string strip_icon_index(std::string_view in) {
  std::string_view t = text::trim_unicode_space(in);
  // The last comma is taken because folder names may contain commas: "C:\a,b\t.exe,-1" loses just
  // ",-1". With nothing after the comma the text stays whole.
  auto comma = t.rfind(',');
  if (comma == std::string_view::npos) return std::string(t);
  std::string_view tail = text::trim_unicode_space(t.substr(comma + 1));
  if (tail.empty() || tail.find_first_not_of("+-0123456789") != std::string_view::npos) return std::string(t);
  return std::string(text::trim_unicode_space(t.substr(0, comma)));
}

// ----------------------------------------------------------------------------------------------------
// Write probe

namespace {

constexpr std::string_view kWriteProbePrefix = ".zarvio-install-probe-";

std::mutex g_probe_hook_mu;
WriteProbeHook g_probe_hook;

// A probe an earlier test could not remove (a scanner held it longer than the wait): the program's own
// name, an empty folder. One try each; a probe still held stays for the next test.
void sweep_earlier_probes(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    // Names that are not Unicode are skipped before being turned into text for the comparison.
    if (!text::path_is_unicode(name)) continue;
    const std::string text = text::path_text(name);
    if (text.size() != kWriteProbePrefix.size() + 32 || !text.starts_with(kWriteProbePrefix) ||
        text.find_first_not_of("0123456789abcdef", kWriteProbePrefix.size()) != std::string::npos)
      continue;
    std::error_code kind;
    // symlink_status does not follow links, so a link bearing a probe's name is left alone, as is
    // a file.
    if (it->symlink_status(kind).type() != fs::file_type::directory || is_link_or_junction(it->path())) continue;
    std::error_code rec;
    // remove deletes a folder just when it is empty, so one that holds something stays. The error
    // is dropped because sweeping must not affect the test.
    fs::remove(it->path(), rec);
  }
}

}  // namespace

WriteProbeHook set_write_probe_hook(WriteProbeHook fn) {
  std::lock_guard lk(g_probe_hook_mu);
  // After the swap fn holds the previous hook, which is what the caller gets back to restore
  // later.
  std::swap(g_probe_hook, fn);
  return fn;
}

std::error_code probe_dir_writable(const fs::path& dir) {
  sweep_earlier_probes(dir);
  fs::path probe = dir / (std::string(kWriteProbePrefix) + random_uuid_hex());
  std::error_code ec;
  // create_directory reports an existing entry as "not created" without an error: treat it as a
  // collision (practically impossible with a fresh random name) and report it.
  if (!fs::create_directory(probe, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return ec;
  }
  WriteProbeHook hook;
  {
    std::lock_guard lk(g_probe_hook_mu);
    // The hook is copied under the lock and called after its release, so it may itself call
    // set_write_probe_hook without deadlock.
    hook = g_probe_hook;
  }
  if (hook) hook(probe);
  // The folder took a new entry: that is the answer. A scanner or the indexer opens the new folder for a
  // moment, which is waited out; a probe held longer is removed by the next test of this folder.
  std::error_code rec;
  remove_owned_file(probe, rec);
  return {};
}

}  // namespace zrv
