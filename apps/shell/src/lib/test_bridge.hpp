#pragma once
// The test bridge: the back end without a window, served over plain HTTP on 127.0.0.1 to a browser
// (end-to-end tests) or to a test. Commands go through the same router and dispatcher as the window's;
// events stream as server-sent events.
//   POST /invoke/NAME   header X-Bridge-Token; body: the args object. 200 reply JSON / 400 rejection JSON.
//   GET  /events?token= text/event-stream: "event: NAME" and "data: PAYLOAD" per event.
//   POST /emit/NAME     header X-Bridge-Token; body: a payload. Test hook: emits the back-end event NAME.
//   POST /dialog-answers  header X-Bridge-Token; body {"open": [...], "message": [...]}. Test hook: queues
//                       the answers of the next native dialogs (see DialogAnswers).
//   GET  /dialog-answers  header X-Bridge-Token; {"asked": [...], "pending": {...}}: the dialogs the page
//                       opened so far and the answers not yet used.
//   GET  / and assets   the embedded page with the window's answers and content policy.
// A missing or wrong token answers 403 and runs nothing. Command arguments are never logged.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "lib/run.hpp"
#include "core/shell_handle.hpp"

namespace zrv {

struct AppState;
class PageCallRouter;

// Broadcasts every event to the open event streams (and keeps nothing when none is open).
class BridgeEventSink : public EventSink {
 public:
  struct Subscriber {
    std::deque<std::string> pending;  // formatted SSE blocks
    bool closed = false;
  };
  void emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Waits up to `wait` for the next block: nullopt when none came, empty when the subscriber was closed.
  std::optional<std::string> next(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds wait);
  void close_all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

// What the bridge's native dialogs answer, set beforehand by a test. Each dialog takes the oldest
// queued answer of its kind: a file or folder picker ("open") a path, a list of paths or null
// (cancelled); a message box ("message") true for OK, false for Cancel. A dialog with no answer queued
// is dismissed (null, false). Every dialog asked is recorded with its options.
class DialogAnswers {
 public:
  // Appends the answers of {"open": [...], "message": [...]}; throws std::invalid_argument and queues
  // nothing when the body has another form.
  void add(const nlohmann::json& answers);
  nlohmann::json answer_open(const nlohmann::json& options);
  bool answer_message(const MessageDialog& box);
  // {"asked": [{"dialog", "options"}...], "pending": {"open": [...], "message": [...]}}
  nlohmann::json report() const;

 private:
  mutable std::mutex mu_;
  std::deque<nlohmann::json> open_, message_;
  nlohmann::json asked_ = nlohmann::json::array();
};

// No window: window requests do nothing, dialogs answer from `dialogs`, external addresses are not
// opened (a test run must not start a browser); each is logged without its arguments.
class BridgeShell : public HeadlessShell {
 public:
  void quit(int exit_code) override;
  bool open_external(const std::string& url) override;
  nlohmann::json open_dialog(const nlohmann::json& options) override { return dialogs.answer_open(options); }
  bool message_dialog(const MessageDialog& box) override { return dialogs.answer_message(box); }
  DialogAnswers dialogs;
  // Called when the page asks to quit; the bridge stops.
  std::function<void(int)> on_quit;
};

// 32 random lower-case hex digits.
std::string random_hex_token();

// What the bridge takes on at once, and how long it waits for a request.
struct BridgeLimits {
  // Connections served at once, each on a thread of its own (an open event stream holds one). One more
  // is answered 503 and closed, as is one for which no thread can be started.
  std::size_t max_connections = 64;
  // How long a request (its head and body) may take to arrive, and an open connection may wait before
  // it begins the next one; then the connection is closed.
  std::chrono::milliseconds read_deadline{10000};
};

class TestBridge {
 public:
  TestBridge(std::shared_ptr<AppState> state, std::shared_ptr<BridgeEventSink> events, std::string token,
             BridgeLimits limits = {});
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  // Listens on 127.0.0.1 on a free port and serves on threads of its own (see BridgeLimits). Throws on
  // failure.
  void start();
  // Closes the listener and every connection, and waits for the serving threads.
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "test-bridge: http://127.0.0.1:PORT/ TOKEN"
  std::string announcement() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The --test-bridge front end: set-up without window, tray or single-instance guard; prints the
// announcement line, serves until SIGTERM/SIGINT or until standard input closes; returns the exit code.
int run_test_bridge(RunContext& ctx);

}  // namespace zrv
