#include "self_update/self_update.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "build_config.hpp"
#include "util/crypto.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "core/events.hpp"
#include "core/shell_handle.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace zrv {

using text::ascii_iequals;
using text::ascii_lower;
using text::path_from_text;
using text::path_text;
using text::trim_chars;
using text::trim_unicode_space;
using text::utf8_lossy;
using text::utf8_to_utf16;

std::string_view self_update_current_version() noexcept { return build::kVersion; }

// ---------------------------------------------------------------------------------------------------
// Versions.

std::vector<std::string> collect_prerelease_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!part.empty()) parts.push_back(ascii_lower(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

namespace {

HttpRequest get_request(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

std::optional<std::uint32_t> parse_u32_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> numeric_prerelease(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_u32_digits(s);
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
  auto s = trim_unicode_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  bool has_pre = false;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    has_pre = true;
  }
  ParsedVersion v;
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto n = parse_u32_digits(part);
    if (!n) return std::nullopt;
    v.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  if (has_pre) v.prerelease = collect_prerelease_parts(pre);
  return v;
}

std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  auto n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  if (!a.prerelease.empty() && !b.prerelease.empty()) {
    auto m = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < m; ++i) {
      auto na = numeric_prerelease(a.prerelease[i]);
      auto nb = numeric_prerelease(b.prerelease[i]);
      if (na && nb) {
        if (*na != *nb) return *na <=> *nb;
      } else if (na) {
        return std::strong_ordering::less;
      } else if (nb) {
        return std::strong_ordering::greater;
      } else if (auto c = a.prerelease[i].compare(b.prerelease[i]); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      }
    }
    return a.prerelease.size() <=> b.prerelease.size();
  }
  if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
  return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
}

// ---------------------------------------------------------------------------------------------------
// Metadata.

namespace {

struct Unreadable {};

std::optional<std::string> opt_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

std::string req_text(const nlohmann::json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

std::optional<std::uint64_t> opt_u64(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) throw Unreadable{};
  return v.get<std::uint64_t>();
}

}  // namespace

std::optional<SelfUpdateMetadata> parse_self_update_metadata(std::string_view body) {
  // A byte-order mark is not JSON white space (the JSON reader would skip it silently).
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    bool duplicate = false;
    std::vector<std::set<std::string>> seen;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (ev == E::object_start) seen.emplace_back();
      if (ev == E::object_end && !seen.empty()) seen.pop_back();
      if (ev == E::key && depth == 1 && !seen.empty()) {
        if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
      }
      return true;
    };
    auto doc = nlohmann::json::parse(body.begin(), body.end(), cb);
    if (duplicate) return std::nullopt;
    SelfUpdateMetadata m;
    if (doc.is_object()) {
      auto pick = [&](const char* key, const char* alt) -> const nlohmann::json* {
        auto a = doc.find(key);
        auto b = alt ? doc.find(alt) : doc.end();
        if (a != doc.end() && b != doc.end()) throw Unreadable{};
        if (a != doc.end()) return &*a;
        if (b != doc.end()) return &*b;
        return nullptr;
      };
      static const nlohmann::json null_value;
      auto get = [&](const char* key, const char* alt) -> const nlohmann::json& {
        auto* p = pick(key, alt);
        return p ? *p : null_value;
      };
      auto* version = pick("version", nullptr);
      auto* url = pick("url", nullptr);
      if (!version || !url) return std::nullopt;
      m.version = req_text(*version);
      m.pub_date = opt_text(get("pubDate", "pub_date"));
      m.url = req_text(*url);
      m.size_bytes = opt_u64(get("sizeBytes", "size_bytes"));
      m.notes_md = opt_text(get("notesMd", "notes"));
      m.sha256 = opt_text(get("sha256", nullptr));
      return m;
    }
    if (doc.is_array()) {
      if (doc.size() < 3 || doc.size() > 6) return std::nullopt;
      static const nlohmann::json null_value;
      auto at = [&](std::size_t i) -> const nlohmann::json& { return i < doc.size() ? doc[i] : null_value; };
      m.version = req_text(at(0));
      m.pub_date = opt_text(at(1));
      m.url = req_text(at(2));
      m.size_bytes = opt_u64(at(3));
      m.notes_md = opt_text(at(4));
      m.sha256 = opt_text(at(5));
      return m;
    }
    return std::nullopt;
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json self_update_info_json(const SelfUpdateInfo& info) {
  nlohmann::ordered_json j;
  j["hasUpdate"] = info.has_update;
  if (info.pub_date) j["pubDate"] = *info.pub_date;
  if (info.size_bytes) j["sizeBytes"] = *info.size_bytes;
  if (info.notes_md) j["notesMd"] = *info.notes_md;
  if (info.latest_version) j["latestVersion"] = *info.latest_version;
  if (info.url) j["url"] = *info.url;
  if (info.sha256) j["sha256"] = *info.sha256;
  return j;
}

SelfUpdateInfo fetch_self_update_info(AppState& state) {
  Settings settings = read_settings(state);
  std::string base = service_base_url(settings.advanced.manifest_endpoint);
  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  const HttpClient& client = *state.http_client;

  HttpResponse meta;
  try {
    meta = client.send(get_request(base + "/self-update?channel=stable"));
  } catch (const HttpClientError& e) {
    // The page must not say "up to date" when it could not ask.
    throw app_error_from_http(e);
  }
  if (meta.status == 204) return SelfUpdateInfo{};
  if (!meta.ok()) {
    throw AppError(ErrorKind::NetworkHttp, "self-update check failed: HTTP " + std::to_string(meta.status));
  }
  const std::string& message = meta.body;

  if (!signing_key_configured(state.signing_public_key)) {
    throw AppError(ErrorKind::InstallerDownloadFailed,
                   "self-update signature verification enabled but public key is placeholder");
  }
  HttpResponse sig;
  try {
    sig = client.send(get_request(base + "/self-update.sig?channel=stable"));
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::NetworkHttp, e.text());
  }
  if (!sig.ok()) {
    throw AppError(ErrorKind::InstallerDownloadFailed,
                   "self-update signature not found: HTTP " + std::to_string(sig.status));
  }
  std::string sig_text = read_self_update_signature_text(utf8_lossy(sig.body));
  try {
    verify_signature(message, sig_text, state.signing_public_key);
  } catch (const AppError& e) {
    throw AppError(ErrorKind::InstallerDownloadFailed, std::string(app_error_code(e)) + ": " + e.text());
  }

  auto md = parse_self_update_metadata(message);
  if (!md) return SelfUpdateInfo{};
  SelfUpdateInfo info;
  auto latest = parse_version(md->version);
  auto current = parse_version(self_update_current_version());
  info.has_update = latest && current && compare_versions(*latest, *current) == std::strong_ordering::greater;
  if (md->sha256 && is_sha256_hex(*md->sha256)) info.sha256 = md->sha256;
  if (info.has_update && !info.sha256) {
    throw AppError(ErrorKind::InstallerDownloadFailed, "self-update metadata is missing a valid sha256");
  }
  info.pub_date = md->pub_date;
  info.size_bytes = md->size_bytes;
  info.notes_md = md->notes_md;
  info.latest_version = md->version;
  info.url = md->url;
  return info;
}

std::string zrv_check_self_update(AppState& state, const ArgReader&) {
  return self_update_info_json(fetch_self_update_info(state)).dump();
}

// ---------------------------------------------------------------------------------------------------
// Download.

namespace {

bool safe_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// One "_" per character that is not safe; UTF-8 sequences count as one character each.
std::string sanitize_name(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_code_point(s, i);
    out.push_back(c < 0x80 && safe_name_char(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string new_job_id() { return "self-update-" + random_uuid(); }

AppError system_io(int err) {
  return AppError(ErrorKind::SystemIo, os_error_text(std::error_code(err, std::generic_category())));
}

std::optional<std::string> trimmed_digest(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim_unicode_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::string installer_file_name(std::string_view url, std::string_view version) {
  auto before_query = url.substr(0, url.find('?'));
  auto slash = before_query.rfind('/');
  auto segment = slash == std::string_view::npos ? before_query : before_query.substr(slash + 1);
  std::string name;
  if (trim_unicode_space(segment).empty()) {
    name = "kelvra-toolbox-setup.exe";
  } else {
    name = sanitize_name(segment);
  }
  auto t = trim_chars(name, ".");
  if (t.empty()) return "kelvra-toolbox-" + sanitize_name(version) + "-setup.exe";
  return std::string(t);
}

bool cached_installer_matches(const fs::path& path, std::uint64_t size, std::optional<std::uint64_t> expected_size,
                              const std::optional<std::string>& expected_sha256) {
  if (expected_size && *expected_size != 0 && *expected_size != size) return false;
  if (!expected_sha256) return expected_size && *expected_size == size;
  try {
    return ascii_iequals(file_sha256_hex(path), *expected_sha256);
  } catch (...) {
    return false;
  }
}

void emit_self_update_progress(AppState& state, const std::string& job_id, std::uint64_t done, std::uint64_t total,
                               double speed_kbps, std::uint64_t eta_sec) {
  if (!state.events) return;
  try {
    float percent = 0.0f;
    if (total > 0) percent = std::min(100.0f, static_cast<float>(done) / static_cast<float>(total) * 100.0f);
    nlohmann::ordered_json j;
    j["jobId"] = job_id;
    j["percent"] = std::isfinite(percent) ? nlohmann::ordered_json(percent) : nlohmann::ordered_json(nullptr);
    j["bytesDone"] = done;
    j["bytesTotal"] = total;
    j["speedKbps"] = std::isfinite(speed_kbps) ? nlohmann::ordered_json(speed_kbps) : nlohmann::ordered_json(nullptr);
    j["etaSec"] = eta_sec;
    state.events->emit("zarvio://download/progress", j.dump());
  } catch (...) {
  }
}

std::string zrv_download_self_update(AppState& state, const ArgReader&) {
  SelfUpdateInfo info = fetch_self_update_info(state);
  if (!info.has_update) throw AppError(ErrorKind::InstallerDownloadFailed, "current version is already up to date");
  std::string version = info.latest_version.value_or("");
  if (!info.url) throw AppError(ErrorKind::InstallerDownloadFailed, "update url missing");
  const std::string url = *info.url;
  const std::optional<std::uint64_t> expected_size = info.size_bytes;
  const std::optional<std::string> expected_sha = trimmed_digest(info.sha256);

  fs::path folder = data_root_dir() / "self-updates";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw app_error_from_io(ec);
  }
  fs::path file = folder / path_from_text(installer_file_name(url, version));
  std::string job_id = new_job_id();

  auto reply = [&]() {
    nlohmann::ordered_json j;
    j["jobId"] = job_id;
    j["latestVersion"] = version;
    j["installerPath"] = path_text(file);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    j["sizeBytes"] = ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
    try {
      j["sha256"] = file_sha256_hex(file);
    } catch (...) {
    }
    return j.dump();
  };

  {
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (!ec && fs::exists(st)) {
      auto size = fs::file_size(file, ec);
      if (!ec && size > 0 && cached_installer_matches(file, size, expected_size, expected_sha)) {
        emit_self_update_progress(state, job_id, size, size, 0, 0);
        return reply();
      }
      fs::remove(file, ec);
    }
  }

  std::unique_ptr<std::FILE, FileCloser> out;
  std::uint64_t total = 0, done = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point started, last_event;

  HttpRequest request = get_request(url);
  // No limit on the whole body (large installers on slow links); only a stall ends the transfer.
  request.total_timeout = std::chrono::milliseconds{0};
  request.stall_timeout = kInstallerStallTimeout;

  auto on_head = [&](long status, const HttpHeaders& headers) {
    if (status < 200 || status >= 300) {
      throw AppError(ErrorKind::InstallerDownloadFailed, "HTTP " + std::to_string(status));
    }
    if (expected_size) {
      total = *expected_size;
    } else if (auto len = headers.get("Content-Length"); len && !headers.contains("Content-Encoding")) {
      try {
        total = std::stoull(*len);
      } catch (...) {
        total = 0;
      }
    }
    errno = 0;
#ifdef _WIN32
    out.reset(_wfopen(file.c_str(), L"wb"));
#else
    out.reset(std::fopen(file.c_str(), "wb"));
#endif
    if (!out) throw system_io(errno ? errno : EIO);
    emit_self_update_progress(state, job_id, 0, total, 0, 0);
    started = last_event = Clock::now();
  };
  auto sink = [&](std::string_view chunk) {
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
      throw system_io(errno ? errno : EIO);
    }
    done += chunk.size();
    auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event).count() > 160) {
      double secs = std::max(0.001, std::chrono::duration<double>(now - started).count());
      double speed = static_cast<double>(done) / 1024.0 / secs;
      std::uint64_t eta = 0;
      if (total > done && speed > 0) {
        double e = static_cast<double>(total - done) / 1024.0 / speed;
        eta = e >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(e);
      }
      emit_self_update_progress(state, job_id, done, total, speed, eta);
      last_event = now;
    }
  };
  try {
    state.http_client->send_streaming(request, sink, on_head);
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::InstallerDownloadFailed, e.text());
  }
  if (!out) throw AppError(ErrorKind::InstallerDownloadFailed, "no response");
  if (std::fflush(out.get()) != 0) throw system_io(errno ? errno : EIO);
  emit_self_update_progress(state, job_id, done, std::max(total, done), 0, 0);
  if (expected_size && *expected_size != 0 && *expected_size != done) {
    out.reset();
    std::error_code ec;
    fs::remove(file, ec);
    throw AppError(ErrorKind::InstallerDownloadFailed,
                   "size mismatch: expected " + std::to_string(*expected_size) + ", actual " + std::to_string(done));
  }
  if (expected_sha) {
    std::string actual;
    try {
      actual = file_sha256_hex(file);
    } catch (const fs::filesystem_error& e) {
      throw AppError(ErrorKind::InstallerDownloadFailed, std::string("sha256 read failed: ") + os_error_text(e.code()));
    }
    if (ascii_lower(actual) != ascii_lower(*expected_sha)) {
      out.reset();
      std::error_code ec;
      fs::remove(file, ec);
      throw AppError::sha256_mismatch(*expected_sha, actual);
    }
  }
  out.reset();
  return reply();
}

// ---------------------------------------------------------------------------------------------------
// Installation.

std::string powershell_quote(const fs::path& path) {
  const std::string text = path_text(path);
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // PowerShell also ends a single-quoted string at the typographic single quotes U+2018 to U+201B
    // (UTF-8 E2 80 98 to E2 80 9B), which occur in user and folder names: those are doubled too.
    if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text, i, 3);
      out.append(text, i, 3);
      i += 2;
      continue;
    }
    if (text[i] == '\'') out += "''";
    else out.push_back(text[i]);
  }
  out += "'";
  return out;
}

std::string installer_script(const fs::path& installer, const fs::path& app) {
  return "Start-Sleep -Seconds 1; $installer = " + powershell_quote(installer) + "; $app = " + powershell_quote(app) +
         "; $p = Start-Process -FilePath $installer -PassThru; if ($p) { $p.WaitForExit() }; if (Test-Path "
         "-LiteralPath $app) { Start-Process -FilePath $app }";
}

std::string powershell_encoded_command(std::string_view script) {
  std::u16string units = utf8_to_utf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return base64_encode(bytes);
}

void start_installer_script(platform::Processes& processes, const fs::path& powershell, const fs::path& installer,
                            const fs::path& app) {
  platform::ProcessStart start;
  start.program = powershell;
  start.arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                     powershell_encoded_command(installer_script(installer, app))};
  start.hidden = true;
  start.wait = false;
  try {
    processes.start(start);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(e.code()));
  }
}

void launch_installer(AppState& state, const fs::path& installer) {
#ifdef _WIN32
  auto exe = platform::current_executable();
  if (!exe) throw AppError(ErrorKind::SystemIo, "cannot find the program's own executable");
  if (!state.platform || !state.platform->processes) throw AppError(ErrorKind::InstallerSilentFailed, "no process starter");
  // By its full path in the system folder: a bare name would be looked up in the current folder first.
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(ec));
  }
  const fs::path powershell = fs::path(std::wstring(dir, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  start_installer_script(*state.platform->processes, powershell, installer, *exe);
#else
  (void)state;
  (void)installer;
  // The portable build downloads and verifies updates but never runs a Windows installer.
  throw AppError(ErrorKind::SystemUnsupportedOs, "self-update installation is only available on Windows");
#endif
}

namespace {

bool path_within(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin(), fe = folder.end();
  auto p = file.begin(), pe = file.end();
  for (; f != fe; ++f, ++p) {
    if (f->empty() && std::next(f) == fe) break;  // trailing separator
    if (p == pe || *f != *p) return false;
  }
  return true;
}

}  // namespace

std::string zrv_install_self_update(AppState& state, const ArgReader& args) {
  std::string installer_text = args.text("installerPath");
  fs::path folder = data_root_dir() / "self-updates";
  std::error_code ec;
  fs::path canon_folder = fs::canonical(folder, ec);
  if (ec) throw app_error_from_io(ec);
  fs::path canon_file = fs::canonical(path_from_text(installer_text), ec);
  if (ec) throw app_error_from_io(ec);
  if (!path_within(canon_folder, canon_file)) {
    throw AppError(ErrorKind::InstallerSilentFailed, "installer path is outside update cache");
  }
  auto file_status = fs::status(canon_file, ec);
  (void)file_status;
  if (ec) throw AppError(ErrorKind::InstallerSilentFailed, path_text(canon_file) + " not found");

  SelfUpdateInfo info = fetch_self_update_info(state);
  if (!info.sha256 || !is_sha256_hex(*info.sha256)) {
    throw AppError(ErrorKind::InstallerSilentFailed, "signed update metadata is missing a valid sha256");
  }
  std::string expected(trim_unicode_space(*info.sha256));
  std::string actual;
  try {
    actual = file_sha256_hex(canon_file);
  } catch (const fs::filesystem_error& e) {
    throw AppError(ErrorKind::InstallerSilentFailed, std::string("sha256 read failed: ") + os_error_text(e.code()));
  }
  if (!ascii_iequals(actual, expected)) throw AppError::sha256_mismatch(expected, actual);

  launch_installer(state, canon_file);
  if (state.shell) state.shell->quit(0);
  return "null";
}

}  // namespace zrv
