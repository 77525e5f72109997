#include "http/download.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <thread>

#include <curl/curl.h>

#include "core/events.hpp"
#include "core/log.hpp"
#include "core/stop_signal.hpp"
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

// The program is ending: the transfer was cut, and nothing is retried.
struct Stopped {};

// The progress events of one download, over all its attempts.
class ProgressReport {
 public:
  explicit ProgressReport(const DownloadEvents& events) : events_(events) {}

  // The body of an attempt starts at `done` bytes.
  void start(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    done_ = done;
    total_ = total;
    samples_.assign(1, {now, done});
    if (events_.report_ends) emit(now, 0);
    else last_ = now;
  }

  // A chunk brought the count to `done`.
  void arrived(std::uint64_t done, Clock::time_point now) {
    done_ = done;
    if (now - last_ > events_.interval) emit(now, speed(now));
  }

  // The client looks in, whether data came or not (during a stall about once a second): the count of a
  // burst that ended within the interval goes out, and while nothing comes the speed falls to 0.
  void tick(Clock::time_point now) {
    if (samples_.empty() || now - last_ <= events_.interval) return;
    const double kbps = speed(now);
    if (done_ != shown_done_ || kbps != shown_speed_) emit(now, kbps);
  }

  // The attempt ended without its whole body: what it brought is shown before the retry's wait.
  void cut(Clock::time_point now) {
    if (!samples_.empty() && done_ != shown_done_) emit(now, speed(now));
  }

  // The body is complete (an event only when asked for).
  void complete() {
    if (events_.report_ends) events_.progress(std::max(done_, high_), std::max({total_, done_, high_}));
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t done;
  };

  // KiB/s over the last kDownloadSpeedWindow (from the body's start while it is younger).
  double speed(Clock::time_point now) {
    if (samples_.back().at + std::chrono::milliseconds(100) <= now) samples_.push_back({now, done_});
    while (samples_.size() > 1 && samples_[1].at <= now - kDownloadSpeedWindow) samples_.pop_front();
    const Sample& from = samples_.front();
    const double elapsed = std::max(0.001, std::chrono::duration<double>(now - from.at).count());
    return static_cast<double>(done_ - from.done) / 1024.0 / elapsed;
  }

  void emit(Clock::time_point now, double kbps) {
    last_ = now;
    shown_done_ = done_;
    shown_speed_ = kbps;
    // An attempt that had to start over shows the count already reached until it passes it.
    high_ = std::max(high_, done_);
    events_.progress(high_, total_, kbps, eta_seconds(high_, total_, kbps));
  }

  const DownloadEvents& events_;
  std::uint64_t done_ = 0, total_ = 0, high_ = 0;
  std::uint64_t shown_done_ = 0;
  double shown_speed_ = -1;
  Clock::time_point last_;
  std::deque<Sample> samples_;  // empty until a body starts
};

// What a failed attempt leaves for the retry: the wait the server asked for, or that there is no point
// in another attempt (a proxy refused the way to the server: that does not change by itself).
struct AttemptFailure {
  std::optional<std::chrono::milliseconds> server_wait;
  bool lasting = false;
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
Attempt fetch_once(const HttpClient& http, const DownloadSpec& spec, ProgressReport& report, AttemptFailure& failure) {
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
  // Without a total time-out the answer is awaited as long as the client's total time-out would allow.
  req.head_timeout = http.options().total_timeout;
  // The body goes to a file, not into memory; its size is checked against the expected one.
  req.max_body_bytes = std::nullopt;
  if (offset > 0) req.headers.set("Range", range_from(offset));
  bool body_started = false;
  req.on_progress = [&](std::uint64_t, std::uint64_t) {
    if (spec.stop && spec.stop->stop_requested()) return false;
    if (body_started) report.tick(Clock::now());
    return true;
  };

  File out;
  // What has arrived goes on to the disk meanwhile, without holding up the receiving: the flush before
  // the rename then waits for little. Declared after the file, so that it ends first.
  std::optional<Writeback> writeback;
  // The digest is taken on a thread of its own while this one receives and writes.
  std::optional<Sha256Thread> sha;
  std::uint64_t done = 0, total = 0, start = 0;

  auto on_head = [&](long status, const HttpHeaders& headers) {
    if (status == 416 && offset > 0) {
      remove_quietly(file);
      throw AppError(spec.failure_kind, "range not satisfiable, local file reset");
    }
    if (status < 200 || status >= 300) {
      failure.server_wait = server_retry_wait(status, headers, std::chrono::system_clock::now());
      throw AppError(spec.failure_kind, "HTTP " + std::to_string(status));
    }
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
    report.start(done, total, Clock::now());
    body_started = true;
  };

  auto sink = [&](std::string_view chunk) {
    if (bound && chunk.size() > *bound - done) throw too_large(spec);
    errno = 0;
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) throw file_failure(file);
    sha->update(chunk);
    if ((done + chunk.size()) / kWritebackStep != done / kWritebackStep) writeback->poke();
    done += chunk.size();
    report.arrived(done, Clock::now());
  };

  try {
    http.send_streaming(req, sink, on_head);
  } catch (const HttpClientError& e) {
    if (body_started) report.cut(Clock::now());
    if (spec.stop && spec.stop->stop_requested()) throw Stopped{};
    failure.lasting = e.has_cause(HttpCauseKind::ProxyRefused);
    throw AppError(spec.failure_kind, e.text());
  } catch (...) {
    if (body_started) report.cut(Clock::now());
    throw;
  }
  if (!out) throw AppError(spec.failure_kind, "no response");
  writeback.reset();
  // The last buffered bytes reach the file only here: a full disk can show up now too.
  errno = 0;
  if (std::fclose(out.release()) != 0) throw file_failure(file);
  report.complete();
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

std::optional<std::chrono::milliseconds> server_retry_wait(long status, const HttpHeaders& headers,
                                                           std::chrono::system_clock::time_point now) {
  if (status != 429 && status != 503) return std::nullopt;
  const auto field = headers.get("Retry-After");
  if (!field) return std::nullopt;
  const std::string value(text::trim_chars(*field, " \t"));
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (end == value.data() + value.size()) {
    // A number too large to hold asks for longer than anyone waits.
    if (ec == std::errc::result_out_of_range) return std::chrono::milliseconds::max();
    if (ec != std::errc()) return std::nullopt;
    constexpr std::uint64_t kMaxSeconds = std::chrono::milliseconds::max().count() / 1000;
    return std::chrono::milliseconds(std::min(seconds, kMaxSeconds) * 1000);
  }
  const std::time_t until = curl_getdate(value.c_str(), nullptr);
  if (until == -1) return std::nullopt;
  // The server's own clock is the measure where it gives one: the two clocks need not agree.
  std::time_t from = std::chrono::system_clock::to_time_t(now);
  if (const auto date = headers.get("Date")) {
    if (const std::time_t d = curl_getdate(date->c_str(), nullptr); d != -1) from = d;
  }
  return std::chrono::milliseconds(until > from ? static_cast<std::int64_t>(until - from) * 1000 : 0);
}

DownloadedFile download_file(const HttpClient& http, const DownloadSpec& spec) {
  const auto attempts = static_cast<std::uint32_t>(spec.retry_waits.size() + 1);
  std::optional<AppError> last;
  auto log_failure = [&](std::uint32_t n, const AppError& e) {
    if (!spec.log_target.empty())
      log_warn(spec.log_target, "[ZRV] " + spec.log_name + " attempt " + std::to_string(n) + " failed: " + e.message());
  };
  const auto stopped = [&] {
    if (!spec.resume) remove_quietly(spec.partial);
    return AppError(spec.failure_kind, "the download was cut off: the program is ending");
  };
  ProgressReport report(spec.events);
  for (std::uint32_t n = 1; n <= attempts; ++n) {
    if (spec.stop && spec.stop->stop_requested()) throw stopped();
    std::optional<Attempt> got;
    AttemptFailure failure;
    try {
      got = fetch_once(http, spec, report, failure);
    } catch (Stopped&) {
      throw stopped();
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
      if (failure.lasting) {
        if (!spec.resume) remove_quietly(spec.partial);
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
      auto wait = spec.retry_waits[n - 1];
      if (failure.server_wait) {
        if (*failure.server_wait > kDownloadLongestServerWait) {
          // Asking again sooner than the server allows would only be refused again.
          const auto seconds = (failure.server_wait->count() + 999) / 1000;
          if (!spec.resume) remove_quietly(spec.partial);
          throw AppError(spec.failure_kind,
                         last->text() + ": the server asks to wait " + std::to_string(seconds) + " s");
        }
        wait = *failure.server_wait;
      }
      spec.events.retry(n, attempts - 1, wait);
      if (spec.wait) spec.wait(wait);
      else if (spec.stop) spec.stop->sleep_for(wait);
      else std::this_thread::sleep_for(wait);
    }
  }
  if (!spec.resume) remove_quietly(spec.partial);
  throw *last;
}

}  // namespace zrv
