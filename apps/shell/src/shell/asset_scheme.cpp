/*
 * Feeds the embedded page to the toolkit's web view and carries traffic between the two, once for
 * WebKitGTK, once for WebView2 and once for the remaining platforms. Page requests pass through
 * answer_page, and each platform wraps the result in the form its engine accepts.
 * serve_and_load_page puts that path in place before it loads the document, as the first request
 * would otherwise find nobody to answer it. On Windows the engine starts later than the view, so
 * watch_web_engine_start must run before the view is made, and a timer waits for the engine.
 * Callbacks are kept in statics for the life of the process, and the Windows failure reports are
 * posted through CallAfter rather than run inside an engine callback.
 */
#include "shell/asset_scheme.hpp"

#include <wx/webview.h>
#include <cstring>

#include "core/log.hpp"
#include "lib/config_access.hpp"

#if defined(__WXGTK__)
#include <webkit2/webkit2.h>
#elif defined(__WXMSW__)
#include <atomic>
#include <chrono>
#include <cstdio>

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <windows.h>
#include <shlwapi.h>
#include <WebView2.h>

#include "shell/com_object.hpp"

// wxWidgets' own pointer to the loader's CreateCoreWebView2EnvironmentWithOptions (webview_edge.cpp).
extern HRESULT(STDMETHODCALLTYPE* wxCreateCoreWebView2EnvironmentWithOptions)(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
#else
#include <wx/mstream.h>
#include <wx/webviewfshandler.h>
#endif

namespace zrv {

namespace {
constexpr std::string_view kShellTarget = "zarvio_shell_lib::shell";

wxString page_document_url() { return wxString::FromUTF8(std::string(kPageOrigin)) + "/"; }

// The static is made on first use, and the reference lets choose_first_screen_language replace
// what answer_page calls. Until then it holds an empty function.
std::function<std::string()>& first_screen_language() {
  static std::function<std::string()> language;
  return language;
}

// The answer to a request of the web view, the document with the first screen in the chosen language.
config::PageResponse answer_page(std::string_view method, std::string_view url) {
  // The first pair of parentheses fetches the stored function, the second calls it. It is asked
  // again on each request, so a reload picks up a language changed in between. No function and an
  // empty language end alike: the page is answered without a first screen.
  const std::string language = first_screen_language() ? first_screen_language()() : std::string();
  if (language.empty()) return config::page_response(method, url);
  const config::FirstScreen first = config::first_screen_now(language);
  return config::page_response(method, url, &first);
}
}  // namespace

// Replaces the earlier function; an empty one turns the first screen off again. No lock guards it,
// so set it on the thread that answers requests, before the page is loaded.
void choose_first_screen_language(std::function<std::string()> language) {
  first_screen_language() = std::move(language);
}

// The address goes over as UTF-8, and config::is_page_address alone decides.
bool is_page_url(const wxString& url) { return config::is_page_address(url.ToStdString(wxConvUTF8)); }

#if defined(__WXGTK__)
namespace {

// Called by WebKit for each request on the page's scheme. It answers in full before returning,
// including answers whose status is not 200, so the request is never left open.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
#if WEBKIT_CHECK_VERSION(2, 36, 0)
  // The string belongs to the request, like the address above, so neither is freed here.
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
#else
  // Older WebKitGTK cannot tell the method; null becomes "GET" in the call below.
  const gchar* method = nullptr;
#endif
  auto answer = answer_page(method && *method ? method : "GET", uri ? uri : "");
  const gsize size = answer.body.size();
  // The body is copied because `answer` ends with this function while WebKit may read the stream
  // later. g_malloc(0) gives null, so an empty body still gets one byte allocated; the stream's
  // length stays 0.
  gpointer data = g_malloc(size ? size : 1);
  if (size) memcpy(data, answer.body.data(), size);
  // The stream takes over the copy and releases it with g_free, which is why it must come from
  // g_malloc.
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // WebKit takes the content type through its own setter, so this header is handed over twice:
    // there and in the general list. The name is compared without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    // Append keeps repeated names as separate entries, where a replace would leave just the last.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references made here; the request holds the response, and the response the stream,
  // for as long as WebKit needs them.
  g_object_unref(response);
  g_object_unref(stream);
}

// Returns false when the view has no native WebKit view, and true otherwise, also when the scheme
// was registered by an earlier call.
bool register_page_scheme(wxWebView* view) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return false;
  WebKitWebContext* context = webkit_web_view_get_context(web_view);
  // Developers can see the page's console on standard output.
  if (const char* v = g_getenv("ZARVIO_WEBVIEW_CONSOLE"); v && *v == '1') {
    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  // Registration belongs to the web context, not to the view, and a scheme can be registered there
  // just once. The flag counts for the whole process, so it relies on the views sharing one
  // context.
  static bool registered = false;
  if (!registered) {
    const std::string scheme(config::kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure, the page is not treated as insecure content; marked CORS-enabled, its scheme
    // can be the target of cross-origin requests. Both are set before the first load.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef ZRV_DEMO_SERVER_CERT
    // The demo's local maker service presents a certificate of the test authority, which the web
    // engine (trusting the system's roots) does not know: the catalogue's pictures load only when
    // the engine accepts that one certificate for that one host.
    if (GTlsCertificate* cert = g_tls_certificate_new_from_file(ZRV_DEMO_SERVER_CERT, nullptr)) {
      webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
      g_object_unref(cert);
    }
#endif
    registered = true;
  }
  return true;
}

}  // namespace

// An empty text means nothing is missing; there is no separate runtime to look for here.
std::string web_engine_missing() { return {}; }

// True without keeping the callback: there is no later engine start to watch, and
// serve_and_load_page reports a missing engine itself.
bool watch_web_engine_start(std::function<void(const std::string&)>) { return true; }

// The callback is dropped, so on this platform it is never called.
void watch_web_processes(std::function<void(WebProcessKind, const std::string&)>) {}

// A failure is reported before this function returns, unlike on Windows, where it comes later from
// a timer. Callers must have on_failed ready to run at once.
void serve_and_load_page(wxWebView* view, std::function<void(const std::string&)> on_failed) {
  if (!register_page_scheme(view)) {
    on_failed("the web view has no WebKit engine to register the page's scheme with");
    return;
  }
  view->LoadURL(page_document_url());
}

// Connects the signal first and registers the name last, so that no message can arrive before
// there is a receiver. Without a native view nothing is connected and the call ends silently.
void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_view);
  using Handler = std::function<void(const wxString&)>;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs; that
  // works only while it captures nothing, so the receiver travels in `data`.
  auto received = +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // This is JavaScript's own conversion to text: a string arrives as it is, but an object would
    // arrive as "[object Object]", so the page has to serialise what it sends. The result is ours
    // to free.
    char* text = jsc_value_to_string(value);
    (*static_cast<Handler*>(data))(wxString::FromUTF8(text ? text : ""));
    g_free(text);
  };
  // The part after "::" limits the signal to one channel: for the name "x" it is
  // "script-message-received::x".
  const std::string signal = std::string("script-message-received::") + name;
  // The connection owns the heap copy of the receiver; the second lambda deletes it when the
  // connection goes away.
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(received), new Handler(std::move(on_message)),
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, name);
}

// Starts the script and does not wait. With no completion callback, neither its result nor a
// script error comes back to the caller.
void run_page_script(wxWebView* view, const std::string& script) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return;
  // Newer WebKitGTK marks this call as deprecated; the pair silences the warning for this one
  // call.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_view_run_javascript(web_view, script.c_str(), nullptr, nullptr, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

#elif defined(__WXMSW__)
namespace {

// Null becomes an empty string, so a getter that failed and left its pointer null can be passed
// straight in.
std::string narrow(const wchar_t* text) { return text ? wxString(text).ToStdString(wxConvUTF8) : std::string(); }

// Answers the web view's requests for the page's host from the embedded files. WebView2 calls it on
// the main thread.
class PageRequestHandler final : public ComObject<ICoreWebView2WebResourceRequestedEventHandler> {
 public:
  // The handler needs the environment for every answer, long after serve_page has released its own
  // reference, so it holds one until its destructor.
  explicit PageRequestHandler(ICoreWebView2Environment* environment)
      : ComObject(IID_ICoreWebView2WebResourceRequestedEventHandler), environment_(environment) {
    environment_->AddRef();
  }

  // Returns S_OK on each path. When no response is put into `args`, the engine carries on with the
  // request as if there were no handler.
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) override {
    ICoreWebView2WebResourceRequest* request = nullptr;
    if (FAILED(args->get_Request(&request)) || !request) return S_OK;
    // Both start as null because the getters' results are not checked: a failed one reads as empty
    // text, and CoTaskMemFree accepts null.
    LPWSTR uri = nullptr;
    LPWSTR method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    request->Release();
    const config::PageResponse answer = answer_page(narrow(method), narrow(uri));
    CoTaskMemFree(uri);
    CoTaskMemFree(method);

    // SHCreateMemStream copies the bytes, so the stream does not depend on `answer`. It gives null
    // when it fails, hence the check before Release.
    IStream* body =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size()));
    // Both texts are kept in named variables so that the pointers taken from them stay valid
    // during the call below.
    const wxString reason = wxString::FromUTF8(answer.reason);
    const wxString headers = wxString::FromUTF8(config::header_lines(answer.headers));
    ICoreWebView2WebResourceResponse* response = nullptr;
    const HRESULT hr =
        environment_->CreateWebResourceResponse(body, answer.status, reason.wc_str(), headers.wc_str(), &response);
    if (body) body->Release();
    if (FAILED(hr) || !response) {
      log_warn(kShellTarget, "[ZRV] the web view refused the page's answer (HRESULT " + std::to_string(hr) + ")");
      return S_OK;
    }
    // The arguments take their own reference, so ours is released straight after.
    args->put_Response(response);
    response->Release();
    return S_OK;
  }

 private:
  ~PageRequestHandler() override { environment_->Release(); }

  ICoreWebView2Environment* environment_;
};

// Null until watch_web_processes is called, then points to that function's static callback.
std::function<void(WebProcessKind, const std::string&)>* g_process_failed = nullptr;

class ProcessFailedHandler final : public ComObject<ICoreWebView2ProcessFailedEventHandler> {
 public:
  ProcessFailedHandler() : ComObject(IID_ICoreWebView2ProcessFailedEventHandler) {}
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) override {
    COREWEBVIEW2_PROCESS_FAILED_KIND raw{};
    if (!args || FAILED(args->get_ProcessFailedKind(&raw))) return S_OK;
    // By number: the runtime's later kinds are helpers (utility, sandbox, GPU, plug-ins).
    static constexpr const char* kNames[] = {"the browser process exited", "the page's process exited",
                                             "the page's process stopped responding", "a frame's page process exited"};
    // Kind 0 is the browser process, 1 to 3 concern the page, and higher numbers are helpers. Kind
    // 2, for example, gives Page and "the page's process stopped responding"; kind 5 gives Other
    // and "a helper process exited (kind 5)".
    const int n = static_cast<int>(raw);
    const WebProcessKind kind = n == 0   ? WebProcessKind::Browser
                                : n <= 3 ? WebProcessKind::Page
                                         : WebProcessKind::Other;
    const std::string what = n >= 0 && n <= 3 ? kNames[n] : "a helper process exited (kind " + std::to_string(n) + ")";
    log_warn(kShellTarget, "[ZRV] web view: " + what);
    // The failure is logged at once but handed on from the event loop, after the engine's callback
    // has returned, so the receiver may act on the web view. Kind and text are captured by value
    // because `args` does not last that long.
    if (g_process_failed && wxTheApp) {
      wxTheApp->CallAfter([kind, what] {
        if (g_process_failed) (*g_process_failed)(kind, what);
      });
    }
    return S_OK;
  }

 private:
  ~ProcessFailedHandler() override = default;
};

// Puts the handler of the page's host in place and turns the zoom keys off; an error text when the
// engine refuses.
std::string serve_page(ICoreWebView2* core) {
  // The environment, which alone can make responses, is reached through this later interface;
  // without it the page cannot be served.
  ICoreWebView2_2* core2 = nullptr;
  if (FAILED(core->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(&core2))) || !core2)
    return "the WebView2 runtime is too old (no ICoreWebView2_2)";
  ICoreWebView2Environment* environment = nullptr;
  HRESULT hr = core2->get_Environment(&environment);
  core2->Release();
  if (FAILED(hr) || !environment) return "the web view has no environment";
  // The new handler starts with one reference, ours. The registration below takes its own, so
  // releasing ours leaves the engine as the owner.
  auto* handler = new PageRequestHandler(environment);
  environment->Release();
  EventRegistrationToken token{};
  hr = core->add_WebResourceRequested(handler, &token);
  handler->Release();
  if (FAILED(hr)) return "the web view refused the page's request handler";
  // WebView2 raises the request event only for addresses that match a filter, so the handler alone
  // would never be called. ALL covers the document as well as scripts, pictures and fetches.
  const wxString filter = wxString::FromUTF8(std::string(kPageOrigin)) + "/*";
  hr = core->AddWebResourceRequestedFilter(filter.wc_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return "the web view refused the filter of the page's host";
  // Watching the processes is optional: if it is refused, a warning is logged and the page is
  // still served. The settings below are treated the same way, without a warning.
  auto* failed = new ProcessFailedHandler;
  EventRegistrationToken failed_token{};
  if (FAILED(core->add_ProcessFailed(failed, &failed_token)))
    log_warn(kShellTarget, "[ZRV] the web view's processes cannot be watched");
  failed->Release();
  // The page's layout is made for its own size: no zooming with Ctrl and +/-/0 or the mouse wheel.
  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(core->get_Settings(&settings)) && settings) {
    settings->put_IsZoomControlEnabled(config::main_window_config().zoom_hotkeys ? TRUE : FALSE);
    // Nor the browser's own keys: a reload (F5, Ctrl+R) would drop the replies in flight, and printing
    // or finding in the page is no part of the program.
    ICoreWebView2Settings3* settings3 = nullptr;
    // A runtime without this interface keeps its browser keys; that is no reason to fail.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3))) &&
        settings3) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      settings3->Release();
    }
    settings->Release();
  }
  return {};
}

// ---- the making of the engine ------------------------------------------------------------------------
// wxWidgets 3.2 makes the web view's environment and then its controller without telling anyone when
// either fails: a failed controller leaves the window empty, and a failed environment reaches its handler
// as a null pointer, which it uses. It calls the loader through the pointer below (its own, filled when
// the loader is first loaded); the watch puts itself in between, hands on what succeeded and reports what
// did not, and the toolkit's handler never sees a failure.

std::function<void(const std::string&)>* g_engine_failed = nullptr;

// Puts the code in hexadecimal after the text: E_POINTER gives "... (0x80004003)". The longest
// code is "0x" plus eight digits and the final null, 11 characters, which fits in 16.
std::string engine_failure_text(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " (" + code + ")";
}

// Without a registered callback or a running application it does nothing, not even log. Otherwise
// it logs at once and calls back from the event loop, with the text captured by value.
void report_engine_failure(const char* what, HRESULT hr) {
  if (!g_engine_failed || !wxTheApp) return;
  const std::string why = engine_failure_text(what, hr);
  log_error(kShellTarget, "[ZRV] " + why);
  // Out of the engine's callback first.
  wxTheApp->CallAfter([why] {
    if (g_engine_failed) (*g_engine_failed)(why);
  });
}

// The window's web view's controller, once the engine has made it.
ICoreWebView2Controller* g_controller = nullptr;

class ControllerWatch final : public ComObject<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
 public:
  // Holds the toolkit's handler until the engine is done with this object, as the answer comes
  // after the creating call has returned.
  explicit ControllerWatch(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* next)
      : ComObject(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler), next_(next) {
    next_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) override {
    if (FAILED(result) || !controller) {
      // Success with a null controller is reported as E_POINTER, since the result itself would
      // show a success code. The toolkit's handler is not called on this path.
      report_engine_failure("the WebView2 controller could not be created", FAILED(result) ? result : E_POINTER);
      return S_OK;
    }
    // Kept for telling the engine when the window is hidden (rest_web_view); held for the life of the
    // process, as the window's web view is.
    if (g_controller) g_controller->Release();
    // Stored before the toolkit's handler runs, so a hide or show from there on already finds it.
    // A later controller replaces the earlier one, whose reference is released just above.
    g_controller = controller;
    g_controller->AddRef();
    return next_->Invoke(result, controller);
  }

 private:
  ~ControllerWatch() override { next_->Release(); }
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* next_;
};

// The environment as the toolkit sees it: the real one, with its controller watched.
class WatchedEnvironment final : public ComObject<ICoreWebView2Environment> {
 public:
  explicit WatchedEnvironment(ICoreWebView2Environment* real) : ComObject(IID_ICoreWebView2Environment), real_(real) {
    real_->AddRef();
  }
  // Interfaces ComObject does not know, such as later versions of the environment, are asked of
  // the real one. A pointer obtained that way leads past this wrapper, so a controller made
  // through it is not watched.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    const HRESULT own = ComObject::QueryInterface(id, object);
    return own == E_NOINTERFACE ? real_->QueryInterface(id, object) : own;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Without a handler there is nothing to stand in front of, and ControllerWatch would call
    // AddRef on null.
    if (!handler) return real_->CreateCoreWebView2Controller(parent, handler);
    auto* watch = new ControllerWatch(handler);
    const HRESULT hr = real_->CreateCoreWebView2Controller(parent, watch);
    watch->Release();
    // A refusal shows in the return value and is reported here; a failure that comes later reaches
    // ControllerWatch::Invoke.
    if (FAILED(hr)) report_engine_failure("the WebView2 controller could not be created", hr);
    return hr;
  }
  // This and the methods below pass straight through; only the making of controllers is watched.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    return real_->CreateWebResourceResponse(content, status, reason, headers, response);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return real_->get_BrowserVersionString(version);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                           EventRegistrationToken* token) override {
    return real_->add_NewBrowserVersionAvailable(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
    return real_->remove_NewBrowserVersionAvailable(token);
  }

 private:
  ~WatchedEnvironment() override { real_->Release(); }
  ICoreWebView2Environment* real_;
};

class EnvironmentWatch final : public ComObject<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  // Same ownership as in ControllerWatch: the toolkit's handler is held until the engine lets go
  // of this object.
  explicit EnvironmentWatch(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* next)
      : ComObject(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler), next_(next) {
    next_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
    if (FAILED(result) || !environment) {
      report_engine_failure("the WebView2 environment could not be created", FAILED(result) ? result : E_POINTER);
      return S_OK;
    }
    // The toolkit gets the wrapper instead of the real environment, so the controller it asks for
    // next goes through the watch. Ours is released after the call; what the toolkit keeps, it
    // holds by its own reference.
    auto* watched = new WatchedEnvironment(environment);
    const HRESULT hr = next_->Invoke(result, watched);
    watched->Release();
    return hr;
  }

 private:
  ~EnvironmentWatch() override { next_->Release(); }
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* next_;
};

using CreateEnvironment = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
// The loader's own function, saved by watch_web_engine_start before it swaps the toolkit's
// pointer, so it is set by the time the function below can be called.
CreateEnvironment g_create_environment = nullptr;

// Takes the loader function's place in the toolkit's pointer, so its signature and calling
// convention must match exactly. An immediate failure is reported from the return value, a later
// one by EnvironmentWatch.
HRESULT STDMETHODCALLTYPE
create_watched_environment(PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return g_create_environment(browser_folder, data_folder, options, handler);
  auto* watch = new EnvironmentWatch(handler);
  const HRESULT hr = g_create_environment(browser_folder, data_folder, options, watch);
  watch->Release();
  if (FAILED(hr)) report_engine_failure("the WebView2 environment could not be created", hr);
  return hr;
}

// WebView2 starts its engine after the web view has been made and wxWidgets tells no one when it is
// there: the wait looks for the engine a few times a second.
class EngineWait : public wxTimer {
 public:
  // Starts a repeating 20 ms timer and notes the time on the steady clock, so a change of the
  // system clock neither shortens nor stretches the limit.
  EngineWait(wxWebView* view, std::function<void(const std::string&)> on_failed)
      : view_(view), on_failed_(std::move(on_failed)), started_(std::chrono::steady_clock::now()) {
    Start(20);
  }

  // Each tick either keeps waiting or ends the wait: the view is gone, the time is up, or the
  // engine is there and the page is served or refused. Each ending goes through finish(), so
  // on_failed runs at most once.
  void Notify() override {
    // The weak reference turns null when the view is destroyed. A window closed during start-up is
    // no failure, so nothing is reported.
    if (!view_) return finish();
    auto* core = static_cast<ICoreWebView2*>(view_->GetNativeBackend());
    if (!core) {
      // Checked only while there is no engine, so one that turns up on a late tick is still used.
      // The message is built from the same constant: "within 60 s".
      if (std::chrono::steady_clock::now() - started_ > kAtMost) {
        on_failed_("the WebView2 engine did not start within " + std::to_string(kAtMost.count()) + " s");
        finish();
      }
      return;
    }
    // The handler and its filter must be in place before LoadURL, or the document's own request
    // would go out unanswered.
    const std::string error = serve_page(core);
    if (error.empty()) view_->LoadURL(page_document_url());
    else on_failed_(error);
    finish();
  }

 private:
  static constexpr std::chrono::seconds kAtMost{60};

  // Stopping first prevents another tick before the deletion. The deletion is posted because
  // finish() is called from within this object's own Notify.
  void finish() {
    Stop();
    wxTheApp->CallAfter([this] { delete this; });
  }

  wxWeakRef<wxWebView> view_;
  std::function<void(const std::string&)> on_failed_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

// An empty result means the runtime was found; otherwise the text says which piece is absent. It
// asks the loader directly, so it can run before any web view exists.
std::string web_engine_missing() {
  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  if (!loader) return "WebView2Loader.dll is missing beside the program";
  using Query = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, LPWSTR*);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  std::string why;
  if (!query) {
    why = "WebView2Loader.dll lacks GetAvailableCoreWebView2BrowserVersionString";
  } else {
    // The null folder asks for the installed runtime. A null version counts as absent even if the
    // call reports success.
    LPWSTR version = nullptr;
    const HRESULT hr = query(nullptr, &version);
    if (FAILED(hr) || !version) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
      why = std::string("the Microsoft Edge WebView2 Runtime is not installed (") + code + ")";
    }
    CoTaskMemFree(version);
  }
  // Gives back only the load made above; the toolkit's own use of the loader is counted
  // separately.
  FreeLibrary(loader);
  return why;
}

// Returns at once. The timer object owns itself and deletes itself when the wait ends, so
// on_failed may run long after this call and must stay usable until then.
void serve_and_load_page(wxWebView* view, std::function<void(const std::string&)> on_failed) {
  new EngineWait(view, std::move(on_failed));
}

// The static keeps the callback alive for as long as the handler can use the pointer; a second
// call replaces it.
void watch_web_processes(std::function<void(WebProcessKind, const std::string&)> on_failed) {
  static std::function<void(WebProcessKind, const std::string&)> failed;
  failed = std::move(on_failed);
  g_process_failed = &failed;
}

bool watch_web_engine_start(std::function<void(const std::string&)> on_failed) {
  // Loads the loader into the toolkit, which fills its pointer.
  if (!wxWebView::IsBackendAvailable(wxWebViewBackendEdge) || !wxCreateCoreWebView2EnvironmentWithOptions) return false;
  // False above means the start is not watched and the callback was not kept; from here on it is
  // held in a static, as in watch_web_processes.
  static std::function<void(const std::string&)> failed;
  failed = std::move(on_failed);
  g_engine_failed = &failed;
  // On a second call the pointer already leads to our function. Saving it again would make
  // create_watched_environment call itself without end, so only the callback is replaced.
  if (wxCreateCoreWebView2EnvironmentWithOptions != create_watched_environment) {
    g_create_environment = wxCreateCoreWebView2EnvironmentWithOptions;
    wxCreateCoreWebView2EnvironmentWithOptions = create_watched_environment;
  }
  return true;
}

// The name registers the channel with the page, but the binding does not look at it, so this
// arrangement fits one channel per view.
void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message) {
  view->AddScriptMessageHandler(name);
  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
             [on_message = std::move(on_message)](wxWebViewEvent& e) { on_message(e.GetString()); });
}

// Before the engine is there the script is dropped, not queued. The null handler means its result
// is dropped too.
void run_page_script(wxWebView* view, const std::string& script) {
  auto* core = static_cast<ICoreWebView2*>(view->GetNativeBackend());
  if (!core) return;
  const wxString text = wxString::FromUTF8(script);
  core->ExecuteScript(text.wc_str(), nullptr);
}

namespace {
// The engine's answer to a request to suspend, handed on on the main thread (where WebView2 calls it).
class SuspendAnswer final : public ComObject<ICoreWebView2TrySuspendCompletedHandler> {
 public:
  explicit SuspendAnswer(std::function<void(bool)> answered)
      : ComObject(IID_ICoreWebView2TrySuspendCompletedHandler), answered_(std::move(answered)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, BOOL suspended) override {
    // Both are needed: the engine may complete the request without error and still not suspend.
    // The log then reads "refused (0x00000000)".
    const bool done = SUCCEEDED(result) && suspended;
    log_debug(kShellTarget, done ? "[ZRV] web view suspended"
                                 : "[ZRV] web view not suspended: " + engine_failure_text("refused", result));
    if (answered_) answered_(done);
    return S_OK;
  }

 private:
  std::function<void(bool)> answered_;
};
}  // namespace

// Hide and Show act on the controller, Suspend and Resume on the engine's later interface.
// WebView2 refuses to suspend a visible view, so Hide comes before Suspend. `answered` belongs to
// Suspend alone and is told the outcome, at once or later; the other steps never call it.
void rest_web_view(wxWebView* view, WebViewStep step, std::function<void(bool)> answered) {
  if (step == WebViewStep::Hide || step == WebViewStep::Show) {
    // Before the engine has made its controller the step is simply skipped.
    if (g_controller) g_controller->put_IsVisible(step == WebViewStep::Show ? TRUE : FALSE);
    return;
  }
  auto* core = view ? static_cast<ICoreWebView2*>(view->GetNativeBackend()) : nullptr;
  ICoreWebView2_3* core3 = nullptr;
  if (!core || FAILED(core->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(&core3))) || !core3) {
    // No engine yet, or a runtime without suspension: the view stays merely invisible.
    if (step == WebViewStep::Suspend && answered) answered(false);
    return;
  }
  if (step == WebViewStep::Resume) {
    core3->Resume();
  } else {
    // The answer object gets a copy of `answered`, which leaves the original usable in the failure
    // branch below.
    auto* answer = new SuspendAnswer(answered);
    const HRESULT hr = core3->TrySuspend(answer);
    answer->Release();
    // A request the engine did not take is answered by no callback.
    if (FAILED(hr)) {
      log_debug(kShellTarget, "[ZRV] web view not suspended: " + engine_failure_text("refused", hr));
      if (answered) answered(false);
    }
  }
  core3->Release();
}

#else

// The name is registered with the page, but the binding hears this view's messages whatever their
// channel.
void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message) {
  view->AddScriptMessageHandler(name);
  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
             [on_message = std::move(on_message)](wxWebViewEvent& e) { on_message(e.GetString()); });
}

// Does not wait for the script, and nothing here listens for its result.
void run_page_script(wxWebView* view, const std::string& script) { view->RunScriptAsync(wxString::FromUTF8(script)); }

namespace {
// Engines without response headers: the page's files through the web view's file handler.
class PageHandler : public wxWebViewHandler {
 public:
  PageHandler() : wxWebViewHandler(wxString::FromUTF8(std::string(config::kPageScheme))) {}
  // Serves files by address alone, so the method is taken to be GET and a status cannot be passed
  // on: an answer other than 200 becomes null, meaning no such file. The caller owns the returned
  // file, which in turn owns its stream.
  wxFSFile* GetFile(const wxString& uri) override {
    auto answer = answer_page("GET", uri.ToStdString(wxConvUTF8));
    if (answer.status != 200) return nullptr;
    // Stays in force when the answer names no type. Unlike the WebKitGTK path, the header's name
    // is compared exactly, capitals included.
    wxString type = "application/octet-stream";
    for (auto& [k, v] : answer.headers)
      if (k == "Content-Type") type = wxString::FromUTF8(v);
    wxMemoryOutputStream copy;
    copy.Write(answer.body.data(), answer.body.size());
    // This constructor copies the data out of `copy`, so the stream outlives both `copy` and
    // `answer`.
    auto* stream = new wxMemoryInputStream(copy);
    return new wxFSFile(stream, uri, type, wxString(), wxDateTime::Now());
  }
};
}  // namespace

std::string web_engine_missing() { return {}; }

// As with WebKitGTK, true says only that there is nothing to watch; the callback is not kept.
bool watch_web_engine_start(std::function<void(const std::string&)>) { return true; }

void watch_web_processes(std::function<void(WebProcessKind, const std::string&)>) {}

// The handler is registered before loading, so the first request already finds it; the shared
// pointer then owns it. No failure is reported from here.
void serve_and_load_page(wxWebView* view, std::function<void(const std::string&)>) {
  view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageHandler));
  view->LoadURL(page_document_url());
}

#endif

#if !defined(__WXMSW__)
// WebKitGTK throttles and stops painting by itself when its window is unmapped (hidden or minimised).
void rest_web_view(wxWebView*, WebViewStep, std::function<void(bool)>) {}
#endif

}  // namespace zrv
