#pragma once
// Collects what the program logs, with each line's target, while it is alive (it installs the
// program's log subscriber with every level enabled and removes it again).
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace zrv::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(os_)) {
    reset_logging();
    init_logging(LogFilter::from_env_value("trace"), false, sink_);
  }
  ~LogCapture() { reset_logging(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return os_.str(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  std::ostringstream os_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zrv::test
