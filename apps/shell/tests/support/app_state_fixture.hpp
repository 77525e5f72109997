#pragma once
// An AppState for tests: settings in a temporary data folder, recorded events, a headless shell and a
// real worker pool. No HTTP client unless the test sets one.
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "settings/settings.hpp"

namespace zrv::test {

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_dir, Settings settings = Settings{});

struct CallResult {
  bool ok;
  std::string json;
};

// Routes one call through `dispatcher` and waits for its answer; nullopt-like {false, "<unhandled>"}
// when the dispatcher did not take it.
CallResult call_and_wait(Dispatcher& dispatcher, std::string name, nlohmann::json args);

}  // namespace zrv::test
