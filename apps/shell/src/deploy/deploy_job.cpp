#include "deploy/deploy_job.hpp"

#include <charconv>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/data_root.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "deploy/deploy.hpp"
#include "deploy/entry_paths.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/library.hpp"
#include "deploy/unpack.hpp"
#include "error/app_error.hpp"
#include "http/download.hpp"
#include "manifest/signature_text.hpp"
#include "record/record.hpp"
#include "sniffer/path_utils.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/text.hpp"
#include "platform/links.hpp"

namespace zrv {
namespace fs = std::filesystem;

const record::Schema& record_schema(record::Tag<InstallResult>) {
  using T = InstallResult;
  static const record::Schema s{"InstallResult",
                                {
                                    record::required<&T::library_item_id>("libraryItemId"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::version>("version"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::deployed_files>("deployedFiles"),
                                    record::required<&T::size_bytes>("sizeBytes"),
                                    record::required<&T::duration_ms>("durationMs"),
                                    record::optional_default<&T::kept_edits>("keptEdits"),
                                    record::optional_default<&T::skipped_entries>("skippedEntries"),
                                    record::optional_default<&T::kept_in_terminal>("keptInTerminal"),
                                }};
  return s;
}

namespace {

std::mutex g_wait_mu;
DownloadWaitFn g_wait;

// The tests' pause between download attempts; empty: the download sleeps (until the program ends).
DownloadWaitFn retry_wait() {
  std::lock_guard lk(g_wait_mu);
  return g_wait;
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

// The page's events carry the stage and the outcome of one job.
struct StagePayload {
  std::string indicator_id;
  std::string job_id;
  std::string stage;
};
const record::Schema& record_schema(record::Tag<StagePayload>) {
  using T = StagePayload;
  static const record::Schema s{"InstallStage",
                                {
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::job_id>("jobId"),
                                    record::required<&T::stage>("stage"),
                                }};
  return s;
}

struct DonePayload {
  std::uint64_t duration_ms = 0;
  std::string indicator_id;
  std::string terminal_id;
  std::string version;
};
const record::Schema& record_schema(record::Tag<DonePayload>) {
  using T = DonePayload;
  static const record::Schema s{"InstallDone",
                                {
                                    record::required<&T::duration_ms>("durationMs"),
                                    record::required<&T::indicator_id>("indicatorId"),
                                    record::required<&T::terminal_id>("terminalId"),
                                    record::required<&T::version>("version"),
                                }};
  return s;
}

void emit(AppState* app, std::string_view event, std::string payload) {
  if (!app || !app->events) return;
  try {
    app->events->emit(event, std::move(payload));
  } catch (...) {
  }
}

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
    remove_owned_tree(dir, ec);
  }
};

// Where the package goes in the terminal's data folder, checked before anything is fetched.
struct Destination {
  fs::path data_dir;
  std::string extract_to;
};

// The package folder must be one of the known subfolders, the data folder must exist and take a
// file, and nothing on the way may lead out of it.
Destination check_destination(const DeployJob& job) {
  const std::string extract = trim_ws(job.package.extract_to);
  if (extract.empty() || extract.find_first_of("/\\:") != std::string::npos ||
      extract.find("..") != std::string::npos || !is_package_folder(extract))
    throw AppError(ErrorKind::DeployInvalidPath,
                   "package.extractTo '" + job.package.extract_to +
                       "' is not a safe relative subdir (allowed: MQL4/MQL5/templates/profiles/Sounds/Config)");
  if (!job.terminal.data_dir)
    throw AppError(ErrorKind::DeployDataDirUnresolved, "终端 " + text::path_text(job.terminal.install_path) +
                                                           " 的真实数据目录尚未确认，请重新检测或手动指定数据目录");
  const fs::path data_dir = *job.terminal.data_dir;
  {
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec))
      throw AppError(ErrorKind::DeployDataDirUnresolved,
                     "数据目录不存在：" + text::path_text(data_dir) + "。请先启动一次终端，或手动指定数据目录");
  }
  const fs::path target = data_dir / extract;
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
      throw AppError(ErrorKind::DeployDataDirNotWritable, "无法写入目标目录 " + text::path_text(target) + "：" +
                                                              os_error_text(ec) +
                                                              "。数据目录可能识别错误，请在终端管理中修复数据目录");
    if (auto pec = probe_dir_writable(target))
      throw AppError(ErrorKind::DeployDataDirNotWritable, "目标目录写入探测失败 " + text::path_text(target) + "：" +
                                                              os_error_text(pec) +
                                                              "。数据目录可能识别错误，请在终端管理中修复数据目录");
  }

  // A package folder named out of the data folder is refused before anything is fetched, as the
  // deployment would refuse it (a folder link of the trader's on the way is followed).
  if (!path_is_within(target, data_dir))
    throw AppError::path_refused("outside", text::path_text(target),
                                 "extract folder '" + extract + "' is outside the data folder");
  return {data_dir, extract};
}

// The package's digest as the catalogue gives it, normalised; the cache file is named after it.
std::string expected_digest(const DeployJob& job) {
  std::string expected = text::ascii_lower(trim_ws(job.package.sha256));
  if (!is_sha256_hex(expected))
    throw AppError(ErrorKind::StorePackageDownloadFailed, "package " + job.indicator_id + " is missing a valid sha256");
  return expected;
}

fs::path packages_dir() {
  fs::path packages = program_folder("cache", "packages");
  {
    std::error_code ec;
    fs::create_directories(packages.parent_path(), ec);
    if (ec) throw app_error_from_io_or(ErrorKind::SettingsIo, ec, os_error_text(ec));
  }
  create_dirs_mapped(packages);
  return packages;
}

// The package: the cache file, or a fresh download still in its partial file (with the digest taken on
// the way in), which takes the cache file's name once it is on the disk.
struct CachedPackage {
  fs::path file;
  std::optional<std::string> fetched_sha256;
};

fs::path partial_file(const fs::path& cache_file) {
  fs::path partial = cache_file;
  partial += ".part";
  return partial;
}

// The package from the cache, or downloaded into a partial file beside it, which takes the cache file's
// name only once the whole body has arrived, matches the digest and is on the disk (`settle_package`): a
// cache file is always a complete download, and a download that failed or was cut short by the end of
// the program is resumed by the next job instead of being taken as the package.
CachedPackage fetch_package(const DeployJob& job, const std::string& job_id, const fs::path& cache_file,
                            const std::string& expected) {
  DownloadEvents events;
  events.sink = job.app ? job.app->events.get() : nullptr;
  events.job_id = job_id;
  events.report_retries = true;
  if (const std::uint64_t cached = file_size_or0(cache_file); cached > 0) {
    events.progress(cached, cached);
    return {cache_file, std::nullopt};
  }
  if (!job.http) throw AppError(ErrorKind::Internal, "no HTTP client");
  DownloadSpec spec;
  spec.url = job.package.url;
  spec.partial = partial_file(cache_file);
  spec.resume = true;
  spec.retry_waits = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                      std::chrono::milliseconds(4000)};
  spec.wait = retry_wait();
  spec.stop = job.app ? job.app->ending.get() : nullptr;
  spec.failure_kind = ErrorKind::StorePackageDownloadFailed;
  spec.expected_sha256 = expected;
  spec.declared_size = job.package.size_bytes;
  // Bound by progress only: a large package on a slow line arrives in one attempt however long it takes,
  // where a limit on the whole attempt would fail it by its size and the line's speed alone.
  spec.total_timeout = std::chrono::milliseconds{0};
  spec.stall_timeout = kDownloadStallTimeout;
  spec.log_target = kDeployLogTarget;
  spec.events = std::move(events);
  return {spec.partial, download_file(*job.http, spec).sha256};
}

// A fresh download takes the cache file's name once its bytes are on the disk (after a power cut a
// cached package is whole or absent, never a file of the right name with no bytes); its folder is
// flushed after. A scanner opens the finished part file at once and holds it for a moment.
void settle_package(const fs::path& partial, std::error_code flushed, const fs::path& cache_file) {
  std::error_code ec = flushed;
  if (!ec) rename_owned_file(partial, cache_file, ec);
  if (!ec) ec = flush_folder(cache_file.parent_path());
  if (ec) throw app_error_from_io(ec, text::path_text(cache_file) + ": " + os_error_text(ec));
}

// A fresh download was checked while it arrived; a cached file is read again, since its name alone does
// not vouch for its bytes (it may have been changed on disk since).
std::string verify_package(const CachedPackage& package, const std::string& expected) {
  if (package.fetched_sha256) return *package.fetched_sha256;
  std::string actual;
  try {
    actual = file_sha256_hex(package.file);
  } catch (const fs::filesystem_error& e) {
    throw app_error_from_io(e.code(), text::path_text(package.file) + ": " + os_error_text(e.code()));
  }
  if (actual != expected) {
    std::error_code ec;
    fs::remove(package.file, ec);
    throw AppError::sha256_mismatch(expected, actual);
  }
  return actual;
}

// What the unpacking gives the deploy beside the inner manifest.
struct Unpacked {
  UnpackedFiles files;
  std::vector<std::string> left_out;  // entries whose names Windows cannot hold
};

// Unpacks into the job's stage folder; an archive that cannot be unpacked leaves the cache (one whose
// entry would take too long a path stays: it is whole). A fresh download is flushed to the disk meanwhile,
// on a thread of its own, and then takes the cache file's name.
PackageInnerManifest unpack_package(const CachedPackage& package, const fs::path& cache_file, StageGuard& stage,
                                    const UnpackLimits& limits, Unpacked& out) {
  // On a thread of its own, or at `get` when no thread can be had.
  std::future<std::error_code> flushing;
  if (package.file != cache_file)
    flushing =
        std::async(std::launch::async | std::launch::deferred, [file = package.file] { return flush_file_data(file); });
  // A package refused for an entry's path is whole: it stays in the cache. Any other failure drops it.
  const auto after_failure = [&](bool keep) {
    if (keep && flushing.valid()) {
      try {
        settle_package(package.file, flushing.get(), cache_file);
      } catch (const AppError&) {
        // Downloaded again next time.
      }
      return;
    }
    if (flushing.valid()) flushing.wait();
    std::error_code ec;
    if (!keep) fs::remove(package.file, ec);
  };
  PackageInnerManifest inner;
  try {
    create_dirs_mapped(stage.dir);
    stage.active = true;
    inner = extract_package(package.file, stage.dir, limits, &out.files, &out.left_out);
  } catch (const AppError& e) {
    after_failure(e.kind() == ErrorKind::DeployInvalidPath);
    throw;
  } catch (...) {
    after_failure(false);
    throw;
  }
  if (flushing.valid()) settle_package(package.file, flushing.get(), cache_file);
  return inner;
}

DeploymentOutcome deploy_package(const DeployJob& job, const Destination& dest, const fs::path& stage,
                                 PackageInnerManifest inner, UnpackedFiles unpacked,
                                 std::shared_future<std::error_code> stage_flushed, std::uint64_t package_size,
                                 std::string sha256, std::function<void(std::string_view)> on_wait,
                                 std::function<void()> after_wait, ChangeRecovery& recovery) {
  PackageDeployment d;
  d.unpacked = std::move(unpacked);
  d.stage_flushed = std::move(stage_flushed);
  d.on_wait = std::move(on_wait);
  d.after_wait = std::move(after_wait);
  d.stage = stage;
  d.stage_disposable = true;
  d.inner = std::move(inner);
  d.data_dir = dest.data_dir;
  d.extract_to = dest.extract_to;
  d.indicator_id = job.indicator_id;
  d.terminal_id = job.terminal.id;
  d.version = job.version;
  d.version_code = job.version_code;
  d.package_size = package_size;
  d.package_sha256 = std::move(sha256);
  return deploy_package_with_backup(d, std::chrono::system_clock::now(), recovery);
}

// Tells the page the job is done and gives the command's reply.
InstallResult record_outcome(const DeployJob& job, const DeploymentOutcome& out, std::vector<std::string> left_out,
                             std::chrono::steady_clock::time_point start) {
  InstallResult r;
  r.library_item_id = out.item.id;
  r.indicator_id = job.indicator_id;
  r.version = job.version;
  r.terminal_id = job.terminal.id;
  r.deployed_files = out.item.deployed_files.size();
  r.size_bytes = out.item.size_bytes;
  r.duration_ms = ms_since(start);
  r.kept_edits = out.kept_edits;
  if (!left_out.empty()) r.skipped_entries = std::move(left_out);
  if (!out.left_edited.empty()) r.kept_in_terminal = out.left_edited;
  emit(job.app, kInstallDoneEvent,
       record::write_compact(DonePayload{r.duration_ms, job.indicator_id, job.terminal.id, job.version}));
  return r;
}

}  // namespace

namespace {

// The digest a cached package's name holds: "<64 lower-case hex digits>.zip" or its partial download
// "<...>.zip.part"; nothing for any other name.
std::optional<std::string> cached_package_digest(const fs::path& file) {
  std::string name = text::path_text(file.filename());
  for (std::string_view end : {".zip.part", ".zip"}) {
    if (name.size() == 64 + end.size() && name.ends_with(end)) {
      name.resize(64);
      if (is_sha256_hex(name) && text::ascii_lower(name) == name) return name;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Every digest the catalogue's packages give, normalised as a job names its cache file: each "sha256"
// text in an item's "packages" (every platform's, read or not). Found in the packages' compact text
// (no blanks, strings written plainly) rather than in a parsed tree: a catalogue of 20,000 items is
// looked through in milliseconds instead of seconds.
std::set<std::string> named_package_digests(const Manifest& catalogue) {
  constexpr std::string_view kKey = "\"sha256\":\"";
  std::set<std::string> named;
  for (const IndicatorSummary& item : catalogue.indicators) {
    const std::string_view packages = item.packages.text();
    for (std::size_t at = packages.find(kKey); at != std::string_view::npos; at = packages.find(kKey, at)) {
      at += kKey.size();
      const std::size_t end = packages.find('"', at);
      if (end == std::string_view::npos) break;
      const std::string_view value = packages.substr(at, end - at);
      named.insert(text::ascii_lower(is_sha256_hex(value) ? std::string(value) : trim_ws(value)));
      at = end;
    }
  }
  return named;
}

}  // namespace

void remove_packages_not_named(const fs::path& data_dir, const Manifest& catalogue) {
  const fs::path packages = data_dir / "cache" / "packages";
  std::vector<std::pair<fs::path, std::string>> cached;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
      if (auto digest = cached_package_digest(it->path())) cached.emplace_back(it->path(), std::move(*digest));
    }
  } catch (const std::exception& e) {
    log_warn(kDeployLogTarget, std::string("[ZRV] package cache not looked through: ") + e.what());
    return;
  }
  if (cached.empty()) return;
  const std::set<std::string> named = named_package_digests(catalogue);
  std::size_t removed = 0;
  for (const auto& [file, digest] : cached) {
    if (named.count(digest)) continue;
    // A job that holds the digest may have just fetched the package for a catalogue that named it.
    std::unique_lock held(digest_lock(digest), std::try_to_lock);
    if (!held.owns_lock()) continue;
    std::error_code ec;
    if (remove_owned_file(file, ec)) ++removed;
    if (ec)
      log_warn(kDeployLogTarget,
               "[ZRV] package not removed from the cache: " + text::path_text(file) + ": " + os_error_text(ec));
  }
  if (removed > 0)
    log_info(kDeployLogTarget, "[ZRV] package cache: " + std::to_string(removed) +
                                   " file(s) of packages the catalogue no longer names removed");
}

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

std::string write_install_result(const InstallResult& r) { return record::write_compact(r); }

std::string new_install_job_id() {
  const std::string h = random_uuid_hex();
  return "install-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

void emit_install_stage(AppState& app, std::string_view job_id, std::string_view indicator_id, std::string_view stage) {
  emit(&app, kInstallStageEvent,
       record::write_compact(StagePayload{std::string(indicator_id), std::string(job_id), std::string(stage)}));
}

InstallResult run_deploy_job(const DeployJob& job, const std::string& job_id, ChangeRecovery& recovery) {
  const auto start = std::chrono::steady_clock::now();
  // An install that an ended process cut short is put back before this one looks at the terminal.
  recover_unfinished_deploys(recovery);
  const Destination dest = check_destination(job);
  auto stage = [&](std::string_view name) {
    if (job.app) emit_install_stage(*job.app, job_id, job.indicator_id, name);
  };

  stage("downloading");
  const std::string expected = expected_digest(job);
  const fs::path packages = packages_dir();
  const fs::path cache_file = packages / (expected + ".zip");
  // The cached package and its partial download are read, written and renamed: neither may be a link.
  for (const auto& file : {cache_file, partial_file(cache_file)}) refuse_link_at(file);
  const fs::path stage_path = packages / ("stage-" + new_install_job_id().substr(8));
  const HeldStageFolder held_stage(stage_path, recovery);  // outlives the guard that removes the folder
  StageGuard stage_dir{stage_path, false};
  // Every path an entry takes (its stage, its place in the terminal, its backup) is one Windows can
  // open without its long-path policy: an entry too long for one is refused by its name, before the
  // first file of the package lands anywhere.
  const EntryFolders folders{dest.data_dir / dest.extract_to, stage_path,
                             backups_dir() / text::path_from_text(backup_folder_name(
                                                 job.indicator_id, job.terminal.id, std::chrono::system_clock::now()))};
  UnpackLimits limits;
  limits.check_entry = [&folders](std::string_view name, const fs::path& rel) {
    refuse_entry_path_too_long(name, rel, name.back() == '/' || name.back() == '\\', folders);
  };
  PackageInnerManifest inner;
  Unpacked unpacked;
  std::string sha256;
  std::uint64_t package_size = 0;
  {
    // Held until the package has been read: the cache keeps it meanwhile, whatever the catalogue does.
    std::lock_guard package_lock(digest_lock(expected));
    const CachedPackage package = fetch_package(job, job_id, cache_file, expected);
    stage("verifying");
    sha256 = verify_package(package, expected);
    stage("extracting");
    inner = unpack_package(package, cache_file, stage_dir, limits, unpacked);
    package_size = file_size_or0(cache_file);
  }
  // The stage's files head for the disk while the deploy plans and writes its journal; it waits for
  // them before it moves the first one. Ends before the stage folder goes.
  const std::shared_future<std::error_code> stage_flushed =
      std::async(std::launch::async | std::launch::deferred, [dir = stage_dir.dir] {
        return flush_stage_files(dir);
      }).share();
  check_package_assets(inner.assets);

  stage("deploying");
  // A second install, an uninstall or a roll-back of the same terminal runs first: the page shows this
  // job waiting meanwhile.
  const DeploymentOutcome out = deploy_package(
      job, dest, stage_dir.dir, std::move(inner), std::move(unpacked.files), stage_flushed, package_size,
      std::move(sha256),
      [&](std::string_view running) {
        log_info(kDeployLogTarget, "[ZRV] install of '" + job.indicator_id + "' waits for the " + std::string(running));
        stage("waiting");
      },
      [&] { stage("deploying"); }, recovery);
  {
    std::error_code ec;
    remove_owned_tree(stage_dir.dir, ec);
    stage_dir.active = false;
  }
  return record_outcome(job, out, std::move(unpacked.left_out), start);
}

}  // namespace zrv
