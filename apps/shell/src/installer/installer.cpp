#include "installer/installer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "http/download.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "platform/links.hpp"
#include "http/http_client.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/catalogue.hpp"
#include "util/crypto.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"

#ifdef _WIN32
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#endif

namespace zrv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::installer";
constexpr std::string_view kFallbackName = "mtsetup.exe";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a Windows path ("." skipped, trailing separators ignored); nothing when there
// is none or it is "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    auto comp = path.substr(start, i - start);
    if (comp.empty() || comp == ".") continue;
    last = comp;
  }
  if (!last || *last == "..") return std::nullopt;
  // A drive prefix ("C:") on its own is not a file name.
  if (last->size() == 2 && (*last)[1] == ':' && last->data() == path.data()) return std::nullopt;
  return last;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{:x}", random_hex(8), counter.fetch_add(1));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

#ifdef _WIN32
// Authenticode check of a file with the system's trust policy; throws AppError with the system's text.
void verify_authenticode(const fs::path& file) {
  std::wstring path = file.wstring();
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) {
    throw AppError(ErrorKind::InstallerDownloadFailed,
                   "the setup program's signature does not verify: " +
                       os_error_text(std::error_code(static_cast<int>(status), std::system_category())));
  }
}
#endif

// The one partial file of a setup program: what a call that ended early (a cut line, a quit, a power
// cut) left there is resumed by the next call for the same name.
fs::path partial_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".part";
  return partial;
}

// Earlier versions gave each download a partial file of its own ("<name>.<random hex>.part"), which a
// call that never ended left for good: they go.
void sweep_old_partials(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".part") continue;
    const auto tag = p.stem().extension().native();  // ".<random hex>"
    const bool random = tag.size() > 17 && std::all_of(tag.begin() + 1, tag.end(), [](auto c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
    if (random && it->is_regular_file(ec)) remove_quietly(p);
  }
}

// One download into a setup program's partial file at a time: the file is resumed, checked and renamed
// by the call that holds it.
std::mutex& partial_lock(const fs::path& partial) {
  static std::mutex mu;
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[partial];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Downloads the setup program into its partial file beside `target`, in up to three attempts, each
// bound by its progress (no limit on the whole: a large program on a slow line still arrives) and
// resumed from what arrived where the server allows it, and checks it: the digest when the catalogue
// gives one (compared exactly, case aside), else (Windows) the Authenticode signature. Returns the
// checked file, still under its partial name.
fs::path download_setup_program(AppState& state, const InstallerEntry& entry, Platform platform, bool has_digest,
                                const fs::path& target, const InstallerOptions& options) {
  if (!state.http_client) throw AppError(ErrorKind::InstallerDownloadFailed, "no HTTP client");
  DownloadSpec spec;
  spec.url = entry.url;
  spec.partial = partial_path(target);
  spec.resume = true;
  spec.retry_waits = {options.first_retry_wait, options.second_retry_wait};
  spec.stop = state.ending.get();
  spec.failure_kind = ErrorKind::InstallerDownloadFailed;
  if (has_digest) spec.expected_sha256 = entry.sha256;
  spec.total_timeout = std::chrono::milliseconds{0};
  spec.stall_timeout = kDownloadStallTimeout;
  spec.log_target = kLogTarget;
  spec.log_name = "installer download";
  spec.events.sink = state.events.get();
  spec.events.job_id = installer_job_id(platform, unix_now());
  spec.events.percent_form = PercentForm::Widened;
  std::error_code ec;
  const bool earlier_part = fs::file_size(spec.partial, ec) > 0 && !ec;
  try {
    download_file(*state.http_client, spec);
  } catch (const AppError& e) {
    // What an earlier call left may be part of another version of the program, published since under
    // the same address: that mismatch deleted it, and the program is fetched whole once more.
    if (!earlier_part || e.kind() != ErrorKind::StoreSha256Mismatch) throw;
    log_warn(kLogTarget, "[ZRV] the partial setup program left by an earlier download did not match; fetching it anew");
    download_file(*state.http_client, spec);
  }
  if (has_digest) {
#ifndef _WIN32
    // A downloaded file is not executable here; the checked one may be started (by its owner only).
    std::error_code perm_ec;
    fs::permissions(spec.partial, fs::perms::owner_exec, fs::perm_options::add, perm_ec);
#endif
  } else {
#ifdef _WIN32
    try {
      verify_authenticode(spec.partial);
    } catch (...) {
      remove_quietly(spec.partial);
      throw;
    }
#endif
  }
  return spec.partial;
}

}  // namespace

std::string installer_job_id(Platform platform, std::int64_t unix_seconds) {
  return fmt::format("installer-{}-{}", to_text(platform), unix_seconds);
}

std::string installer_file_name(std::string_view url) {
  auto comp = last_component(url);
  std::string_view raw = comp ? *comp : kFallbackName;
  std::string name;
  std::size_t i = 0;
  while (i < raw.size()) {
    auto c = raw[i];
    char32_t cp = text::next_code_point(raw, i);
    bool keep = cp < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '_' || c == '-');
    name.push_back(keep ? c : '_');
  }
  auto trimmed = text::trim_chars(name, ".");
  return trimmed.empty() ? std::string(kFallbackName) : std::string(trimmed);
}

std::vector<std::string> split_installer_args(std::string_view args) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < args.size()) {
    std::size_t start = i;
    char32_t cp = text::next_code_point(args, i);
    if (text::is_unicode_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(args.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int run_installer(platform::Processes& processes, const fs::path& program, std::string_view args) {
  std::error_code ec;
  auto st = fs::status(program, ec);
  if (ec || !fs::exists(st)) {
    throw AppError(ErrorKind::InstallerSilentFailed, text::path_text(program) + " not found");
  }
  platform::ProcessStart start;
  start.program = program;
  start.arguments = split_installer_args(args);
  start.wait = true;
  const auto exit_code = [](std::optional<int> code) {
    if (!code) throw AppError(ErrorKind::InstallerSilentFailed, "the setup program's exit code could not be read");
    return *code;
  };
  try {
    return exit_code(processes.start(start));
  } catch (const std::system_error& e) {
    if (!platform::needs_elevation(e.code())) throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(e.code()));
  }
  // The setup program asks for administrator rights, which a direct start cannot give: started again
  // the way Explorer starts it, with the prompt.
  start.elevated = true;
  try {
    return exit_code(processes.start(start));
  } catch (const std::system_error& e) {
    if (platform::declined_by_user(e.code()))
      throw AppError(ErrorKind::InstallerElevationDeclined,
                     "the setup program needs administrator rights and the prompt was declined");
    throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(e.code()));
  }
}

int install_metaquotes_terminal(AppState& state, Platform platform, bool silent, const InstallerOptions& options) {
  // The setup program's entry from the cached catalogue; no request of our own.
  std::optional<InstallerEntry> entry;
  {
    auto cache = read_manifest_cache();
    if (cache) {
      for (auto& e : cache->body.mt4_installers) {
        if (e.platform == platform) {
          entry = std::move(e);
          break;
        }
      }
    }
  }
  if (!entry) {
    throw AppError(ErrorKind::InstallerDownloadFailed, "No installer entry for " + std::string(to_text(platform)));
  }
  const bool has_digest = entry->sha256 && !text::trim_unicode_space(*entry->sha256).empty();
#ifndef _WIN32
  // Without a digest only an Authenticode signature could vouch for the file, and this system cannot
  // check one: refuse before anything is downloaded.
  if (!has_digest) {
    throw AppError(ErrorKind::InstallerDownloadFailed,
                   "The setup program for " + std::string(to_text(platform)) +
                       " has no SHA-256 digest in the catalogue and its signature cannot be checked on this "
                       "system; it was not started");
  }
#endif

  const fs::path dir = program_folder("installers");
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw app_error_from_io(ec, os_error_text(ec));
  }
  const std::string name = installer_file_name(entry->url);
  const fs::path target = dir / name;
  // The setup program takes this name and is started from it: a link there is not the program's.
  refuse_link_at(target);
  refuse_link_at(partial_path(target));
  sweep_old_partials(dir);
  std::unique_lock partial_held(partial_lock(partial_path(target)));
  const fs::path part = download_setup_program(state, *entry, platform, has_digest, target, options);

  // One setup program of a platform at a time: a second call waits for the first program to end
  // before it puts its own file in place. On Windows, replacing the file while the other call starts
  // it can make that start fail, and two setup programs of one platform would fight over one folder.
  static std::mutex platform_locks[2];
  std::lock_guard one_at_a_time(platform_locks[platform == Platform::MT4 ? 0 : 1]);

  // Into place. Should that fail (Windows: a program of the user's is running from it), the checked
  // file of this call is started under a name of its own beside it and removed afterwards. That name
  // ends in ".exe": a setup program that asks for administrator rights is started again through the
  // shell, which goes by the extension and has nothing to start a ".part" file with.
  fs::path program = target;
  bool run_from_part = false;
  {
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
      program = fs::path(part).replace_extension("." + random_suffix() + ".exe");
      rename_owned_file(part, program, ec);
      if (ec) program = part;
      run_from_part = true;
    }
  }
  // The partial file is this call's no more: the next call may fill it.
  partial_held.unlock();

  // Start it and wait.
  std::string args;
  if (silent) args = entry->silent_install_args.empty() ? std::string("/auto") : entry->silent_install_args;
  if (!state.platform || !state.platform->processes) {
    throw AppError(ErrorKind::InstallerSilentFailed, "process creation is not available");
  }
  int code = 0;
  try {
    code = run_installer(*state.platform->processes, program, args);
  } catch (...) {
    if (run_from_part) remove_quietly(program);
    throw;
  }
  if (run_from_part) remove_quietly(program);
  return code;
}

}  // namespace zrv
