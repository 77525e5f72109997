#pragma once
// What the window tells and does when its web view fails: an engine that cannot be made at start-up
// (the runtime missing, or there but failing with a code), and a process of the engine that ends while
// the program runs (a crash; the runtime updated under it).
#include <string>
#include <string_view>

namespace zrv {

// The page the WebView2 runtime is downloaded from.
inline constexpr std::string_view kWebViewRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The message box of a start that has no web view: a missing runtime asks for it to be installed; a
// runtime that is there but failed names the failure with its code and asks for a restart (or a repair
// of the runtime), as installing it again would not be the cure.
std::string web_engine_failure_message(std::string_view product, bool runtime_present, std::string_view why);

enum class WebProcessKind {
  Browser,  // the engine's main process: the web view goes with it
  Page,     // the process that draws the page, or one of its frames
  Other,    // a helper process (GPU, utility): the engine starts another itself
};
enum class WebProcessAction { Ignore, Reload, Report };

// Decides, failure after failure, for one window: a page process that ends is answered by loading the
// page again, once; its second end, or the engine's main process ending (a reload cannot bring that
// back), is reported to the user instead of leaving a blank window.
class WebProcessRecovery {
 public:
  WebProcessAction on_failure(WebProcessKind kind);

 private:
  bool reloaded_ = false;
  bool reported_ = false;
};

}  // namespace zrv
