#include "installer/installer.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "http/http_client.hpp"
#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/catalogue.hpp"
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

std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{:x}", random_hex(8), counter.fetch_add(1));
}

std::string errno_text() { return os_error_text(std::error_code(errno, std::generic_category())); }

// The download payload as the page reads it; keys in byte order (nlohmann sorts object keys).
std::string progress_payload(const std::string& job_id, std::uint64_t done, std::uint64_t total,
                             Clock::time_point body_start, Clock::time_point now) {
  nlohmann::json j;
  j["jobId"] = job_id;
  j["bytesDone"] = done;
  j["bytesTotal"] = total;
  float percent = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total) * 100.0f;
  j["percent"] = std::isfinite(percent) ? nlohmann::json(static_cast<double>(percent)) : nlohmann::json(nullptr);
  double secs = std::chrono::duration<double>(now - body_start).count();
  if (secs < 0.001) secs = 0.001;
  double speed = static_cast<double>(done) / 1024.0 / secs;
  j["speedKbps"] = std::isfinite(speed) ? nlohmann::json(speed) : nlohmann::json(nullptr);
  std::uint64_t eta = 0;
  if (total > done && std::isfinite(speed) && speed > 0) {
    double e = static_cast<double>(total - done) / 1024.0 / speed;
    eta = e >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(e);
  }
  j["etaSec"] = eta;
  return j.dump();
}

// A non-2xx status seen in the response head: ends the request before any body is written.
struct BadStatus {
  long status;
};

// One download attempt into `part` (created or truncated). Throws AppError.
void download_once(AppState& state, const std::string& url, const fs::path& part, const std::string& job_id) {
  std::ofstream out;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  Clock::time_point body_start{};
  Clock::time_point last_event{};

  auto on_head = [&](long status, const HttpHeaders& headers) {
    if (status < 200 || status >= 300) throw BadStatus{status};
    // The client hands over decoded bytes: the length of an encoded body says nothing about their total.
    if (auto len = headers.get("Content-Length"); len && !headers.contains("Content-Encoding")) {
      try {
        std::size_t pos = 0;
        auto v = std::stoull(*len, &pos);
        if (pos == len->size()) total = v;
      } catch (const std::exception&) {
        total = 0;
      }
    }
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) throw AppError(ErrorKind::SystemIo, errno_text());
    body_start = Clock::now();
    last_event = body_start;
  };
  auto sink = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw AppError(ErrorKind::SystemIo, errno_text());
    done += chunk.size();
    auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event).count() > 200) {
      try {
        if (state.events) state.events->emit(kDownloadProgressEvent, progress_payload(job_id, done, total, body_start, now));
      } catch (...) {
        // a page that cannot take the event does not stop the download
      }
      last_event = now;
    }
  };

  HttpRequest request;
  request.url = url;
  try {
    if (!state.http_client) throw AppError(ErrorKind::InstallerDownloadFailed, "no HTTP client");
    state.http_client->send_streaming(request, sink, on_head);
  } catch (const BadStatus& b) {
    throw AppError(ErrorKind::InstallerDownloadFailed, fmt::format("HTTP {}", b.status));
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::InstallerDownloadFailed, e.text());
  }
  // The file must be complete on disk before it counts as downloaded: a failed flush is a failed attempt.
  out.flush();
  if (!out) throw AppError(ErrorKind::SystemIo, errno_text());
  out.close();
  if (out.fail()) throw AppError(ErrorKind::SystemIo, errno_text());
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
    bool keep = cp < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-');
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
  try {
    auto code = processes.start(start);
    if (!code) throw AppError(ErrorKind::InstallerSilentFailed, "the setup program's exit code could not be read");
    return *code;
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(e.code()));
  }
}

int install_metaquotes_terminal(AppState& state, Platform platform, bool silent, const InstallerOptions& options) {
  // 1-2. The setup program's entry from the cached catalogue; no request of our own.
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
  const bool has_digest =
      entry->sha256 && !text::trim_unicode_space(*entry->sha256).empty();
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

  // The job id that every progress event of this call carries.
  const std::string job_id = installer_job_id(platform, unix_now());

  const fs::path dir = data_root_dir() / "installers";
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw app_error_from_io(ec, os_error_text(ec));
  }

  // Each call downloads into a partial file of its own, renamed into place once complete and checked, so
  // that two calls for the same platform never touch each other's partial file.
  const std::string name = installer_file_name(entry->url);
  const fs::path target = dir / name;
  const fs::path part = dir / (name + "." + random_suffix() + ".part");

  // Up to three attempts: a dropped connection is common on the long download of a setup program.
  std::optional<AppError> last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      download_once(state, entry->url, part, job_id);
      last_error.reset();
      break;
    } catch (const AppError& e) {
      last_error = e;
      log_warn(kLogTarget, fmt::format("[ZRV] installer download attempt {} failed: {}", attempt, e.message()));
      if (attempt == 1) std::this_thread::sleep_for(options.first_retry_wait);
      if (attempt == 2) std::this_thread::sleep_for(options.second_retry_wait);
    }
  }
  if (last_error) {
    remove_quietly(part);
    throw *last_error;
  }

  // Nothing is started unchecked: the digest when the catalogue gives one, else (Windows) the
  // Authenticode signature.
  if (has_digest) {
    std::string actual;
    try {
      actual = file_sha256_hex(part);
    } catch (const fs::filesystem_error& e) {
      remove_quietly(part);
      throw AppError(ErrorKind::InstallerDownloadFailed, "sha256 read failed: " + os_error_text(e.code()));
    }
    if (lower(actual) != lower(*entry->sha256)) {
      remove_quietly(part);
      throw AppError::sha256_mismatch(*entry->sha256, actual);
    }
#ifndef _WIN32
    // A downloaded file is not executable here; the checked one may be started (by its owner only).
    std::error_code perm_ec;
    fs::permissions(part, fs::perms::owner_exec, fs::perm_options::add, perm_ec);
#endif
  } else {
#ifdef _WIN32
    try {
      verify_authenticode(part);
    } catch (...) {
      remove_quietly(part);
      throw;
    }
#endif
  }

  // Into place. Should that fail (Windows: the target is running from another call), the checked file
  // of this call is started from where it is and removed afterwards.
  fs::path program = target;
  bool run_from_part = false;
  {
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
      program = part;
      run_from_part = true;
    }
  }

  // Started and waited for, so that the reply tells whether the setup program succeeded.
  std::string args;
  if (silent) args = entry->silent_install_args.empty() ? std::string("/auto") : entry->silent_install_args;
  if (!state.platform || !state.platform->processes) {
    throw AppError(ErrorKind::InstallerSilentFailed, "process creation is not available");
  }
  int code = 0;
  try {
    code = run_installer(*state.platform->processes, program, args);
  } catch (...) {
    if (run_from_part) remove_quietly(part);
    throw;
  }
  if (run_from_part) remove_quietly(part);
  return code;
}

Platform read_platform_arg(const ArgReader& args, std::string_view key) {
  const auto& v = args.required(key);
  std::string s;
  if (v.is_string()) {
    s = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    s = v.begin().key();
  } else {
    args.fail(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  }
  auto p = platform_from_text(s);
  if (!p) args.fail(key, "unknown variant `" + excerpt(s) + "`, expected `MT4` or `MT5`");
  return *p;
}

std::string zrv_install_metaquotes_terminal(AppState& state, const ArgReader& args) {
  Platform platform = read_platform_arg(args, "platform");
  bool silent = args.opt_boolean("silent").value_or(false);
  int code = install_metaquotes_terminal(state, platform, silent);
  return nlohmann::json(code).dump();
}

}  // namespace zrv
