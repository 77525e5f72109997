#pragma once
// Serves the embedded page to the web view from the program itself, with the status, headers (content
// type, content security policy) and body that config::page_response gives; the page's message
// channel and the shell's scripts in the page.
#include <functional>
#include <string>

#include <wx/string.h>

#include "config/page_resources.hpp"
#include "lib/web_view_failure.hpp"
#include "lib/web_view_rest.hpp"

class wxWebView;

namespace zrv {

using config::kPageOrigin;

// True when `url` is an address of the embedded page.
bool is_page_url(const wxString& url);

// Why this system's web view cannot show the window, or empty when it can. On Windows the engine is the
// WebView2 runtime, installed apart from the program (Windows 10 and 11 carry it; older systems and Wine
// may not), which the program finds through WebView2Loader.dll beside it; elsewhere the engine is a
// library the window is linked with, and this is always empty.
std::string web_engine_missing();

// Watches the making of the web view's engine from here on: when it cannot be made (on Windows, the
// WebView2 environment or its controller, which fail apart from a missing runtime), `on_failed` gets the
// reason with the system's code on the main thread, at once instead of after the engine's wait. Call it
// before the web view is made; false when the engine cannot be watched (its loader is not there).
bool watch_web_engine_start(std::function<void(const std::string&)> on_failed);

// Tells `on_failed`, on the main thread, of every process of the web view's engine that ends while the
// program runs (a crash; the runtime updated under it), with its kind and a description. WebView2 only;
// elsewhere the engine is not watched.
void watch_web_processes(std::function<void(WebProcessKind, const std::string&)> on_failed);

// Where the page document comes with its first screen already painted (config::serve_asset), the
// language it is painted in, asked at each request: the settings' language, or empty (the blank
// document) while there are no settings yet.
void choose_first_screen_language(std::function<std::string()> language);

// The engines differ in when they can start serving: WebKitGTK at once, WebView2 only once its engine
// has started, some time after the web view was made (and a request made before the program answers
// its page's host would go to the network). So this serves the page, then loads its document, at once
// or later on the main thread. `on_failed` gets a reason when the engine cannot serve the page.
void serve_and_load_page(wxWebView* view, std::function<void(const std::string&)> on_failed);

// Hands every message the page posts on the channel `name` (window.webkit.messageHandlers.<name> on
// WebKit, window.chrome.webview on WebView2) to `on_message`, on the main thread. Unlike the web view's
// own registration on WebKit, which runs a script and waits for the engine's process to start, this
// returns at once: start-up goes on while the engine starts.
void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message);

// Hands a step of the window's WebViewRest to the web view's engine. WebView2: the controller's
// visibility (Hide, Show), TrySuspend (Suspend, whose answer `answered` gets on the main thread, or at
// once false where the engine cannot suspend) and Resume. WebKitGTK follows the mapping of its window by
// itself: nothing to do there, and `answered` is not called.
void rest_web_view(wxWebView* view, WebViewStep step, std::function<void(bool)> answered);

// Runs a script of the shell in the page. Evaluated by the engine itself, not by the page's eval,
// so the page's content policy (no 'unsafe-eval') does not stop it. Dropped while no page is there.
void run_page_script(wxWebView* view, const std::string& script);

}  // namespace zrv
