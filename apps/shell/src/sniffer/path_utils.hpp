#pragma once
// Path rules shared by terminal discovery and the terminal commands: canonical forms and comparison
// keys, installation and data folder tests, origin.txt, %NAME% expansion, registry path clean-up and
// the write probe. None of them fails loudly except probe_dir_writable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/real_path.hpp"
#include "sniffer/terminal_platform.hpp"

namespace zrv {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The system's canonical form (real_path: absolute, links and dot components resolved, case and long
// names as stored; Windows' extended-length prefixes dropped when the rest stays an ordinary path).
// Fails (ec set) for a path that does not exist.
std::filesystem::path canonical_form(const std::filesystem::path& p, std::error_code& ec);
// The canonical form, or the path unchanged when canonicalisation fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& p);

// While one is alive on this thread, what the file system answered is remembered per path text:
// canonical forms (and failures), statuses, and the texts read by read_text_file_with_bom. A discovery
// asks the same questions about the same folders many times; within one discovery the folders are
// taken as they were when first asked.
class FileSystemMemo {
 public:
  FileSystemMemo();
  ~FileSystemMemo();
  FileSystemMemo(const FileSystemMemo&) = delete;
  FileSystemMemo& operator=(const FileSystemMemo&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Impl* previous_;
};

// Links followed; an error counts as "not found". Remembered under a FileSystemMemo.
bool path_exists(const std::filesystem::path& p);
bool is_existing_dir(const std::filesystem::path& p);
bool is_existing_file(const std::filesystem::path& p);

// Canonical form as text with ASCII letters lower-cased; keys every installation map and set.
std::string normalized_path_key(const std::filesystem::path& p);
// Canonical forms compared as text ignoring ASCII case.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Comparison of two paths as written, without the file system: '/' and '\' both separate, repeated
// and trailing separators and "." components do not count, a drive letter ignores case, everything
// else is exact. Used for the list of custom terminal paths.
bool paths_equal_as_written(std::string_view a, std::string_view b);
// The path as written without its last component (nothing when it has no parent), same rules.
std::optional<std::string> parent_as_written(std::string_view p);

// An existing folder holding the platform's MQL folder.
bool is_mql_root(const std::filesystem::path& dir, Platform platform);
// "terminal.exe" or "terminal64.exe" is a file in the folder.
bool has_terminal_exe(const std::filesystem::path& dir);
// True when `path` is an existing file named terminal.exe or terminal64.exe (letter case aside), or a
// folder holding such a file; links are followed. What a custom terminal path must name.
bool names_terminal_program(const std::filesystem::path& path);
// True when `path` comes down, as written, to the root of a drive or of the file system ("/", "/..",
// "C:\", "C:", "\\server\share"): a folder no terminal's path may be.
bool is_file_system_root(const std::filesystem::path& path);
// The installation folder of a folder or of a file in it: canonical when possible; nothing when the
// folder holds no terminal executable.
std::optional<std::filesystem::path> resolve_install_dir(const std::filesystem::path& p);
// %APPDATA%\MetaQuotes\Terminal, given the roaming application-data folder.
std::optional<std::filesystem::path> terminal_appdata_root(const std::optional<std::filesystem::path>& appdata);

// Replaces "%NAME%" (its letter case aside, as Windows reads it) by each variable's value, one variable
// after the other in the given order.
std::string expand_env_vars(std::string_view text, const EnvVars& vars);
// A text file with an optional byte-order mark (UTF-16 LE/BE or UTF-8); NULs trimmed from both ends.
// Nothing when it is not a regular file of at most kMaxSmallTextFileBytes, is unreadable or (without a
// mark) is not valid UTF-8.
inline constexpr std::uintmax_t kMaxSmallTextFileBytes = 1u << 20;
std::optional<std::string> read_text_file_with_bom(const std::filesystem::path& file);
// Decoding rule of read_text_file_with_bom on bytes already read.
std::optional<std::string> decode_text_with_bom(std::string_view bytes);
// The installation folder named by the data folder's origin.txt (first line that resolves).
std::optional<std::filesystem::path> read_origin_txt(const std::filesystem::path& data_dir, const EnvVars& vars);
// "C:\x\terminal.exe,0" -> "C:\x\terminal.exe"; text whose tail after the last comma is not a number
// stays whole (trimmed).
std::string strip_icon_index(std::string_view text);

// Whether the folder takes a new entry: creates ".zarvio-install-probe-<32 hex>" in it (the error when
// that fails) and removes it again, waiting out another program's passing hold on it (remove_owned_file).
// A probe that cannot be removed does not make the folder unwritable: it is removed by a later test of
// the folder, which first removes the empty probes of that name that earlier tests left.
std::error_code probe_dir_writable(const std::filesystem::path& dir);

// Called with each probe folder once it is made; tests put a hold on it there. Returns the previous
// hook; an empty function removes it.
using WriteProbeHook = std::function<void(const std::filesystem::path& probe)>;
WriteProbeHook set_write_probe_hook(WriteProbeHook fn);

}  // namespace zrv
