#pragma once
// Serves the embedded page to the web view under its own scheme, with the status, headers (content
// type, content security policy) and body that serve_asset gives.
#include <functional>
#include <string>

#include <wx/string.h>

class wxWebView;

namespace zrv {

inline constexpr const char* kPageScheme = "zarvio-app";
inline constexpr const char* kPageOrigin = "zarvio-app://localhost";

// Registers the scheme with the web view's engine; call before the page is loaded. False when the
// engine offers no way to do it.
bool register_page_scheme(wxWebView* view);

// Hands every message the page posts on the channel `name` (window.webkit.messageHandlers.<name> on
// WebKit) to `on_message`, on the main thread. Unlike the web view's own registration on WebKit, which
// runs a script and waits for the engine's process to start, this returns at once: start-up goes on
// while the engine starts.
void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message);

// Runs a script of the shell in the page. Evaluated by the engine itself, not by the page's eval,
// so the page's content policy (no 'unsafe-eval') does not stop it.
void run_page_script(wxWebView* view, const std::string& script);

}  // namespace zrv
