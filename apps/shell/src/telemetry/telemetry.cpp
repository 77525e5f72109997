/*
 * Collects usage events in a bounded in-memory queue and uploads them in batches from a background
 * loop. Recording checks the event and the user's setting, then pushes it; each cycle copies the
 * queue into a batch, posts it and removes the events only after a good answer. The queue's mutex
 * is not held during the request, so recording goes on meanwhile. The failure count kept in the
 * queue stretches the wait between cycles.
 */
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <limits>

#include "build_config.hpp"
#include "util/time.hpp"
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/task_runtime.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"

namespace zrv {

namespace {
// Only the status of the upload's answer counts: its body is never looked at.
constexpr std::uint64_t kTelemetryReplyLimit = 64u << 10;
}  // namespace

// ---------------------------------------------------------------------------------------------------
// The queue.

TelemetryQueue::TelemetryQueue() = default;

// A full queue gives up its oldest event, so memory stays bounded while uploads fail.
void TelemetryQueue::push(TelemetryEvent event) {
  std::lock_guard lk(mu_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back({next_sequence_++, std::move(event)});
}

// Copies the events and leaves them queued, so a failed upload loses nothing. The last sequence
// number marks where the batch ended.
std::optional<TelemetryQueue::Batch> TelemetryQueue::take_batch() const {
  std::lock_guard lk(mu_);
  if (events_.empty()) return std::nullopt;
  Batch b;
  b.events.reserve(events_.size());
  for (const auto& e : events_) b.events.push_back(e.event);
  b.last_sequence = events_.back().sequence;
  return b;
}

// The queue may have changed during the upload. With room for five and a batch of 5 to 9, pushing
// 10 meanwhile drops 5; this then removes 6 to 9 and keeps 10.
void TelemetryQueue::remove_sent(const Batch& batch) {
  // Sequence numbers grow from front to back and every queued event up to the batch's last one was in
  // the batch, so the sent events still queued are exactly those at the front up to that mark.
  std::lock_guard lk(mu_);
  while (!events_.empty() && events_.front().sequence <= batch.last_sequence) events_.pop_front();
}

// next_sequence_ is not reset, so a batch taken before the clear can never match events pushed
// after it.
void TelemetryQueue::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::uint32_t TelemetryQueue::failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

void TelemetryQueue::note_failure() {
  std::lock_guard lk(mu_);
  // Stops at the maximum, since wrapping to 0 would bring back the shortest wait.
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
}

void TelemetryQueue::reset_failures() {
  std::lock_guard lk(mu_);
  failures_ = 0;
}

std::size_t TelemetryQueue::size() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::vector<TelemetryEvent> TelemetryQueue::events() const {
  std::lock_guard lk(mu_);
  std::vector<TelemetryEvent> out;
  for (const auto& e : events_) out.push_back(e.event);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Recording.

bool is_valid_telemetry_kind(std::string_view kind) noexcept {
  if (kind.empty() || kind.size() > 64) return false;
  return std::all_of(kind.begin(), kind.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

namespace {
std::string compact_json(const nlohmann::json& data) {
  // Writes no line breaks or indentation. Invalid UTF-8 in a string is replaced by U+FFFD; the
  // default handler would throw.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// Skips the checks on kind, size and settings that record_telemetry_event_text makes, so the
// caller answers for them.
void queue_telemetry_event(TelemetryQueue& queue, std::string kind, const nlohmann::json& data,
                           std::chrono::system_clock::time_point now) {
  queue.push({rfc3339_utc(now), std::move(kind), compact_json(data)});
}

bool record_telemetry_event_text(AppState& state, std::string_view kind, std::string data_json) {
  try {
    std::string_view trimmed = text::trim_unicode_space(kind);
    if (!is_valid_telemetry_kind(trimmed)) return false;
    // The text goes into the upload's body as it stands: it must be one JSON value and nothing else.
    if (data_json.size() > kMaxTelemetryDataBytes || !nlohmann::json::accept(data_json)) return false;
    auto queue = state.modules.get<TelemetryQueue>();
    if (!queue || !state.shared_settings) return false;
    // While telemetry is off an event is dropped, not kept for later; events queued earlier are
    // cleared by the next cycle that can read the settings.
    if (!read_settings(state).telemetry_enabled) return false;
    queue->push({rfc3339_utc(std::chrono::system_clock::now()), std::string(trimmed), std::move(data_json)});
    return true;
  } catch (...) {
    return false;
  }
}

bool record_telemetry_event(AppState& state, std::string_view kind, const nlohmann::json& data) {
  try {
    return record_telemetry_event_text(state, kind, compact_json(data));
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Upload.

std::string telemetry_batch_json(std::string_view device_id, std::string_view app_version,
                                 const std::vector<TelemetryEvent>& events) {
  // Written piece by piece to keep the key order.
  std::string out = "{\"deviceId\":" + nlohmann::json(device_id).dump() +
                    ",\"appVersion\":" + nlohmann::json(app_version).dump() + ",\"events\":[";
  bool first = true;
  for (const auto& e : events) {
    if (!first) out += ',';
    first = false;
    // The data is already JSON text and is inserted raw; dumping it like the other two would turn
    // it into a quoted string.
    out += "{\"ts\":" + nlohmann::json(e.ts).dump() + ",\"kind\":" + nlohmann::json(e.kind).dump() +
           ",\"data\":" + e.data + "}";
  }
  out += "]}";
  return out;
}

std::optional<std::string> telemetry_upload_url(std::string_view manifest_endpoint) {
  std::string url = telemetry_batch_url(manifest_endpoint);
  constexpr std::string_view kPath = "/telemetry/batch";
  if (url.size() <= kPath.size()) return std::nullopt;  // nothing stood before the path
  return url;
}

std::chrono::milliseconds telemetry_backoff(std::chrono::milliseconds base, std::uint32_t failures) {
  // The factor doubles from 1 up to 16 and stays there: a base of 30 s gives 240 s after three
  // failures and 480 s from the fourth on.
  return base * (std::int64_t{1} << std::min<std::uint32_t>(failures, 4));
}

TelemetryCycle telemetry_flush_cycle(const TelemetryLoopConfig& config) {
  // The settings are only tried, never waited for: a busy lock skips the cycle with the queue intact.
  std::optional<Settings> settings = config.settings->try_copy();
  if (!settings) return TelemetryCycle::SettingsBusy;
  if (!settings->telemetry_enabled) {
    config.queue->clear();
    return TelemetryCycle::Disabled;
  }
  auto url = telemetry_upload_url(settings->advanced.manifest_endpoint);
  // Without an address the events stay queued, and the failure count is left alone because nothing
  // was tried.
  if (!url) return TelemetryCycle::NoAddress;

  auto batch = config.queue->take_batch();
  if (!batch) {
    // With nothing left to resend, the next wait goes back to the base.
    config.queue->reset_failures();
    return TelemetryCycle::Empty;
  }

  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers.set("Content-Type", "application/json");
  req.body = telemetry_batch_json(config.device_id, config.app_version, batch->events);
  req.max_body_bytes = kTelemetryReplyLimit;
  req.past_limit = BodyPastLimit::Cut;  // reading stops there; the answer still counts

  std::optional<AppError> failure;
  try {
    HttpResponse resp = config.http->send(req);
    // An answer with an error status does not throw, so it is turned into a failure here to share
    // the path of the transport errors below.
    if (!resp.ok()) failure = AppError(ErrorKind::NetworkHttp, "telemetry batch HTTP " + std::to_string(resp.status));
  } catch (const HttpClientError& e) {
    failure = AppError(ErrorKind::NetworkHttp, e.text());
  } catch (const std::exception& e) {
    failure = AppError(ErrorKind::NetworkHttp, exception_text(e));
  }
  if (failure) {
    log_warn(kTelemetryTarget, "[ZRV] telemetry flush failed: " + failure->message());
    config.queue->note_failure();
    return TelemetryCycle::Failed;
  }
  // Reached only after a good answer. If the answer is lost on the way, the batch stays queued and
  // is sent again.
  config.queue->remove_sent(*batch);
  config.queue->reset_failures();
  return TelemetryCycle::Sent;
}

void telemetry_flush_loop(const TelemetryLoopConfig& config, const std::shared_ptr<TelemetryStop>& stop) {
  // A wait supplied in the config replaces the sleep on the stop object. Either one ends the loop
  // by returning false.
  auto wait = config.wait ? config.wait : [stop](std::chrono::milliseconds d) { return stop->sleep_for(d); };
  bool first = true;
  for (;;) {
    // The count is read anew each round, so one successful upload shortens the very next wait.
    auto d = first ? config.first_wait : telemetry_backoff(config.base_wait, config.queue->failures());
    first = false;
    // The stop is checked separately because a supplied wait may return true without knowing of
    // it.
    if (!wait(d) || stop->stop_requested()) return;
    try {
      telemetry_flush_cycle(config);
    } catch (const std::exception& e) {
      // An exception that leaves the cycle is logged and the loop goes on, but it is not counted
      // as a failure, so the wait does not grow.
      log_warn(kTelemetryTarget, "[ZRV] telemetry flush failed: " + exception_text(e));
    }
  }
}

std::shared_ptr<TelemetryLoopHandle> start_telemetry(AppState& state, std::string device_id, TaskRuntime& runtime) {
  TelemetryLoopConfig config;
  config.settings = state.shared_settings;
  config.device_id = std::move(device_id);
  config.app_version = build::kVersion;
  // Registered in the modules, where record_telemetry_event_text looks the queue up; before this
  // call recording returns false unless a queue was set elsewhere.
  config.queue = state.modules.set(std::make_shared<TelemetryQueue>());
  config.http = state.http_client;
  auto stop = std::make_shared<TelemetryStop>();
  auto handle = std::make_shared<TelemetryLoopHandle>(stop);
  // Without an HTTP client no loop starts, though events can still be recorded. The task owns its
  // config and shares the stop object with the handle, so both outlive this call.
  if (config.http) runtime.post([config = std::move(config), stop] { telemetry_flush_loop(config, stop); });
  return handle;
}

}  // namespace zrv
