#include "deploy/deploy_job.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "deploy/deploy.hpp"
#include "deploy/deploy_journal.hpp"
#include "deploy/library.hpp"
#include "deploy/unpack.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "http/http_client.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "manifest/signature_text.hpp"
#include "util/text.hpp"
#include "sniffer/path_utils.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

std::mutex g_wait_mu;
DownloadWaitFn g_wait;

void retry_wait(std::chrono::milliseconds ms) {
  DownloadWaitFn fn;
  {
    std::lock_guard lk(g_wait_mu);
    fn = g_wait;
  }
  if (fn)
    fn(ms);
  else
    std::this_thread::sleep_for(ms);
}

// One lock per package digest: two jobs needing the same package never write or delete its cache file
// at the same time; the second one finds the finished file and makes no request.
std::mutex& digest_lock(const std::string& digest) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[digest];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

void emit(AppState* app, std::string_view event, std::string payload) {
  if (!app || !app->events) return;
  try {
    app->events->emit(event, std::move(payload));
  } catch (...) {
  }
}

std::string jstr(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// White space at the ends by the same rule the digest test uses (Unicode white space included).
std::string trim_ws(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::uint64_t file_size_or0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void create_dirs_mapped(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw app_error_from_io(ec, text::path_text(p) + ": " + os_error_text(ec));
}

struct StageGuard {
  fs::path dir;
  bool active = false;
  ~StageGuard() {
    if (!active) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string progress_json(std::uint64_t done, std::uint64_t total, std::uint64_t eta, std::string_view job_id,
                          float percent, double speed) {
  std::string out = "{\"bytesDone\":" + std::to_string(done) + ",\"bytesTotal\":" + std::to_string(total) +
                    ",\"etaSec\":" + std::to_string(eta) + ",\"jobId\":" + jstr(job_id) +
                    ",\"percent\":" + f32_json_number(percent) + ",\"speedKbps\":";
  if (!std::isfinite(speed)) {
    out += "null";
  } else {
    nlohmann::json v = speed;
    out += v.dump();
  }
  out += '}';
  return out;
}

// Aborts the transfer from inside the client's callbacks with an AppError of the attempt.
struct AttemptFailure {
  AppError error;
};

// The package file could not be opened or written (errno tells why): a full disk is DeployDiskFull.
AppError write_failure(const fs::path& file) {
  const std::error_code ec(errno ? errno : EIO, std::generic_category());
  return app_error_from_io_or(ErrorKind::SystemIo, ec, text::path_text(file) + ": " + os_error_text(ec));
}

void download_attempt(const DeployJob& job, const std::string& job_id, const fs::path& file) {
  const std::uint64_t offset = file_size_or0(file);
  HttpRequest req;
  req.url = job.package.url;
  if (offset > 0) req.headers.set("Range", range_from(offset));

  std::ofstream out;
  std::uint64_t done = 0, total = 0;
  bool resuming = false;
  auto started = std::chrono::steady_clock::now();
  auto last = started;

  auto on_head = [&](long status, const HttpHeaders& headers) {
    if (status >= 200 && status < 300) {
      std::uint64_t announced = 0;
      // The client hands over decoded bytes: the length of an encoded body says nothing about them.
      if (auto cl = headers.get("Content-Length"); cl && !headers.contains("Content-Encoding")) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
        if (ec == std::errc() && p == cl->data() + cl->size()) announced = v;
      }
      if (status == 206 && offset > 0) {
        resuming = true;
        out.open(file, std::ios::binary | std::ios::in | std::ios::out);
        if (out) out.seekp(static_cast<std::streamoff>(offset));
        done = offset;
        total = announced + offset;
      } else {
        out.open(file, std::ios::binary | std::ios::out | std::ios::trunc);
        done = 0;
        total = announced;
      }
      if (!out) throw AttemptFailure{write_failure(file)};
      started = last = std::chrono::steady_clock::now();
      return;
    }
    if (status == 416 && offset > 0) {
      std::error_code ec;
      fs::remove(file, ec);
      throw AttemptFailure{AppError(ErrorKind::StorePackageDownloadFailed, "range not satisfiable, local file reset")};
    }
    throw AttemptFailure{AppError(ErrorKind::StorePackageDownloadFailed, "HTTP " + std::to_string(status))};
  };

  auto sink = [&](std::string_view chunk) {
    errno = 0;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw AttemptFailure{write_failure(file)};
    done += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() < 201) return;
    last = now;
    const std::uint64_t received = resuming ? done - offset : done;
    const double elapsed = std::max(0.001, std::chrono::duration<double>(now - started).count());
    const double speed = static_cast<double>(received) / 1024.0 / elapsed;
    std::uint64_t eta = 0;
    if (total > done && speed > 0) {
      const double e = (static_cast<double>(total - done) / 1024.0) / speed;
      eta = e >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(e);
    }
    const float percent = total > 0 ? static_cast<float>(done) / static_cast<float>(total) * 100.0f : 0.0f;
    emit(job.app, kDownloadProgressEvent, progress_json(done, total, eta, job_id, percent, speed));
  };

  try {
    job.http->send_streaming(req, sink, on_head);
  } catch (const AttemptFailure& f) {
    throw f.error;
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::StorePackageDownloadFailed, e.text());
  }
  // The last buffered bytes reach the file only here: a full disk can show up now too.
  if (out.is_open()) {
    errno = 0;
    out.close();
    if (out.fail()) throw write_failure(file);
  }
}

void download_package(const DeployJob& job, const std::string& job_id, const fs::path& file) {
  if (!job.http) throw AppError(ErrorKind::Internal, "no HTTP client");
  std::optional<AppError> last;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    try {
      download_attempt(job, job_id, file);
      return;
    } catch (const AppError& e) {
      log_warn(kDeployLogTarget, "[ZRV] download attempt " + std::to_string(n) + " failed: " + app_error_message(e));
      if (e.kind() == ErrorKind::DeployDiskFull) {
        // Kept for resuming, the partial file would hold the space that everything else needs; another
        // attempt would only fill the disk again.
        std::error_code ec;
        fs::remove(file, ec);
        throw;
      }
      last = e;
    }
    if (n < 4) {
      const std::uint64_t wait = 1000ull << (n - 1);
      emit(job.app, kDownloadRetryEvent,
           "{\"attempt\":" + std::to_string(n) + ",\"jobId\":" + jstr(job_id) + ",\"maxRetries\":3,\"waitMs\":" +
               std::to_string(wait) + "}");
      retry_wait(std::chrono::milliseconds(wait));
    }
  }
  throw *last;
}

// The archive's digest; a read failure is the operating system's error with the file named.
std::string sha256_of_file(const fs::path& p) {
  try {
    return file_sha256_hex(p);
  } catch (const fs::filesystem_error& e) {
    throw app_error_from_io(e.code(), text::path_text(p) + ": " + os_error_text(e.code()));
  }
}

}  // namespace

DownloadWaitFn set_download_retry_wait(DownloadWaitFn fn) {
  std::lock_guard lk(g_wait_mu);
  std::swap(g_wait, fn);
  return fn;
}

std::string f32_json_number(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, p);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string write_install_result(const InstallResult& r) {
  return "{\"libraryItemId\":" + jstr(r.library_item_id) + ",\"indicatorId\":" + jstr(r.indicator_id) +
         ",\"version\":" + jstr(r.version) + ",\"terminalId\":" + jstr(r.terminal_id) +
         ",\"deployedFiles\":" + std::to_string(r.deployed_files) + ",\"sizeBytes\":" + std::to_string(r.size_bytes) +
         ",\"durationMs\":" + std::to_string(r.duration_ms) + "}";
}

std::string new_install_job_id() {
  return "install-" + random_uuid();
}

void emit_install_stage(AppState& app, std::string_view job_id, std::string_view indicator_id,
                        std::string_view stage) {
  emit(&app, kInstallStageEvent,
       "{\"indicatorId\":" + jstr(indicator_id) + ",\"jobId\":" + jstr(job_id) + ",\"stage\":" + jstr(stage) + "}");
}

InstallResult run_deploy_job(const DeployJob& job, const std::string& job_id) {
  const auto start = std::chrono::steady_clock::now();
  // An install that an ended process cut short is put back before this one looks at the terminal.
  recover_unfinished_deploys();

  // Where the package may go.
  const std::string extract = trim_ws(job.package.extract_to);
  static const std::set<std::string> kAllowed = {"MQL4", "MQL5", "templates", "profiles", "Sounds", "Config"};
  if (extract.empty() || extract.find_first_of("/\\:") != std::string::npos ||
      extract.find("..") != std::string::npos || !kAllowed.count(extract))
    throw AppError(ErrorKind::DeployInvalidPath,
                   "package.extractTo '" + job.package.extract_to +
                       "' is not a safe relative subdir (allowed: MQL4/MQL5/templates/profiles/Sounds/Config)");
  if (!job.terminal.data_dir)
    throw AppError(ErrorKind::DeployDataDirUnresolved,
                   "终端 " + text::path_text(job.terminal.install_path) + " 的真实数据目录尚未确认，请重新检测或手动指定数据目录");
  const fs::path data_dir = *job.terminal.data_dir;
  {
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec))
      throw AppError(ErrorKind::DeployDataDirUnresolved,
                     "数据目录不存在：" + text::path_text(data_dir) + "。请先启动一次终端，或手动指定数据目录");
  }
  const fs::path target = data_dir / extract;
  // Not even the write probe goes through a link inside the data folder.
  refuse_link_on_the_way(data_dir, target);
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
      throw AppError(ErrorKind::DeployDataDirNotWritable, "无法写入目标目录 " + text::path_text(target) + "：" +
                                                              os_error_text(ec) + "。数据目录可能识别错误，请在终端管理中修复数据目录");
    if (auto pec = probe_dir_writable(target))
      throw AppError(ErrorKind::DeployDataDirNotWritable, "目标目录写入探测失败 " + text::path_text(target) + "：" +
                                                              os_error_text(pec) + "。数据目录可能识别错误，请在终端管理中修复数据目录");
  }

  // A package folder that leads out of the data folder (a link) is refused before anything is fetched,
  // as the deployment would refuse it.
  if (!path_is_within(target, data_dir))
    throw AppError(ErrorKind::DeployInvalidPath, "extract folder '" + extract + "' is outside the data folder");

  AppState* app = job.app;
  auto stage = [&](std::string_view name) {
    if (app) emit_install_stage(*app, job_id, job.indicator_id, name);
  };
  stage("downloading");

  const std::string expected = text::ascii_lower(trim_ws(job.package.sha256));
  if (!is_sha256_hex(expected))
    throw AppError(ErrorKind::StorePackageDownloadFailed, "package " + job.indicator_id + " is missing a valid sha256");

  const fs::path root = data_root_dir();
  {
    std::error_code ec;
    fs::create_directories(root / "cache", ec);
    if (ec) throw app_error_from_io_or(ErrorKind::SettingsIo, ec, os_error_text(ec));
  }
  const fs::path packages = root / "cache" / "packages";
  create_dirs_mapped(packages);
  const fs::path cache_file = packages / (expected + ".zip");
  // The download goes to a partial file beside it and takes the cache file's name only once the whole
  // body has arrived: a cache file is always a complete download, and a download that failed or was
  // cut short by the end of the program is resumed by the next job instead of being taken as the
  // package.
  fs::path partial_file = cache_file;
  partial_file += ".part";

  const fs::path stage_path = packages / ("stage-" + new_install_job_id().substr(8));
  const HeldStageFolder held_stage(stage_path);  // outlives the guard that removes the folder
  StageGuard stage_dir{stage_path, false};
  PackageInnerManifest inner;
  std::string actual;
  {
    std::lock_guard package_lock(digest_lock(expected));
    const std::uint64_t cached = file_size_or0(cache_file);
    if (cached > 0) {
      emit(app, kDownloadProgressEvent, progress_json(cached, cached, 0, job_id, 100.0f, 0.0));
    } else {
      download_package(job, job_id, partial_file);
      std::error_code ec;
      fs::rename(partial_file, cache_file, ec);
      if (ec) throw app_error_from_io(ec, text::path_text(cache_file) + ": " + os_error_text(ec));
    }

    stage("verifying");
    actual = sha256_of_file(cache_file);
    if (actual != expected) {
      std::error_code ec;
      fs::remove(cache_file, ec);
      throw AppError::sha256_mismatch(expected, actual);
    }

    stage("extracting");
    create_dirs_mapped(stage_dir.dir);
    stage_dir.active = true;
    try {
      inner = extract_package(cache_file, stage_dir.dir);
    } catch (...) {
      std::error_code ec;
      fs::remove(cache_file, ec);
      throw;
    }
  }
  check_package_assets(inner.assets);

  stage("deploying");
  PackageDeployment d;
  d.stage = stage_dir.dir;
  d.inner = std::move(inner);
  d.data_dir = data_dir;
  d.extract_to = extract;
  d.indicator_id = job.indicator_id;
  d.terminal_id = job.terminal.id;
  d.version = job.version;
  d.version_code = job.version_code;
  d.package_size = file_size_or0(cache_file);
  d.package_sha256 = actual;
  const DeploymentOutcome out = deploy_package_with_backup(d, std::chrono::system_clock::now());
  const std::uint64_t package_size = d.package_size;
  const LibraryItem& item = out.item;
  const auto& deployed = item.deployed_files;

  {
    std::error_code ec;
    fs::remove_all(stage_dir.dir, ec);
    stage_dir.active = false;
  }

  const std::uint64_t duration = ms_since(start);
  emit(app, kInstallDoneEvent,
       "{\"durationMs\":" + std::to_string(duration) + ",\"indicatorId\":" + jstr(job.indicator_id) +
           ",\"terminalId\":" + jstr(job.terminal.id) + ",\"version\":" + jstr(job.version) + "}");

  InstallResult r;
  r.library_item_id = item.id;
  r.indicator_id = job.indicator_id;
  r.version = job.version;
  r.terminal_id = job.terminal.id;
  r.deployed_files = deployed.size();
  r.size_bytes = package_size;
  r.duration_ms = duration;
  return r;
}

}  // namespace zrv
