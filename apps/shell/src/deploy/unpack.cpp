#include "deploy/unpack.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "error/app_error.hpp"
#include "util/c_file.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;

const record::Schema& record_schema(record::Tag<PackageFileEntry>) {
  using T = PackageFileEntry;
  static const record::Schema s{"PackageFileEntry",
                                {record::required<&T::path>("path"), record::defaulted<&T::sha256>("sha256"),
                                 record::defaulted<&T::size>("size")}};
  return s;
}

const record::Schema& record_schema(record::Tag<PackageAssetEntry>) {
  using T = PackageAssetEntry;
  static const record::Schema s{"PackageAssetEntry",
                                {record::required<&T::path>("path"), record::required<&T::type>("type"),
                                 record::defaulted<&T::sha256>("sha256"), record::defaulted<&T::size>("size")}};
  return s;
}

const record::Schema& record_schema(record::Tag<PackageInnerManifest>) {
  using T = PackageInnerManifest;
  static const record::Schema s{"PackageInnerManifest",
                                {
                                    record::defaulted<&T::package_version>("packageVersion"),
                                    record::defaulted<&T::indicator_id>("indicatorId"),
                                    record::defaulted<&T::version>("version"),
                                    record::defaulted<&T::files>("files"),
                                    record::defaulted<&T::preserve_files>("preserveFiles"),
                                    record::defaulted<&T::deploy_types>("deployTypes"),
                                    record::defaulted<&T::assets>("assets"),
                                }};
  return s;
}

PackageInnerManifest read_package_inner_manifest(std::string_view text) {
  return record::read_text<PackageInnerManifest>(text);
}

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_sep(name[i])) {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_device_name(std::string_view comp) {
  // The part before the first dot, trailing blanks dropped, compared without case.
  std::string_view base = comp.substr(0, comp.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string stem = text::ascii_upper(base);
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto p : plain) {
    if (stem == p) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  // COM and LPT followed by a superscript digit (¹ ² ³ in UTF-8).
  if (stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      static_cast<unsigned char>(stem[3]) == 0xC2) {
    auto d = static_cast<unsigned char>(stem[4]);
    if (d == 0xB9 || d == 0xB2 || d == 0xB3) return true;
  }
  return false;
}

// The entry's components with "." dropped and ".." applied; the name has been judged safe.
std::vector<std::string> resolve_components(std::string_view name) {
  std::vector<std::string> out;
  for (auto c : split_components(name)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(c);
  }
  return out;
}

[[noreturn]] void unzip_failed(const std::string& text) { throw app_error_from_zip(text); }

std::string zip_text(zip_error_t* err) { return zip_error_strerror(err); }

[[noreturn]] void entry_error(int code, const std::string& fallback) {
  if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP)
    unzip_failed("unsupported Zip archive: Password required to decrypt file");
  if (code == ZIP_ER_COMPNOTSUPP) unzip_failed("unsupported Zip archive: Compression method not supported");
  if (code == ZIP_ER_CRC) throw AppError(ErrorKind::SystemIo, "Invalid checksum");
  if (code == ZIP_ER_COMPRESSED_DATA || code == ZIP_ER_ZLIB)
    throw AppError(ErrorKind::SystemIo, "corrupt deflate stream");
  unzip_failed("invalid Zip archive: " + fallback);
}

bool is_link_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    const zip_uint32_t mode = attr >> 16;
    if ((mode & 0170000) == 0120000) return true;
  }
  // The MS-DOS attribute byte: FILE_ATTRIBUTE_REPARSE_POINT.
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if (attr & 0x400) return true;
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Entry data is read through one buffer of this size per thread (stored entries nearly straight through).
constexpr std::size_t kReadBlock = 1u << 20;
// Files at least this large start on their way to the disk as soon as they are written; smaller ones go
// with the deploy's flush of the stage.
constexpr std::uint64_t kWritebackFrom = 1u << 20;
// Archives declaring less than this and holding fewer files than that are written by one thread.
constexpr std::uint64_t kParallelFrom = 4u << 20;
constexpr std::size_t kParallelFilesFrom = 64;
constexpr std::size_t kUnpackThreads = 6;

std::FILE* open_file(const fs::path& p, bool for_writing) { return open_native_file(p, for_writing ? "wb" : "rb"); }

void create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(p));
}

void maybe_read_inner_manifest(const fs::path& file, PackageInnerManifest& current, bool* read = nullptr) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  const std::string text = buf.str();
  if (!text::is_valid_utf8(text)) return;
  try {
    current = read_package_inner_manifest(text);
    if (read) *read = true;
  } catch (const record::RecordError&) {
    // An invalid inner manifest is ignored; the previous one stays.
  }
}

}  // namespace

// How entry names are read: UTF-8 when the entry says so (general-purpose bit 11) or carries a Unicode
// path extra field that matches its name; otherwise UTF-8 when the bytes are valid UTF-8, which is how
// most zip tools write names without saying so; otherwise code page 437, as the format prescribes.
constexpr zip_flags_t kNameEncoding = ZIP_FL_ENC_GUESS;

namespace {

// An entry's name by those rules. libzip takes bytes shaped like UTF-8 for UTF-8 without checking
// their values: an overlong form ("\xC0\xAE"), a surrogate or a code point past U+10FFFF is not UTF-8,
// so such a name is code page 437 too (every byte has a character there). The name ends at a NUL.
std::string entry_name(zip_t* za, zip_uint64_t i) {
  const char* name = zip_get_name(za, i, kNameEncoding);
  if (name == nullptr) unzip_failed("invalid Zip archive: " + std::string(zip_strerror(za)));
  if (text::is_valid_utf8(name)) return name;
  const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  if (raw == nullptr) unzip_failed("invalid Zip archive: " + std::string(zip_strerror(za)));
  auto decoded = text::code_page_to_utf8(raw, 437);
  return decoded ? std::move(*decoded) : text::utf8_lossy(raw);
}

}  // namespace

bool windows_can_hold_entry_name(std::string_view name) {
  for (auto c : split_components(name)) {
    if (c == "." || c == "..") continue;
    for (unsigned char ch : c) {
      if (ch < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(ch)) != std::string_view::npos) return false;
    }
    if (c.find_first_not_of('.') == std::string_view::npos) return false;  // "...", resolved oddly
    if (c.back() == '.' || c.back() == ' ') return false;                  // Windows drops these, names would collide
    if (is_device_name(c)) return false;
  }
  return true;
}

namespace {

// Whether the name would land outside the stage folder (or nowhere): empty, a NUL, a drive, UNC or
// leading separator, or a ".." above the top.
bool leaves_the_stage(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return true;
  if (is_sep(name[0])) return true;  // leading separator, UNC prefix
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return true;
  long depth = 0;
  for (auto c : split_components(name)) {
    if (c == ".") continue;
    if (c == "..") {
      if (depth == 0) return true;
      --depth;
      continue;
    }
    ++depth;
  }
  return false;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) { return !leaves_the_stage(name) && windows_can_hold_entry_name(name); }

std::string unpacked_file_key(const fs::path& rel) {
#ifdef _WIN32
  return text::unicode_lower(text::path_text(fs::path(rel.generic_wstring())));
#else
  return rel.generic_string();
#endif
}

namespace {

using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_archive(const fs::path& package) {
#ifdef _WIN32
  // zip_open takes a narrow (ANSI) name on Windows: the archive is opened through a wide-name source
  // (length 0: the whole file).
  zip_error_t ze;
  zip_error_init(&ze);
  zip_t* opened = nullptr;
  if (zip_source_t* src = zip_source_win32w_create(package.c_str(), 0, 0, &ze)) {
    opened = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!opened) zip_source_free(src);
  }
  ZipPtr za(opened);
  if (!za) {
    std::string text = zip_text(&ze);
    zip_error_fini(&ze);
    unzip_failed("invalid Zip archive: " + text);
  }
  zip_error_fini(&ze);
#else
  int err = 0;
  ZipPtr za(zip_open(package.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_text(&ze);
    zip_error_fini(&ze);
    unzip_failed("invalid Zip archive: " + text);
  }
#endif
  return za;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One file of the stage and the entries that write it, in archive order (a later one replaces an
// earlier one, so they are never written side by side).
struct FileJob {
  fs::path target;
  std::string key;
  std::vector<zip_uint64_t> entries;
  bool inner_manifest = false;
};

// What the threads share: the next job to take, the bytes written so far against the limit, and the
// first failure in archive order.
struct Unpacking {
  Unpacking(const std::vector<FileJob>& j, const UnpackLimits& l) : jobs(j), limits(l) {}
  const std::vector<FileJob>& jobs;
  const UnpackLimits& limits;
  std::vector<std::size_t> order{};  // the jobs in the order the threads take them
  bool want_sums = false;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> written{0};
  std::mutex mu;
  std::exception_ptr failure{};
  zip_uint64_t failed_entry = std::numeric_limits<zip_uint64_t>::max();
  std::atomic<bool> failed{false};
  std::atomic<bool> started{false};                                           // the jobs are gathered
  std::vector<std::optional<UnpackedFile>> sums{};                            // by job
  std::vector<std::vector<std::optional<PackageInnerManifest>>> manifests{};  // by job, by entry

  void fail(zip_uint64_t entry) {
    std::lock_guard lk(mu);
    if (entry < failed_entry) {
      failed_entry = entry;
      failure = std::current_exception();
    }
    failed = true;
  }
};

// Writes one entry's data to `target`, hashed on the way when `sha` is given; returns the bytes written.
std::uint64_t write_entry(zip_t* za, zip_uint64_t i, const fs::path& target, Unpacking& u, std::vector<char>& buffer,
                          Sha256* sha) {
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, i, 0));
  if (!zf) entry_error(zip_error_code_zip(zip_get_error(za)), zip_strerror(za));
  CFile out(open_file(target, true));
  if (!out) {
    auto ec = errno_code();
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(target));
  }
  std::uint64_t size = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
    if (n < 0) {
      zip_error_t* fe = zip_file_get_error(zf.get());
      entry_error(zip_error_code_zip(fe), zip_error_strerror(fe));
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Counted before it is written: the threads together never write past the limit.
    if (saturating_add(u.written.fetch_add(got), got) > u.limits.max_total_bytes)
      unzip_failed("invalid Zip archive: unpacked size exceeds " + std::to_string(u.limits.max_total_bytes) + " bytes");
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n)) {
      auto ec = errno ? errno_code() : make_error_code(IoErrc::write_zero);
      throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(target));
    }
    if (sha) sha->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += got;
  }
  // The deploy flushes the stage's files before it moves them; a large one starts on its way now.
  if (size >= kWritebackFrom) start_writeback(out.get());
  if (std::fclose(out.release()) != 0) {
    auto ec = errno_code();
    throw app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(target));
  }
  return size;
}

// Takes jobs until there are none left or an entry has failed.
void run_jobs(zip_t* za, Unpacking& u) {
  std::vector<char> buffer(kReadBlock);
  for (std::size_t n; !u.failed && (n = u.next++) < u.order.size();) {
    const std::size_t j = u.order[n];
    const FileJob& job = u.jobs[j];
    for (std::size_t k = 0; k < job.entries.size() && !u.failed; ++k) {
      const zip_uint64_t i = job.entries[k];
      try {
        std::optional<Sha256> sha;
        if (u.want_sums) sha.emplace();
        const std::uint64_t size = write_entry(za, i, job.target, u, buffer, sha ? &*sha : nullptr);
        if (sha) u.sums[j] = UnpackedFile{size, sha->final_hex()};
        if (job.inner_manifest) {
          PackageInnerManifest m;
          bool read = false;
          maybe_read_inner_manifest(job.target, m, &read);
          if (read) u.manifests[j][k] = std::move(m);
        }
      } catch (...) {
        u.fail(i);
        return;
      }
    }
  }
}

// The jobs taken a folder at a time in turn: threads creating files in one folder wait for each other,
// and an archive lists a folder's files together.
std::vector<std::size_t> claim_order(const std::vector<FileJob>& jobs) {
  std::vector<std::vector<std::size_t>> by_folder;
  std::unordered_map<fs::path::string_type, std::size_t> folder_of;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    auto [at, added] = folder_of.emplace(jobs[j].target.parent_path().native(), by_folder.size());
    if (added) by_folder.emplace_back();
    by_folder[at->second].push_back(j);
  }
  std::vector<std::size_t> order;
  order.reserve(jobs.size());
  for (std::size_t k = 0; order.size() < jobs.size(); ++k) {
    for (const auto& folder : by_folder) {
      if (k < folder.size()) order.push_back(folder[k]);
    }
  }
  return order;
}

}  // namespace

PackageInnerManifest extract_package(const fs::path& package, const fs::path& stage, const UnpackLimits& limits,
                                     UnpackedFiles* files, std::vector<std::string>* left_out) {
  // Opening the file is a file matter; reading its directory an archive matter.
  {
    CFile probe(open_file(package, false));
    if (!probe) {
      auto ec = errno_code();
      throw app_error_from_io(ec, os_error_text(ec));
    }
  }
  std::error_code size_ec;
  const std::uint64_t archive_size = fs::file_size(package, size_ec);
  if (size_ec) throw app_error_from_io(size_ec, os_error_text(size_ec));
  ZipPtr za = open_archive(package);

  PackageInnerManifest manifest;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count <= 0) return manifest;
  if (static_cast<std::uint64_t>(count) > limits.max_entries)
    unzip_failed("invalid Zip archive: more than " + std::to_string(limits.max_entries) + " entries");

  // The declared sizes: entries whose compressed data together exceed the archive must share data.
  std::uint64_t declared_total = 0, compressed_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      unzip_failed("invalid Zip archive: " + std::string(zip_strerror(za.get())));
    if (st.valid & ZIP_STAT_SIZE) declared_total = saturating_add(declared_total, st.size);
    if (st.valid & ZIP_STAT_COMP_SIZE) compressed_total = saturating_add(compressed_total, st.comp_size);
  }
  if (compressed_total > archive_size) unzip_failed("invalid Zip archive: entries overlap each other's data");
  if (declared_total > limits.max_total_bytes)
    unzip_failed("invalid Zip archive: unpacked size exceeds " + std::to_string(limits.max_total_bytes) + " bytes");

  // Small archives are written by this thread alone. Each helper reads the archive through its own
  // handle, opened while this thread gathers the jobs (reading the central directory of a package of
  // many files takes a few milliseconds).
  const auto entries = static_cast<std::uint64_t>(count);
  const std::size_t threads =
      declared_total < kParallelFrom && entries < kParallelFilesFrom
          ? 1
          : static_cast<std::size_t>(std::min<std::uint64_t>(
                {entries, kUnpackThreads, std::uint64_t{std::thread::hardware_concurrency()} + 1}));
  std::vector<FileJob> jobs;
  Unpacking u(jobs, limits);
  std::vector<std::jthread> helpers;
  // Set once the jobs are gathered; a gathering that throws breaks it, and the helpers leave.
  std::promise<void> gathered;
  const std::shared_future<void> ready = gathered.get_future().share();
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&u, &package, ready] {
        ZipPtr own;
        try {
          own = open_archive(package);
        } catch (...) {
          return;  // the other threads take its share
        }
        ready.wait();
        if (u.started) run_jobs(own.get(), u);
      });
    } catch (...) {
      break;  // the threads already running, this one included, take its share
    }
  }

  // In archive order: every entry judged once, the folders made, the files to write gathered (a file's
  // entry is opened by the thread that writes it). The first entry refused here ends the gathering; the
  // files before it are still written.
  std::unordered_map<std::string, std::size_t> job_of;
  std::unordered_set<fs::path::string_type> made;
  std::exception_ptr refused;
  zip_uint64_t refused_entry = std::numeric_limits<zip_uint64_t>::max();
  const auto make_dirs = [&](const fs::path& dir) {
    if (made.insert(dir.native()).second) create_dirs(dir);
  };
  for (zip_int64_t idx = 0; idx < count; ++idx) {
    const auto i = static_cast<zip_uint64_t>(idx);
    try {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za.get(), i, kNameEncoding, &st) != 0)
        unzip_failed("invalid Zip archive: " + std::string(zip_strerror(za.get())));
      // Judged before the name: an encrypted entry fails whatever its name.
      if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        unzip_failed("unsupported Zip archive: Password required to decrypt file");
      if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        unzip_failed("unsupported Zip archive: Compression method not supported");
      // An entry that is not written must open all the same.
      const auto check_opens = [&] {
        std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), i, 0));
        if (!zf) entry_error(zip_error_code_zip(zip_get_error(za.get())), zip_strerror(za.get()));
      };

      const std::string name = entry_name(za.get(), i);
      if ((st.valid & ZIP_STAT_NAME) == 0 || !is_safe_entry_name(name) || is_link_entry(za.get(), i)) {
        check_opens();
        // A name that stays inside the stage but that Windows cannot hold is a file the user would miss:
        // the install says so. The others are hostile and go unmentioned.
        if (left_out && (st.valid & ZIP_STAT_NAME) && !leaves_the_stage(name) && !is_link_entry(za.get(), i) &&
            std::find(left_out->begin(), left_out->end(), name) == left_out->end())
          left_out->emplace_back(name);
        continue;
      }

      fs::path target = stage;
      fs::path rel;
      const auto comps = resolve_components(name);
      for (const auto& c : comps) rel /= text::path_from_text(c);
      target /= rel;
      if (limits.check_entry && !comps.empty()) limits.check_entry(name, rel);
      const bool is_folder = is_sep(name.back());
      if (is_folder || comps.empty()) {
        check_opens();
        make_dirs(target);
        continue;
      }
      make_dirs(target.parent_path());
      std::string key = unpacked_file_key(rel);
      auto [at, added] = job_of.emplace(key, jobs.size());
      if (added) jobs.push_back({target, std::move(key), {}, comps.back() == kInnerManifestName});
      jobs[at->second].entries.push_back(i);
    } catch (...) {
      refused = std::current_exception();
      refused_entry = i;
      break;
    }
  }

  u.want_sums = files != nullptr;
  u.order = claim_order(jobs);
  u.sums.resize(jobs.size());
  u.manifests.resize(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) u.manifests[j].resize(jobs[j].entries.size());
  u.started = true;
  gathered.set_value();
  run_jobs(za.get(), u);
  for (auto& h : helpers) h.join();
  if (u.failure && u.failed_entry < refused_entry) std::rethrow_exception(u.failure);
  if (refused) std::rethrow_exception(refused);

  // The inner manifests in archive order: the last that reads counts.
  std::vector<std::pair<zip_uint64_t, const PackageInnerManifest*>> read;
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (std::size_t k = 0; k < jobs[j].entries.size(); ++k)
      if (u.manifests[j][k]) read.emplace_back(jobs[j].entries[k], &*u.manifests[j][k]);
  if (!read.empty()) manifest = *std::max_element(read.begin(), read.end())->second;
  if (files) {
    for (std::size_t j = 0; j < jobs.size(); ++j)
      if (u.sums[j]) (*files)[jobs[j].key] = std::move(*u.sums[j]);
  }
  return manifest;
}

void check_package_assets(const std::vector<PackageAssetEntry>& assets) {
  for (const auto& a : assets) {
    std::string p = a.path;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    if ((!p.empty() && p[0] == '/') || p.find("..") != std::string::npos || p.find(':') != std::string::npos)
      throw AppError(ErrorKind::DeployInvalidPath, "asset path '" + a.path + "' contains forbidden segments");
    if (!asset_path_matches_type(a.type, p))
      throw AppError(ErrorKind::DeployInvalidPath, "asset path '" + a.path + "' does not match declared type '" +
                                                       std::string(deploy_type_display_name(a.type)) + "'");
  }
}

}  // namespace zrv
