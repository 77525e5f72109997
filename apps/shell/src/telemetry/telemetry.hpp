#pragma once
// Usage telemetry: events are queued in memory and a background loop posts them in batches to the
// maker's web service (POST <service>/telemetry/batch), waiting longer after each failed upload.
//
// The install pipeline queues its outcome with
//   record_telemetry_event(state, "install_done", {{"indicatorId", id}, ...});
// which honours the telemetryEnabled setting; queue_telemetry_event() appends without any check.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/stop_signal.hpp"
#include "telemetry/telemetry_queue.hpp"

namespace zrv {

struct AppState;
class HttpClient;
class SettingsStore;
class TaskRuntime;

inline constexpr std::string_view kTelemetryTarget = "zarvio_shell_lib::telemetry";

// A kind the recorder accepts: 1 to 64 bytes of "a"-"z", "0"-"9" and "_".
bool is_valid_telemetry_kind(std::string_view kind) noexcept;

// Stamps the event with `now` and appends it (the oldest event makes room when 500 are queued).
// Checks neither the setting nor the kind.
void queue_telemetry_event(TelemetryQueue& queue, std::string kind, const nlohmann::json& data,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The most an event's data may take as JSON text: a usage event is a few names and numbers, and the
// queue holds up to 500 of them until an upload.
inline constexpr std::size_t kMaxTelemetryDataBytes = 16u << 10;

// The recorder used by the page's command and the install pipeline: trims Unicode white space from
// `kind`, drops the event unless the kind is valid, its data within kMaxTelemetryDataBytes and
// telemetryEnabled on, else queues it. The data is sent as compact JSON.
// Returns whether it was queued. Never throws.
bool record_telemetry_event(AppState& state, std::string_view kind, const nlohmann::json& data);
// The same with the data as JSON text, queued and sent as it stands (the page's data keeps its key
// order and its numbers as written); dropped too when the text is no JSON.
bool record_telemetry_event_text(AppState& state, std::string_view kind, std::string data_json);

// The body of one upload: {"deviceId","appVersion","events":[{"ts","kind","data"},...]}, compact, keys
// in that order.
std::string telemetry_batch_json(std::string_view device_id, std::string_view app_version,
                                 const std::vector<TelemetryEvent>& events);

// The upload address for a manifest endpoint; nothing when cutting it at its last "/manifest" leaves
// no address at all.
std::optional<std::string> telemetry_upload_url(std::string_view manifest_endpoint);

// Stops a telemetry loop's waits. Shared by the loop and whoever may end it.
using TelemetryStop = StopSignal;

struct TelemetryLoopConfig {
  std::shared_ptr<SettingsStore> settings;
  std::string device_id;
  std::string app_version;
  std::shared_ptr<TelemetryQueue> queue;
  std::shared_ptr<HttpClient> http;
  // The wait before the first cycle, and the base of the later ones (shifted left by min(failures, 4)).
  std::chrono::milliseconds first_wait = std::chrono::seconds(30);
  std::chrono::milliseconds base_wait = std::chrono::seconds(300);
  // Carries out one wait; returns false to end the loop. Default: TelemetryStop::sleep_for.
  std::function<bool(std::chrono::milliseconds)> wait;
};

// The wait before a later cycle for a given failure count.
std::chrono::milliseconds telemetry_backoff(std::chrono::milliseconds base, std::uint32_t failures);

// What one cycle did.
enum class TelemetryCycle {
  SettingsBusy,  // the settings were being written: nothing touched, next cycle
  Disabled,      // telemetry off: the queue was emptied
  NoAddress,     // the manifest endpoint gives no upload address
  Empty,         // nothing queued: no request, failures back to 0
  Sent,          // a 2xx answer: the sent events removed
  Failed,        // any other answer or a send error: failures + 1, events kept
};

// One cycle after its wait (the body of the loop).
TelemetryCycle telemetry_flush_cycle(const TelemetryLoopConfig& config);

// The loop: waits, runs a cycle, again, until `wait` returns false (or `stop` is requested).
void telemetry_flush_loop(const TelemetryLoopConfig& config, const std::shared_ptr<TelemetryStop>& stop);

// The running loop; ends it when destroyed (so a test's task runtime can finish).
class TelemetryLoopHandle {
 public:
  explicit TelemetryLoopHandle(std::shared_ptr<TelemetryStop> stop) : stop_(std::move(stop)) {}
  ~TelemetryLoopHandle() { stop(); }
  TelemetryLoopHandle(const TelemetryLoopHandle&) = delete;
  TelemetryLoopHandle& operator=(const TelemetryLoopHandle&) = delete;
  void stop() { stop_->request_stop(); }

 private:
  std::shared_ptr<TelemetryStop> stop_;
};

// Creates the queue in `state.modules`, and starts the loop on the runtime with the shared settings,
// the device id, the application version, the queue and the HTTP client. Returns the loop's handle.
std::shared_ptr<TelemetryLoopHandle> start_telemetry(AppState& state, std::string device_id, TaskRuntime& runtime);

}  // namespace zrv
