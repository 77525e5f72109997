#include "self_update/self_update.hpp"

#include <algorithm>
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
#include "platform/links.hpp"
#include "platform/real_path.hpp"
#include "http/download.hpp"
#include "http/http_client.hpp"
#include "manifest/signature_text.hpp"
#include "record/record.hpp"
#include "http/service_url.hpp"
#include "core/shell_handle.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace zrv {

namespace {
constexpr std::string_view kLogTarget = "zarvio_shell_lib::self_update";
}  // namespace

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

// The update metadata is a small signed record and its signature one line.
constexpr std::uint64_t kSelfUpdateMetadataReplyLimit = 1u << 20;
constexpr std::uint64_t kSelfUpdateSignatureReplyLimit = 64u << 10;

HttpRequest get_request(std::string url, std::uint64_t reply_limit) {
  HttpRequest r;
  r.url = std::move(url);
  r.max_body_bytes = reply_limit;
  // An error page counts by its status alone, however large.
  r.past_limit = BodyPastLimit::CutUnlessOk;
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

// A key the metadata may spell two ways: given at all (null included), and its value.
template <class T>
struct Spelling {
  bool given = false;
  std::optional<T> value;
};

}  // namespace

namespace record {
template <class T>
struct Codec<Spelling<T>> {
  static void read(Source& s, Spelling<T>& v) {
    v.given = true;
    Codec<std::optional<T>>::read(s, v.value);
  }
  static void write(JsonWriter& w, const Spelling<T>& v) { Codec<std::optional<T>>::write(w, v.value); }
};
}  // namespace record

namespace {}  // namespace

// The array form: the values in this order, at least up to the address.
const record::Schema& record_schema(record::Tag<SelfUpdateMetadata>) {
  using T = SelfUpdateMetadata;
  static const record::Schema s{"SelfUpdateMetadata",
                                {
                                    record::required<&T::version>("version"),
                                    record::optional<&T::pub_date>("pubDate"),
                                    record::required<&T::url>("url"),
                                    record::optional_default<&T::size_bytes>("sizeBytes"),
                                    record::optional_default<&T::notes_md>("notesMd"),
                                    record::optional_default<&T::sha256>("sha256"),
                                }};
  return s;
}

namespace {

// The object form: the current keys and the older spellings of three of them; a document that gives
// both spellings of one key is unreadable.
struct MetadataObject {
  std::string version;
  Spelling<std::string> pub_date, pub_date_old;
  std::string url;
  Spelling<std::uint64_t> size_bytes, size_bytes_old;
  Spelling<std::string> notes_md, notes_old;
  std::optional<std::string> sha256;
};

const record::Schema& record_schema(record::Tag<MetadataObject>) {
  using T = MetadataObject;
  static const record::Schema s{"SelfUpdateMetadata",
                                {
                                    record::required<&T::version>("version"),
                                    record::defaulted<&T::pub_date>("pubDate"),
                                    record::defaulted<&T::pub_date_old>("pub_date"),
                                    record::required<&T::url>("url"),
                                    record::defaulted<&T::size_bytes>("sizeBytes"),
                                    record::defaulted<&T::size_bytes_old>("size_bytes"),
                                    record::defaulted<&T::notes_md>("notesMd"),
                                    record::defaulted<&T::notes_old>("notes"),
                                    record::optional<&T::sha256>("sha256"),
                                }};
  return s;
}

struct Unreadable {};

template <class T>
std::optional<T> one_of(const Spelling<T>& current, const Spelling<T>& old) {
  if (current.given && old.given) throw Unreadable{};
  return current.given ? current.value : old.value;
}

}  // namespace

std::optional<SelfUpdateMetadata> parse_self_update_metadata(std::string_view body) {
  try {
    // The first character that is not JSON white space tells the form (a byte-order mark is none and
    // fails either reader).
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && body[first] == '[') return record::read_bytes<SelfUpdateMetadata>(body);
    auto doc = record::read_bytes<MetadataObject>(body);
    SelfUpdateMetadata m;
    m.version = std::move(doc.version);
    m.pub_date = one_of(doc.pub_date, doc.pub_date_old);
    m.url = std::move(doc.url);
    m.size_bytes = one_of(doc.size_bytes, doc.size_bytes_old);
    m.notes_md = one_of(doc.notes_md, doc.notes_old);
    m.sha256 = std::move(doc.sha256);
    return m;
  } catch (const record::RecordError&) {
    return std::nullopt;
  } catch (const Unreadable&) {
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

std::string read_self_update_signature_text(std::string_view body) {
  try {
    return read_signature_text(body);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::ManifestParseError) {
      throw AppError(ErrorKind::InstallerDownloadFailed, "self-update signature response is empty");
    }
    throw;
  }
}

SelfUpdateInfo fetch_self_update_info(AppState& state) {
  Settings settings = read_settings(state);
  std::string base = service_base_url(settings.advanced.manifest_endpoint);
  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  const HttpClient& client = *state.http_client;

  HttpResponse meta;
  try {
    meta = client.send(get_request(base + "/self-update?channel=stable", kSelfUpdateMetadataReplyLimit));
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
    sig = client.send(get_request(base + "/self-update.sig?channel=stable", kSelfUpdateSignatureReplyLimit));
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

// ---------------------------------------------------------------------------------------------------
// Download.

namespace {

bool safe_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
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

std::optional<std::string> trimmed_digest(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim_unicode_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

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

const record::Schema& record_schema(record::Tag<SelfUpdateDownload>) {
  using T = SelfUpdateDownload;
  static const record::Schema s{"SelfUpdateDownload",
                                {
                                    record::required<&T::job_id>("jobId"),
                                    record::required<&T::latest_version>("latestVersion"),
                                    record::required<&T::installer_path>("installerPath"),
                                    record::required<&T::size_bytes>("sizeBytes"),
                                    record::optional<&T::sha256>("sha256"),
                                }};
  return s;
}

SelfUpdateDownload download_self_update(AppState& state) {
  SelfUpdateInfo info = fetch_self_update_info(state);
  if (!info.has_update) throw AppError(ErrorKind::InstallerDownloadFailed, "current version is already up to date");
  std::string version = info.latest_version.value_or("");
  if (!info.url) throw AppError(ErrorKind::InstallerDownloadFailed, "update url missing");
  const std::string url = *info.url;
  const std::optional<std::uint64_t> expected_size = info.size_bytes;
  const std::optional<std::string> expected_sha = trimmed_digest(info.sha256);

  fs::path folder = program_folder("self-updates");
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw app_error_from_io(ec);
  }
  const fs::path file = folder / path_from_text(installer_file_name(url, version));
  // The installer is hashed, replaced and deleted under this name: a link there is not the program's.
  for (const auto& f : {file, fs::path(file.native() + fs::path(".part").native())}) refuse_link_at(f);
  SelfUpdateDownload out;
  out.job_id = new_job_id();
  out.latest_version = version;
  out.installer_path = path_text(file);

  DownloadEvents events;
  events.sink = state.events.get();
  events.job_id = out.job_id;
  events.keys = ProgressKeys::JobFirst;
  events.interval = std::chrono::milliseconds(160);
  events.report_ends = true;

  {
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (!ec && fs::exists(st)) {
      auto size = fs::file_size(file, ec);
      if (!ec && size > 0 && cached_installer_matches(file, size, expected_size, expected_sha)) {
        events.progress(size, size);
        out.size_bytes = size;
        try {
          out.sha256 = file_sha256_hex(file);
        } catch (...) {
        }
        return out;
      }
      fs::remove(file, ec);
    }
  }

  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  DownloadSpec spec;
  spec.url = url;
  spec.target = file;
  spec.partial = file;
  spec.partial += ".part";
  spec.failure_kind = ErrorKind::InstallerDownloadFailed;
  spec.expected_size = expected_size;
  spec.expected_sha256 = expected_sha;
  // No limit on the whole body (large installers on slow links); only a stall ends the transfer.
  spec.total_timeout = std::chrono::milliseconds{0};
  spec.stall_timeout = kInstallerStallTimeout;
  spec.stop = state.ending.get();
  spec.log_target = kLogTarget;
  spec.log_name = "self-update download";
  spec.events = std::move(events);
  const DownloadedFile got = download_file(*state.http_client, spec);
  out.size_bytes = got.size;
  out.sha256 = got.sha256;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Installation.

std::string powershell_quote(const fs::path& path) {
  const std::string text = path_text(path);
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // PowerShell also ends a single-quoted string at the typographic single quotes U+2018 to U+201B
    // (UTF-8 E2 80 98 to E2 80 9B), which occur in user and folder names: those are doubled too.
    if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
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

std::string installer_script(const fs::path& installer, const fs::path& app, std::uint32_t program_pid) {
  // The program ends once the script has started, but its exit may take a while (a slow disk, a scanner
  // looking at it): an installer started before then finds the program file in use. Waiting for the
  // process itself, with a bound, hands over as soon as it is gone; a process already gone is no error.
  //
  // Where AppLocker or App Control rule, an encoded command runs in PowerShell's constrained language
  // mode, which refuses every .NET method call and type literal: the script holds cmdlets and literals
  // only. Start-Process opens the installer through the shell (an installer may ask for elevation), and
  // Wait-Process waits for that process alone (Start-Process -Wait would also wait for every program the
  // installer leaves running, such as the program it starts at its end). Start-Process reads "[" and "]"
  // in its path as wildcards and takes the path as given when nothing matches; the installer's path holds
  // neither (its name is ours, and a user name cannot hold them). The program's own path may: it is
  // opened by Invoke-Item, which takes its path literally. A statement that fails does not stop the next,
  // so the program is started again even when the installer could not be.
  return "Wait-Process -Id " + std::to_string(program_pid) + " -Timeout " + std::to_string(kHandOverWaitSeconds) +
         " -ErrorAction SilentlyContinue; Start-Process -FilePath " + powershell_quote(installer) +
         " -PassThru | Wait-Process; if (Test-Path -LiteralPath " + powershell_quote(app) +
         ") { Invoke-Item -LiteralPath " + powershell_quote(app) + " }";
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
                            const fs::path& app, std::uint32_t program_pid) {
  platform::ProcessStart start;
  start.program = powershell;
  start.arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                     powershell_encoded_command(installer_script(installer, app, program_pid))};
  start.hidden = true;
  start.wait = false;
  // PowerShell takes "[" and "]" in the folder it starts in for wildcards and fails to start there: it
  // starts in its own folder, not the program's.
  start.working_dir = powershell.parent_path();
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
  if (!state.platform || !state.platform->processes)
    throw AppError(ErrorKind::InstallerSilentFailed, "no process starter");
  // By its full path in the system folder: a bare name would be looked up in the current folder first.
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    throw AppError(ErrorKind::InstallerSilentFailed, os_error_text(ec));
  }
  const fs::path powershell = fs::path(std::wstring(dir, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  start_installer_script(*state.platform->processes, powershell, installer, *exe, GetCurrentProcessId());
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

void install_self_update(AppState& state, const fs::path& installer) {
  // A linked update folder would make any folder the one whose installers are trusted.
  fs::path folder = program_folder("self-updates");
  std::error_code ec;
  fs::path canon_folder = real_path(folder, ec);
  if (ec) throw app_error_from_io(ec);
  fs::path canon_file = real_path(installer, ec);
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
  // Old metadata keeps its valid signature for ever: replayed, it would take the program back to a
  // release with faults since mended. Only a version above the running one is installed.
  if (!info.has_update) {
    throw AppError(ErrorKind::InstallerNotNewer, "version " + excerpt(info.latest_version.value_or("")) +
                                                     " is not newer than the running version " +
                                                     std::string(self_update_current_version()));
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
}

}  // namespace zrv
