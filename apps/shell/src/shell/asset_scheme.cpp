#include "shell/asset_scheme.hpp"

#include <wx/webview.h>
#include <cstring>

#include <wx/mstream.h>
#include <wx/webviewfshandler.h>

#include "lib/config_access.hpp"
#include "core/log.hpp"

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

namespace zrv {

#ifdef __WXGTK__
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto asset = config::serve_asset(path && *path ? path : "/");
  const gsize size = asset.body.size();
  gpointer data = g_malloc(size ? size : 1);
  if (size) memcpy(data, asset.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

bool register_page_scheme(wxWebView* view) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return false;
  WebKitWebContext* context = webkit_web_view_get_context(web_view);
  // Developers can see the page's console on standard output.
  if (const char* v = g_getenv("ZARVIO_WEBVIEW_CONSOLE"); v && *v == '1') {
    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  static bool registered = false;
  if (!registered) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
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

void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_view);
  using Handler = std::function<void(const wxString&)>;
  auto received = +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    (*static_cast<Handler*>(data))(wxString::FromUTF8(text ? text : ""));
    g_free(text);
  };
  const std::string signal = std::string("script-message-received::") + name;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(received), new Handler(std::move(on_message)),
                        [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, name);
}

void run_page_script(wxWebView* view, const std::string& script) {
  auto* web_view = static_cast<WebKitWebView*>(view->GetNativeBackend());
  if (!web_view) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_view_run_javascript(web_view, script.c_str(), nullptr, nullptr, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

#else

void add_page_message_channel(wxWebView* view, const char* name, std::function<void(const wxString&)> on_message) {
  view->AddScriptMessageHandler(name);
  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
             [on_message = std::move(on_message)](wxWebViewEvent& e) { on_message(e.GetString()); });
}

void run_page_script(wxWebView* view, const std::string& script) {
  view->RunScriptAsync(wxString::FromUTF8(script));
}

namespace {
// Engines without response headers: the page's files through the web view's file handler.
class PageHandler : public wxWebViewHandler {
 public:
  PageHandler() : wxWebViewHandler(kPageScheme) {}
  wxFSFile* GetFile(const wxString& uri) override {
    wxString path = uri.AfterFirst(':').AfterFirst('/').AfterFirst('/');
    path = "/" + path.AfterFirst('/').BeforeFirst('?');
    auto asset = config::serve_asset(path.ToStdString(wxConvUTF8));
    if (asset.status != 200) return nullptr;
    wxString type = "application/octet-stream";
    for (auto& [k, v] : asset.headers)
      if (k == "Content-Type") type = wxString::FromUTF8(v);
    wxMemoryOutputStream copy;
    copy.Write(asset.body.data(), asset.body.size());
    auto* stream = new wxMemoryInputStream(copy);
    return new wxFSFile(stream, uri, type, wxString(), wxDateTime::Now());
  }
};
}  // namespace

bool register_page_scheme(wxWebView* view) {
  view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageHandler));
  return true;
}

#endif

}  // namespace zrv
