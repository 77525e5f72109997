#include "http/download.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include "core/events.hpp"
#include "core/log.hpp"
#include "http/http_client.hpp"
#include "record/record.hpp"
#include "util/c_file.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "util/sha256_thread.hpp"
#include "util/text.hpp"

namespace zrv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kWritebackStep = 8u << 20;

using File = CFile;

// Opens the partial file emptied or to append to.
std::FILE* open_partial(const fs::path& p, bool append) { return open_native_file(p, append ? "ab" : "wb"); }

// The partial file could not be opened, read or written (errno tells why): a full disk is DeployDiskFull.
AppError file_failure(const fs::path& file) {
  const std::error_code ec(errno ? errno : EIO, std::generic_category());
  return app_error_from_io_or(ErrorKind::SystemIo, ec, text::path_text(file) + ": " + os_error_text(ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::uint64_t file_size_or0(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The announced length of the body the sink will see: none for an encoded body (the client hands over
// decoded bytes) or a value that is not a plain number.
std::uint64_t announced_length(const HttpHeaders& headers) {
  if (headers.contains("Content-Encoding")) return 0;
  const auto cl = headers.get("Content-Length");
  if (!cl) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
  return ec == std::errc() && p == cl->data() + cl->size() ? v : 0;
}

std::uint64_t eta_seconds(std::uint64_t done, std::uint64_t total, double speed_kbps) {
  if (total <= done || !(speed_kbps > 0)) return 0;
  const double e = (static_cast<double>(total - done) / 1024.0) / speed_kbps;
  return e >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(e);
}

struct Attempt {
  std::uint64_t size = 0;
  std::string sha256;
};

// A body past its declared size: the server is not sending the file that was declared, and asking again
// would only fill the disk again.
struct BodyTooLarge {
  AppError error;
};

std::uint64_t declared_size(const DownloadSpec& spec) {
  if (spec.declared_size > 0) return spec.declared_size;
  return spec.expected_size.value_or(0);
}

// The most bytes the whole file may reach; none when no size is declared.
std::optional<std::uint64_t> size_bound(const DownloadSpec& spec) {
  const std::uint64_t declared = declared_size(spec);
  if (declared == 0) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return declared > max - kDownloadSizeAllowance ? max : declared + kDownloadSizeAllowance;
}

BodyTooLarge too_large(const DownloadSpec& spec) {
  return {
      AppError(spec.failure_kind, "body larger than the declared " + std::to_string(declared_size(spec)) + " bytes")};
}

// One request: the body into the partial file (appended when the server resumes), hashed on the way.
Attempt fetch_once(const HttpClient& http, const DownloadSpec& spec) {
  const fs::path& file = spec.partial;
  const std::optional<std::uint64_t> bound = size_bound(spec);
  std::uint64_t offset = spec.resume ? file_size_or0(file) : 0;
  if (offset > 0 && bound && offset > declared_size(spec)) {
    // More than the whole declared file is not a part of it.
    remove_quietly(file);
    offset = 0;
  }
  HttpRequest req;
  req.url = spec.url;
  req.stall_timeout = spec.stall_timeout;
  req.stall_min_rate = kDownloadStallRate;
  req.total_timeout = spec.total_timeout;
  // The body goes to a file, not into memory; its size is checked against the expected one.
  req.max_body_bytes = std::nullopt;
  if (offset > 0) req.headers.set("Range", range_from(offset));

  File out;
  // What has arrived goes on to the disk meanwhile, without holding up the receiving: the flush before
  // the rename then waits for little. Declared after the file, so that it ends first.
  std::optional<Writeback> writeback;
  // The digest is taken on a thread of its own while this one receives and writes.
  std::optional<Sha256Thread> sha;
  std::uint64_t done = 0, total = 0, start = 0;
  Clock::time_point started, last;
  const DownloadEvents& events = spec.events;

  auto on_head = [&](long status, const HttpHeaders& headers) {
    if (status == 416 && offset > 0) {
      remove_quietly(file);
      throw AppError(spec.failure_kind, "range not satisfiable, local file reset");
    }
    if (status < 200 || status >= 300) throw AppError(spec.failure_kind, "HTTP " + std::to_string(status));
    const bool resumed = status == 206 && offset > 0;
    Sha256 earlier;
    if (resumed) {
      try {
        earlier.update_from_file(file, offset);
      } catch (const fs::filesystem_error& e) {
        errno = e.code().value();
        throw file_failure(file);
      }
    }
    sha.emplace(std::move(earlier));
    start = done = resumed ? offset : 0;
    const std::uint64_t announced = announced_length(headers);
    if (bound && announced > *bound - start) throw too_large(spec);
    // A size the caller knows is the total, 0 included (the answer's length is not asked then).
    total = spec.expected_size ? *spec.expected_size : announced ? announced + start : 0;
    errno = 0;
    writeback.reset();
    out.reset(open_partial(file, resumed));
    if (!out) throw file_failure(file);
    writeback.emplace(out.get(), file);
    if (events.report_ends) events.progress(done, total);
    started = last = Clock::now();
  };

  auto sink = [&](std::string_view chunk) {
    if (bound && chunk.size() > *bound - done) throw too_large(spec);
    errno = 0;
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) throw file_failure(file);
    sha->update(chunk);
    if ((done + chunk.size()) / kWritebackStep != done / kWritebackStep) writeback->poke();
    done += chunk.size();
    const auto now = Clock::now();
    if (now - last <= events.interval) return;
    last = now;
    const double elapsed = std::max(0.001, std::chrono::duration<double>(now - started).count());
    const double speed = static_cast<double>(done - start) / 1024.0 / elapsed;
    events.progress(done, total, speed, eta_seconds(done, total, speed));
  };

  try {
    http.send_streaming(req, sink, on_head);
  } catch (const HttpClientError& e) {
    throw AppError(spec.failure_kind, e.text());
  }
  if (!out) throw AppError(spec.failure_kind, "no response");
  writeback.reset();
  // The last buffered bytes reach the file only here: a full disk can show up now too.
  errno = 0;
  if (std::fclose(out.release()) != 0) throw file_failure(file);
  if (events.report_ends) events.progress(done, std::max(total, done));
  return {done, sha->final_hex()};
}

// The size and digest of a complete body; a file that fails either is deleted.
void check_complete(const DownloadSpec& spec, const Attempt& got) {
  if (spec.expected_size && *spec.expected_size != 0 && *spec.expected_size != got.size) {
    remove_quietly(spec.partial);
    throw AppError(spec.failure_kind, "size mismatch: expected " + std::to_string(*spec.expected_size) + ", actual " +
                                          std::to_string(got.size));
  }
  if (spec.expected_sha256 && text::ascii_lower(*spec.expected_sha256) != got.sha256) {
    remove_quietly(spec.partial);
    throw AppError::sha256_mismatch(*spec.expected_sha256, got.sha256);
  }
}

void emit_quietly(EventSink* sink, std::string_view event, std::string payload) {
  if (!sink) return;
  try {
    sink->emit(event, std::move(payload));
  } catch (...) {
    // a page that cannot take the event does not stop the download
  }
}

struct RetryPayload {
  std::uint32_t attempt = 0;
  std::string job_id;
  std::uint32_t max_retries = 0;
  std::uint64_t wait_ms = 0;
};

const record::Schema& record_schema(record::Tag<RetryPayload>) {
  using T = RetryPayload;
  static const record::Schema s{"DownloadRetry",
                                {
                                    record::required<&T::attempt>("attempt"),
                                    record::required<&T::job_id>("jobId"),
                                    record::required<&T::max_retries>("maxRetries"),
                                    record::required<&T::wait_ms>("waitMs"),
                                }};
  return s;
}

}  // namespace

std::string download_progress_json(std::string_view job_id, std::uint64_t done, std::uint64_t total, double speed_kbps,
                                   std::uint64_t eta_sec, ProgressKeys keys, PercentForm percent_form) {
  const float percent =
      total > 0 ? std::min(100.0f, static_cast<float>(done) / static_cast<float>(total) * 100.0f) : 0.0f;
  enum Key { Done, Total, Eta, Job, Percent, Speed };
  static constexpr std::array<Key, 6> kSorted = {Done, Total, Eta, Job, Percent, Speed};
  static constexpr std::array<Key, 6> kJobFirst = {Job, Percent, Done, Total, Speed, Eta};
  record::JsonWriter w(false);
  w.begin_object();
  for (Key k : keys == ProgressKeys::Sorted ? kSorted : kJobFirst) {
    switch (k) {
      case Done:
        w.key("bytesDone");
        w.u64(done);
        break;
      case Total:
        w.key("bytesTotal");
        w.u64(total);
        break;
      case Eta:
        w.key("etaSec");
        w.u64(eta_sec);
        break;
      case Job:
        w.key("jobId");
        w.string(job_id);
        break;
      case Percent:
        w.key("percent");
        if (percent_form == PercentForm::Widened) w.f64(static_cast<double>(percent));
        else w.f32(percent);
        break;
      case Speed:
        w.key("speedKbps");
        w.f64(speed_kbps);
        break;
    }
  }
  w.end_object();
  return w.take();
}

void DownloadEvents::progress(std::uint64_t done, std::uint64_t total, double speed_kbps, std::uint64_t eta_sec) const {
  if (sink)
    emit_quietly(sink, kDownloadProgressEvent,
                 download_progress_json(job_id, done, total, speed_kbps, eta_sec, keys, percent_form));
}

void DownloadEvents::retry(std::uint32_t attempt, std::uint32_t max_retries, std::chrono::milliseconds wait) const {
  if (!sink || !report_retries) return;
  const RetryPayload p{attempt, job_id, max_retries, static_cast<std::uint64_t>(wait.count())};
  emit_quietly(sink, kDownloadRetryEvent, record::write_compact(p));
}

DownloadedFile download_file(const HttpClient& http, const DownloadSpec& spec) {
  const auto attempts = static_cast<std::uint32_t>(spec.retry_waits.size() + 1);
  std::optional<AppError> last;
  auto log_failure = [&](std::uint32_t n, const AppError& e) {
    if (!spec.log_target.empty())
      log_warn(spec.log_target, "[ZRV] " + spec.log_name + " attempt " + std::to_string(n) + " failed: " + e.message());
  };
  for (std::uint32_t n = 1; n <= attempts; ++n) {
    std::optional<Attempt> got;
    try {
      got = fetch_once(http, spec);
    } catch (BodyTooLarge& e) {
      log_failure(n, e.error);
      remove_quietly(spec.partial);
      throw std::move(e.error);
    } catch (const AppError& e) {
      log_failure(n, e);
      if (e.kind() == ErrorKind::DeployDiskFull) {
        // Kept for resuming, the partial file would hold the space that everything else needs; another
        // attempt would only fill the disk again.
        remove_quietly(spec.partial);
        throw;
      }
      last = e;
    }
    if (got) {
      check_complete(spec, *got);
      if (!spec.target.empty()) {
        // The part's bytes reach the disk before it takes the cached name: after a power cut a cached
        // package is whole or absent, never a file of the right name with no bytes. A scanner opens the
        // finished part file at once and holds it for a moment.
        std::error_code ec = flush_file_data(spec.partial);
        if (!ec) rename_owned_file(spec.partial, spec.target, ec);
        if (!ec) ec = flush_folder(spec.target.parent_path());
        if (ec) throw app_error_from_io(ec, text::path_text(spec.target) + ": " + os_error_text(ec));
      }
      return {got->size, std::move(got->sha256)};
    }
    if (n < attempts) {
      const auto wait = spec.retry_waits[n - 1];
      spec.events.retry(n, attempts - 1, wait);
      if (spec.wait) spec.wait(wait);
      else std::this_thread::sleep_for(wait);
    }
  }
  if (!spec.resume) remove_quietly(spec.partial);
  throw *last;
}

}  // namespace zrv
