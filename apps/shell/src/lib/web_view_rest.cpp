/*
 * Turns hiding, showing and elapsed time into steps for the caller to carry out; nothing here
 * calls the engine. While hidden, wait() gives the time left, due() then yields Suspend once, and
 * suspend_answered() settles the request or starts the period again.
 */
#include "lib/web_view_rest.hpp"

namespace zrv {

std::vector<WebViewStep> WebViewRest::hidden(Clock::time_point now) {
  if (hidden_) return {};
  hidden_ = true;
  hidden_since_ = now;
  suspend_ = Suspend::No;
  return {WebViewStep::Hide};
}

std::vector<WebViewStep> WebViewRest::shown() {
  if (!hidden_) return {};
  hidden_ = false;
  std::vector<WebViewStep> steps;
  // Asked counts as well: the engine's answer may still be on its way.
  if (suspend_ != Suspend::No) steps.push_back(WebViewStep::Resume);
  steps.push_back(WebViewStep::Show);
  suspend_ = Suspend::No;
  return steps;
}

std::optional<WebViewRest::Clock::duration> WebViewRest::wait(Clock::time_point now) const {
  if (!hidden_ || suspend_ != Suspend::No) return std::nullopt;
  const Clock::duration gone = now - hidden_since_;
  return gone >= suspend_after_ ? Clock::duration::zero() : suspend_after_ - gone;
}

std::optional<WebViewStep> WebViewRest::due(Clock::time_point now) {
  const auto left = wait(now);
  if (!left || *left > Clock::duration::zero()) return std::nullopt;
  suspend_ = Suspend::Asked;
  return WebViewStep::Suspend;
}

void WebViewRest::suspend_answered(bool suspended, Clock::time_point now) {
  if (!hidden_ || suspend_ != Suspend::Asked) return;
  if (suspended) {
    suspend_ = Suspend::Granted;
    return;
  }
  // Another full period from the refusal.
  suspend_ = Suspend::No;
  // With five minutes, a refusal at 5:02 makes due() yield Suspend again at 10:02.
  hidden_since_ = now;
}

}  // namespace zrv
