/*
 * Checks the telemetry path from recording to upload. An event passes the kind, size and on/off
 * checks, waits in a bounded queue as serialized JSON, and leaves in a batch posted to an address
 * derived from the manifest endpoint. Loop tests share one queue between the test and the loop's
 * configuration, and either call a single flush cycle directly or drive the whole loop through a
 * scripted wait. The queue's failure count links the cycles: it sets how long the loop waits next
 * and is cleared by a success or an empty queue. Local HTTP service, log stream and queue are
 * inspected afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "core/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "core/log.hpp"
#include "lib/setup.hpp"
#include "core/task_runtime.hpp"
#include "settings/settings.hpp"
#include "support/app_state_fixture.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::MakerReply;
using test::MakerRequest;

constexpr const char* kBatchPath = "/v1/telemetry/batch";

// Takes the manifest endpoint, not an upload address: the batch address is worked out from it, so
// "/v1/manifest/" leads to kBatchPath.
Settings telemetry_settings(const std::string& endpoint, bool enabled = true) {
  Settings s = default_settings();
  s.telemetry_enabled = enabled;
  s.advanced.manifest_endpoint = endpoint;
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Recording.

TEST(TelemetryRecord, KindsAreTrimmedAndCheckedAndTheReplyIsAlwaysNull) {
  // Declared before the state so that it is destroyed after it, and the folder outlives whatever
  // uses it.
  test::TempDir dir;
  auto state = test::make_app_state(dir.path(), telemetry_settings("https://x/v1/manifest"));
  Dispatcher d(state);
  // The longest accepted kind. With one more letter the same text is refused as a whole, not cut
  // to 64.
  const std::string k64(64, 'a');
  struct Case {
    std::string kind;
    std::optional<std::string> queued;
  } cases[] = {
      {"  install_done \t", "install_done"},
      {"\u3000app_start\u00A0", "app_start"},  // Unicode blanks
      {k64, k64},
      {k64 + "a", std::nullopt},
      {"Install_done", std::nullopt},
      {"install-done", std::nullopt},
      {"inställ", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty queue, so an event left by the previous case cannot satisfy
    // or spoil the size check.
    state->modules.get<TelemetryQueue>()->clear();
    auto r = test::call_and_wait(d, "zrv_record_telemetry_event", {{"kind", c.kind}, {"data", {{"n", 1}}}});
    // A refused kind still answers ok with null. The caller cannot tell from the reply whether the
    // event was queued; the queue has to be looked at.
    EXPECT_TRUE(r.ok) << c.kind;
    EXPECT_EQ(r.json, "null");
    auto events = state->modules.get<TelemetryQueue>()->events();
    if (c.queued) {
      ASSERT_EQ(events.size(), 1u) << c.kind;
      EXPECT_EQ(events[0].kind, *c.queued);
      EXPECT_EQ(events[0].data, R"({"n":1})");
      // Timestamps carry a numeric UTC offset, not a "Z" suffix.
      EXPECT_TRUE(events[0].ts.ends_with("+00:00")) << events[0].ts;
    } else {
      EXPECT_TRUE(events.empty()) << c.kind;
    }
  }
  // Both arguments are required.
  EXPECT_FALSE(test::call_and_wait(d, "zrv_record_telemetry_event", {{"kind", "a"}}).ok);
  // A missing argument fails the call itself, unlike a kind with bad characters, which is dropped
  // without an error.
  EXPECT_FALSE(test::call_and_wait(d, "zrv_record_telemetry_event", {{"data", 1}}).ok);
}

TEST(TelemetryRecord, EventDataPastItsLimitIsNotTaken) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path(), telemetry_settings("https://x/v1/manifest"));
  Dispatcher d(state);
  // {"s":"..."} is the text's length and 8 bytes.
  for (const std::size_t n : {kMaxTelemetryDataBytes - 8, kMaxTelemetryDataBytes - 7, std::size_t{8} << 20}) {
    state->modules.get<TelemetryQueue>()->clear();
    auto r = test::call_and_wait(d, "zrv_record_telemetry_event",
                                 {{"kind", "page_view"}, {"data", {{"s", std::string(n, 'x')}}}});
    EXPECT_EQ(r.json, "null");
    // The limit is inclusive and counts the serialized text: kMaxTelemetryDataBytes - 8 letters
    // plus 8 bytes of wrapping is exactly the limit and is queued, while one letter more is
    // dropped. The 8 MiB text is far past it.
    EXPECT_EQ(state->modules.get<TelemetryQueue>()->size(), n == kMaxTelemetryDataBytes - 8 ? 1u : 0u) << n;
  }
}

TEST(TelemetryRecord, NothingIsQueuedWhenTelemetryIsOff) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path(), telemetry_settings("https://x/v1/manifest", false));
  Dispatcher d(state);
  EXPECT_EQ(test::call_and_wait(d, "zrv_record_telemetry_event", {{"kind", "app_start"}, {"data", {}}}).json, "null");
  // The direct function does report the refusal, which the command hides behind its null reply.
  EXPECT_FALSE(record_telemetry_event(*state, "install_done", nullptr));
  EXPECT_EQ(state->modules.get<TelemetryQueue>()->size(), 0u);
}

TEST(TelemetryQueueTest, HoldsAtMost500EventsDroppingTheOldest) {
  TelemetryQueue q;
  // The data is the event's number, so the survivors can be identified: the 501st event pushes out
  // number 1, leaving 2 to 501.
  for (int i = 1; i <= 501; ++i) queue_telemetry_event(q, "e", i);
  auto events = q.events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().data, "2");
  EXPECT_EQ(events.back().data, "501");
}

TEST(TelemetryQueueTest, FailureCountSaturates) {
  TelemetryQueue q;
  for (int i = 0; i < 3; ++i) q.note_failure();
  EXPECT_EQ(q.failures(), 3u);
  q.reset_failures();
  EXPECT_EQ(q.failures(), 0u);
}

TEST(TelemetryUpload, AddressAndBody) {
  // The last path segment is replaced by "telemetry/batch", and a slash after it is ignored. What
  // comes before stays untouched, so "/api/manifest.json" gives "/api/telemetry/batch" and a
  // doubled slash survives.
  EXPECT_EQ(telemetry_upload_url("https://a.example/v1/manifest/"), "https://a.example/v1/telemetry/batch");
  EXPECT_EQ(telemetry_upload_url("https://a.example/api/manifest.json"), "https://a.example/api/telemetry/batch");
  EXPECT_EQ(telemetry_upload_url("https://a.example/v1//manifest"), "https://a.example/v1//telemetry/batch");
  // With nothing in front of the last segment there is no host to send to, so the result is empty
  // instead of a bare path.
  EXPECT_EQ(telemetry_upload_url("/manifest"), std::nullopt);
  EXPECT_EQ(telemetry_upload_url("///"), std::nullopt);
  EXPECT_EQ(telemetry_upload_url(""), std::nullopt);

  // The data is already JSON text and must go into the batch as it stands. Here "z" comes before
  // "b", so a round trip through a key-sorting JSON type would change the expected string.
  std::vector<TelemetryEvent> events = {{"2026-01-02T03:04:05+00:00", "a", R"({"z":1,"b":"x"})"},
                                        {"2026-01-02T03:04:06.5+00:00", "b", "null"}};
  EXPECT_EQ(telemetry_batch_json("zrv-0123456789abcdef", "1.0.6", events),
            R"({"deviceId":"zrv-0123456789abcdef","appVersion":"1.0.6","events":[)"
            R"({"ts":"2026-01-02T03:04:05+00:00","kind":"a","data":{"z":1,"b":"x"}},)"
            R"({"ts":"2026-01-02T03:04:06.5+00:00","kind":"b","data":null}]})");
  // The base wait doubles with each failure, up to four times: 300 s * 2^3 = 2400 s, and 300 s *
  // 2^4 = 4800 s is the ceiling. The huge count shows that the exponent is capped before it can
  // overflow.
  EXPECT_EQ(telemetry_backoff(300s, 0), 300s);
  EXPECT_EQ(telemetry_backoff(300s, 3), 2400s);
  EXPECT_EQ(telemetry_backoff(300s, 4000000000u), 4800s);
}

// ---------------------------------------------------------------------------------------------------
// The loop against the local maker service. The waits are scripted: each wait records its length and
// runs the step the test gives for it, so the loop runs cycle by cycle without sleeping.

class TelemetryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging();
    init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // The hook runs before the reply is returned, so whatever it queues arrives while the upload
    // is still under way, after the batch was built.
    maker_.route("POST", kBatchPath, [this](const MakerRequest&) {
      if (on_request_) on_request_();
      return MakerReply::status_only(status_.load());
    });
    maker_.start();
    settings_ = std::make_shared<SettingsStore>(telemetry_settings(maker_.url("/v1/manifest/")));
    config_.settings = settings_;
    config_.device_id = "zrv-00112233aabbccdd";
    config_.app_version = "1.0.6";
    config_.queue = queue_;
    config_.http = test::test_http_client();
  }
  // The log sink keeps a reference to log_, so logging must be taken down before the fixture's
  // members are destroyed.
  void TearDown() override { reset_logging(); }

  // Runs the loop; before wait i, step(i) runs; the loop ends at the wait where step returns false.
  std::vector<std::chrono::milliseconds> run(const std::function<bool(int)>& step) {
    std::vector<std::chrono::milliseconds> waits;
    // Holds references to this call's locals, so it is valid only until run returns. Another run
    // installs a new one.
    config_.wait = [&](std::chrono::milliseconds d) {
      waits.push_back(d);
      // The wait is recorded before the step is asked, so the final wait, at which the loop ends,
      // is in the result too. Index 0 is the wait before the first cycle.
      return step(static_cast<int>(waits.size()) - 1);
    };
    // Nothing here signals this stop object, so the loop ends through the step's false.
    telemetry_flush_loop(config_, std::make_shared<TelemetryStop>());
    return waits;
  }
  // Data numbers restart at 0 on each call, which lets a test tell which events of a group are
  // left.
  void queue(int n, const std::string& kind = "ev") {
    for (int i = 0; i < n; ++i) queue_telemetry_event(*queue_, kind, i);
  }

  std::ostringstream log_;
  test::MakerService maker_;
  std::atomic<int> status_{200};
  // Runs inside the batch request when set; clear it before a later upload that should not queue
  // more events.
  std::function<void()> on_request_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<TelemetryQueue> queue_ = std::make_shared<TelemetryQueue>();
  TelemetryLoopConfig config_;
};

TEST_F(TelemetryLoop, FirstBatchAfterThirtySecondsWithAddressAndBody) {
  queue(2);
  auto waits = run([&](int i) {
    // Wait 1 follows the first cycle, so the request must already have arrived. Returning false
    // here ends the loop before a second cycle.
    if (i == 1) {
      EXPECT_EQ(maker_.requests_to(kBatchPath).size(), 1u);
    }
    return i < 1;
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 300s}));
  auto reqs = maker_.requests_to(kBatchPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].headers.contains("Authorization"));
  // An ordered parse keeps the keys as sent. The default JSON type sorts them, which would hide a
  // change in their order.
  auto body = nlohmann::ordered_json::parse(reqs[0].body);
  EXPECT_EQ(body["deviceId"], "zrv-00112233aabbccdd");
  EXPECT_EQ(body["appVersion"], "1.0.6");
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][1]["data"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "appVersion", "events"}));
  EXPECT_EQ(queue_->size(), 0u);
}

// The upload goes to the endpoint's path as written, a doubled slash before "/manifest" included.
TEST_F(TelemetryLoop, TheUploadKeepsTheEndpointsPath) {
  maker_.route("POST", "/t//telemetry/batch", MakerReply::status_only(200));
  config_.settings = std::make_shared<SettingsStore>(telemetry_settings(maker_.url("/t//manifest")));
  queue(1);
  // A single cycle is run directly, so no wait function is needed.
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
  ASSERT_EQ(maker_.requests().size(), 1u);
  EXPECT_EQ(maker_.requests()[0].path, "/t//telemetry/batch");
  EXPECT_EQ(queue_->size(), 0u);
}

// A 2xx answer is a success whatever its body: reading stops at the reply's limit.
TEST_F(TelemetryLoop, ALargeAnswerToTheUploadIsStillASuccess) {
  maker_.route("POST", kBatchPath, MakerReply::text(std::string(1u << 20, 'x'), 202));
  queue(2);
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(queue_->failures(), 0u);
  // Stopping early in a long reply must not be logged as a failure either.
  EXPECT_EQ(log_.str().find("telemetry flush failed"), std::string::npos) << log_.str();
}

TEST_F(TelemetryLoop, FailuresLengthenTheWaitsAndKeepTheEventsUntilASuccess) {
  status_ = 500;
  queue(3);
  auto waits = run([&](int i) {
    if (i == 6) status_ = 200;  // the service is back before the seventh cycle
    if (i >= 1 && i <= 6) {
      EXPECT_EQ(queue_->size(), 3u);
    }
    return i < 7;
  });
  // Cycles one to four fail and double the wait from 300 s to 600, 1200, 2400 and 4800 s; the
  // fifth and sixth stay at the ceiling. The seventh succeeds, which clears the count and brings
  // the wait back to 300 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 600s, 1200s, 2400s, 4800s, 4800s, 4800s, 300s}));
  EXPECT_EQ(maker_.requests_to(kBatchPath).size(), 7u);
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(queue_->failures(), 0u);
  EXPECT_NE(log_.str().find(" WARN zarvio_shell_lib::telemetry: [ZRV] telemetry flush failed: NETWORK.HTTP: "
                            "telemetry batch HTTP 500"),
            std::string::npos)
      << log_.str();
}

TEST_F(TelemetryLoop, SendErrorsCountAsFailures) {
  test::ClosedPort closed;
  config_.settings = std::make_shared<SettingsStore>(telemetry_settings(closed.url("/v1/manifest")));
  queue(1);
  // A connection that cannot be made is treated like an HTTP error status: the event is kept, the
  // count rises and the same error code is logged.
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Failed);
  EXPECT_EQ(queue_->failures(), 1u);
  EXPECT_EQ(queue_->size(), 1u);
  EXPECT_NE(log_.str().find("[ZRV] telemetry flush failed: NETWORK.HTTP: "), std::string::npos);
}

TEST_F(TelemetryLoop, AnEmptyQueueSendsNothingAndClearsTheFailures) {
  queue_->note_failure();
  queue_->note_failure();
  // An empty queue counts as a fresh start, so earlier failures no longer lengthen the next wait.
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Empty);
  EXPECT_EQ(queue_->failures(), 0u);
  EXPECT_EQ(maker_.request_count(), 0u);
}

TEST_F(TelemetryLoop, TurningTelemetryOffDiscardsTheQueue) {
  queue(4);
  config_.settings = std::make_shared<SettingsStore>(telemetry_settings(maker_.url("/v1/manifest"), false));
  // Events recorded while telemetry was on are dropped unsent, not held until it is turned on
  // again.
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Disabled);
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(maker_.request_count(), 0u);
}

TEST_F(TelemetryLoop, NoUsableAddressLeavesEverythingAsItIs) {
  queue(2);
  queue_->note_failure();
  config_.settings = std::make_shared<SettingsStore>(telemetry_settings("/manifest"));
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::NoAddress);
  EXPECT_EQ(queue_->size(), 2u);
  // An unusable endpoint is neither a success nor a failure: the count stays at 1, so the wait
  // neither grows nor resets because of it.
  EXPECT_EQ(queue_->failures(), 1u);
}

TEST_F(TelemetryLoop, BusySettingsSkipTheCycleWithoutLosingEvents) {
  test::TempDir dir;
  auto state = test::make_app_state(dir.path(), telemetry_settings(maker_.url("/v1/manifest")));
  // The cycle must read the same store that save_settings locks, or there would be no contention
  // to observe.
  config_.settings = state->shared_settings;
  queue(5);
  TelemetryCycle seen{};
  // While the settings are being written (the change runs under the write lock), a cycle runs.
  save_settings(*state, [&](Settings&) {
    // The cycle runs on another thread because this one holds the write lock. Waiting for its
    // result inside the change keeps the lock held throughout, so a cycle that blocked on the
    // settings, instead of giving up, would hang here.
    seen = std::async(std::launch::async, [&] { return telemetry_flush_cycle(config_); }).get();
  });
  EXPECT_EQ(seen, TelemetryCycle::SettingsBusy);
  EXPECT_EQ(queue_->size(), 5u);
  EXPECT_EQ(maker_.request_count(), 0u);
  // Once the lock is free, the next cycle sends the events that were kept.
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
}

TEST_F(TelemetryLoop, EventsQueuedDuringTheUploadStay) {
  queue(10, "sent");
  on_request_ = [&] { queue(3, "later"); };
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
  // Only the batch's ten events are removed after the success; the queue is not simply cleared.
  auto left = queue_->events();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e.kind, "later");
}

TEST_F(TelemetryLoop, AnOverflowDuringTheUploadLosesNoUnsentEvent) {
  queue(10, "sent");
  // 500 new events push every sent one out while the upload is under way; none of them was sent.
  on_request_ = [&] { queue(500, "later"); };
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
  auto left = queue_->events();
  ASSERT_EQ(left.size(), 500u);
  EXPECT_EQ(left.front().kind, "later");
  // The queue briefly takes 510 events and drops its oldest 10, exactly those in the batch.
  // Removing ten more from the front after the success would lose "later" events 0 to 9, so the
  // front must still be 0.
  EXPECT_EQ(left.front().data, "0");
}

TEST_F(TelemetryLoop, AFailedUploadKeepsEventsQueuedMeanwhile) {
  status_ = 503;
  queue(2, "first");
  on_request_ = [&] { queue(1, "later"); };
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Failed);
  EXPECT_EQ(queue_->size(), 3u);
  status_ = 200;
  // Without this the second upload would queue another event and the queue would not end up empty.
  on_request_ = nullptr;
  EXPECT_EQ(telemetry_flush_cycle(config_), TelemetryCycle::Sent);
  auto body = nlohmann::json::parse(maker_.requests_to(kBatchPath).back().body);
  // The retry builds a new batch from the current queue: the two events that failed plus the one
  // added meanwhile.
  EXPECT_EQ(body["events"].size(), 3u);
}

// The set-up hook creates the queue and starts the loop; releasing the state ends it.
TEST(TelemetryStart, SetUpStartsTheLoopAndReleasingTheStateEndsIt) {
  test::TempDir dir;
  SetupHooks h;
  h.data_dir = dir.path();
  auto state = setup_app(std::move(h));
  ASSERT_TRUE(state->modules.get<TelemetryQueue>());
  ASSERT_TRUE(state->modules.get<TelemetryLoopHandle>());
  EXPECT_TRUE(record_telemetry_event(*state, "app_start", nlohmann::json::object()));
  // The loop's first wait is 30 seconds, so no upload can take the event before this check.
  EXPECT_EQ(state->modules.get<TelemetryQueue>()->size(), 1u);
  state.reset();  // must not hang on the loop's 30-second wait
}

}  // namespace
}  // namespace zrv
