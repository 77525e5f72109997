#pragma once
// When the window's web view is told that nobody sees it. A window hidden to the tray is not minimised,
// and WebView2 learns of neither by itself: the host sets its controller's visibility, and only an
// invisible view has its timers and animations throttled and stops painting. After some time hidden
// the engine is asked to suspend as well (its page's scripts and timers stop, its memory is trimmed);
// shown again, it resumes and is visible. WebKitGTK follows the mapping of its window by itself, so
// there the steps change nothing.
#include <chrono>
#include <optional>
#include <vector>

namespace zrv {

enum class WebViewStep {
  Hide,     // tell the engine the view is not visible
  Show,     // tell it the view is visible again
  Suspend,  // ask it to suspend (it may refuse: busy, or too old a runtime)
  Resume,   // end a suspension (asked for or granted)
};

// The decision for one window, fed with what happens to it. Not thread-safe: the window's thread only.
class WebViewRest {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kSuspendAfter{5};

  explicit WebViewRest(Clock::duration suspend_after = kSuspendAfter) : suspend_after_(suspend_after) {}

  // The window was hidden at `now`: the steps to take at once (none when it was hidden already).
  std::vector<WebViewStep> hidden(Clock::time_point now);
  // The window is shown: a suspension asked for or granted is ended, then the view is visible again
  // (nothing when it was not hidden).
  std::vector<WebViewStep> shown();
  // How long until `due` may ask for the suspension; nothing while there is nothing to wait for (the
  // window shown, the engine asked already).
  std::optional<Clock::duration> wait(Clock::time_point now) const;
  // At `now`: Suspend once the window has been hidden long enough and the engine was not asked yet.
  std::optional<WebViewStep> due(Clock::time_point now);
  // The engine's answer to the request. A refusal is asked again after another period hidden; an answer
  // that comes after the window was shown again is of no account.
  void suspend_answered(bool suspended, Clock::time_point now);

  bool suspended() const { return suspend_ == Suspend::Granted; }

 private:
  enum class Suspend { No, Asked, Granted };

  Clock::duration suspend_after_;
  bool hidden_ = false;
  Clock::time_point hidden_since_{};
  Suspend suspend_ = Suspend::No;
};

}  // namespace zrv
