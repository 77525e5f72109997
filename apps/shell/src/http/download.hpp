#pragma once
// The one streaming download of the program (catalogue packages, the terminals' setup programs,
// self-updates): the body goes into a partial file beside its target and is hashed as it arrives; a
// cut transfer is retried after a wait (the server's own, when it names one), resumed with a Range
// request where the caller allows it; the page gets throttled progress events with speed and time left,
// also while no data comes; the size and digest are checked once the body is complete, and only then
// does the partial file take the target's name. The program's end cuts a download short.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_names.hpp"
#include "error/app_error.hpp"

namespace zrv {

class EventSink;
class HttpClient;
class HttpHeaders;
class StopSignal;

// The key order of a progress payload: byte order (bytesDone, bytesTotal, etaSec, jobId, percent,
// speedKbps) or the job first (jobId, percent, bytesDone, bytesTotal, speedKbps, etaSec).
enum class ProgressKeys { Sorted, JobFirst };
// How a progress payload writes its percent, always computed as a 32-bit float: as that float (its
// shortest digits, 39.96403) or as the 64-bit value of that float (39.96403121948242).
enum class PercentForm { Single, Widened };

// What one download tells the page. Emission failures never stop a download.
struct DownloadEvents {
  EventSink* sink = nullptr;  // none: no events
  std::string job_id;
  ProgressKeys keys = ProgressKeys::Sorted;
  PercentForm percent_form = PercentForm::Single;
  // A progress event once more than this has passed since the last one, while data arrives, and when
  // it stops: then the count that arrived goes out, and the speed as it falls while nothing comes.
  std::chrono::milliseconds interval{200};
  // Also an event when the body starts and one when it is complete (speed and time left 0 in both).
  bool report_ends = false;
  // Retries are announced with kDownloadRetryEvent {attempt, jobId, maxRetries, waitMs}.
  bool report_retries = false;

  // One kDownloadProgressEvent {bytesDone, bytesTotal, etaSec, jobId, percent, speedKbps}; percent is
  // done over total (at most 100, 0 without a total) as a 32-bit float, speed in KiB/s. A download's
  // events give the speed over the last kDownloadSpeedWindow, and never a smaller bytesDone than an
  // earlier event of the same download (an attempt that starts over shows the count reached until it
  // passes it).
  void progress(std::uint64_t done, std::uint64_t total, double speed_kbps = 0, std::uint64_t eta_sec = 0) const;
  void retry(std::uint32_t attempt, std::uint32_t max_retries, std::chrono::milliseconds wait) const;
};

// The payload text of a progress event (see DownloadEvents::progress).
std::string download_progress_json(std::string_view job_id, std::uint64_t done, std::uint64_t total, double speed_kbps,
                                   std::uint64_t eta_sec, ProgressKeys keys,
                                   PercentForm percent_form = PercentForm::Single);

// How far a body may run past its declared size (a declared size that is a little off still downloads).
inline constexpr std::uint64_t kDownloadSizeAllowance = 64u << 10;
// Below this many bytes a second for a whole stall_timeout, a transfer counts as stalled.
inline constexpr std::uint32_t kDownloadStallRate = 1024;
// The stall limit of the program's own downloads.
inline constexpr std::chrono::seconds kDownloadStallTimeout{30};
// The speed a progress event gives is taken over this much of the latest time.
inline constexpr std::chrono::seconds kDownloadSpeedWindow{5};
// The longest wait a server may ask for (Retry-After) before the next attempt; a longer one ends the
// download at once.
inline constexpr std::chrono::seconds kDownloadLongestServerWait{60};

// The wait a 429 or 503 answer asks for in its Retry-After field: a number of seconds, or an HTTP date
// taken against the answer's Date field (against `now` without one); a date already past is no wait.
// Nothing for another status, or a field that is missing or cannot be read.
std::optional<std::chrono::milliseconds> server_retry_wait(long status, const HttpHeaders& headers,
                                                           std::chrono::system_clock::time_point now);

struct DownloadSpec {
  std::string url;
  // Where the complete, checked file goes; empty: it stays at `partial` for the caller to move.
  std::filesystem::path target;
  // Where the bytes go until they are complete and checked; beside the target (the rename must not
  // cross file systems).
  std::filesystem::path partial;
  // Continue a partial file left by an earlier attempt or run with "Range: bytes=<size>-"; a 416
  // answer deletes it (that attempt fails) so the next one starts over. Without resume every attempt
  // starts over and the partial file is deleted when the download fails.
  bool resume = false;
  // One wait per retry: the number of attempts is one more than this list's length. An answer 429 or
  // 503 that names its own wait (server_retry_wait) is waited for instead; one that asks for more than
  // kDownloadLongestServerWait ends the download at once, its wait named in the error. A proxy that
  // refuses the way to the server for good (HttpCauseKind::ProxyRefused) ends it at once as well.
  std::vector<std::chrono::milliseconds> retry_waits;
  // How a retry waits; empty: the thread sleeps (until `stop`, if any, is requested).
  std::function<void(std::chrono::milliseconds)> wait;
  // When requested (the program ends), the transfer is cut within about a second, no retry follows, and
  // the download fails with failure_kind; the partial file stays where resume would keep it.
  const StopSignal* stop = nullptr;
  // The error kind of a failed transfer ("HTTP <status>", the client's text, "no response").
  ErrorKind failure_kind = ErrorKind::StorePackageDownloadFailed;
  // Checked once the body is complete, neither retried: a size other than this (0: not checked)
  // fails with failure_kind "size mismatch: expected N, actual M"; a digest other than this (compared
  // without regard to case, the text exactly as given otherwise) fails with sha256_mismatch(expected,
  // actual). Both delete the partial file. A known size is also the progress total, 0 included.
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  // The size the body is declared to have (0: none; a non-zero expected_size declares it too). A body
  // that runs more than kDownloadSizeAllowance past it, or an answer that announces such a length, ends
  // the download at once with failure_kind "body larger than the declared N bytes": the partial file is
  // deleted and nothing is retried. A partial file already larger than it is started over, not resumed.
  std::uint64_t declared_size = 0;
  // An attempt during which, for this long, fewer than kDownloadStallRate bytes a second of the body
  // arrive (no byte at all, or a trickle) fails as a cut transfer does, and the retry rules take over.
  // 0: never. The answer's head is not part of it: that waits as long as the client's total time-out.
  std::chrono::seconds stall_timeout{0};
  // The client's total time-out for an attempt unless set; zero: none (an attempt is then bound by the
  // stall rule and the wait for the head).
  std::optional<std::chrono::milliseconds> total_timeout;
  // Each failed attempt is logged to this target as "[ZRV] <log_name> attempt N failed: <message>".
  std::string_view log_target;
  std::string log_name = "download";
  DownloadEvents events;
};

struct DownloadedFile {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits of the whole file
};

// Runs the download; returns the target's size and digest. Throws AppError: the last attempt's error;
// a file that cannot be opened or written SystemIo with its path, or DeployDiskFull for a full disk,
// which deletes the partial file and is not retried (it would only fill the disk again).
DownloadedFile download_file(const HttpClient& http, const DownloadSpec& spec);

}  // namespace zrv
