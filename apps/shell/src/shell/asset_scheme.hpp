#pragma once
// Serves the embedded page to the web view under its own scheme, with the status, headers (content
// type, content security policy) and body that serve_asset gives.
#include <string>

class wxWebView;

namespace zrv {

inline constexpr const char* kPageScheme = "zarvio-app";
inline constexpr const char* kPageOrigin = "zarvio-app://localhost";

// Registers the scheme with the web view's engine; call before the page is loaded. False when the
// engine offers no way to do it.
bool register_page_scheme(wxWebView* view);

// Runs a script of the shell in the page. Evaluated by the engine itself, not by the page's eval,
// so the page's content policy (no 'unsafe-eval') does not stop it.
void run_page_script(wxWebView* view, const std::string& script);

}  // namespace zrv
