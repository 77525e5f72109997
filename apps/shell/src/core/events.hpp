#pragma once
// Events from the back end to the page ("zarvio://install/done", ...). The desktop shell delivers them
// to the web view, the test bridge to its event stream, tests record them.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json: the event's payload as compact JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Keeps every event; for tests and for code that runs without a page.
class RecordingEventSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace zrv
