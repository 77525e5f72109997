#include "shell/window_shell.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/rawbmp.h>
#include <wx/snglinst.h>
#include <wx/sizer.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/webview.h>

#ifdef __WXGTK__
#include <csignal>

#include <gtk/gtk.h>
#endif
#ifdef __WXMSW__
#include <windows.h>
#endif

#include "build_config.hpp"
#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "http/http_client.hpp"
#include "config/window_placement.hpp"
#include "lib/config_access.hpp"
#include "lib/close_rule.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "lib/instance_channel.hpp"
#include "core/log.hpp"
#include "lib/page_calls.hpp"
#include "lib/setup.hpp"
#include "lib/web_view_failure.hpp"
#include "lib/web_view_rest.hpp"
#include "core/shell_handle.hpp"
#include "settings/settings.hpp"
#include "core/window_actions.hpp"
#include "platform/platform.hpp"
#include "record/record.hpp"
#include "shell/asset_scheme.hpp"

namespace zrv {
namespace {

constexpr std::string_view kTrayTarget = "zarvio_shell_lib::tray";
constexpr std::string_view kShellTarget = "zarvio_shell_lib::shell";
constexpr const char* kMessageHandler = "zrv_ipc";
// What the page logs once its first screen has been painted.
constexpr std::string_view kFirstScreenMessage = "[ZRV] first screen rendered";
// How long start-up work the first screen does not need waits for that report at most.
constexpr std::chrono::milliseconds kPutOffAtMost{5000};
// The page's developer tools: in development builds (with assertions) only.
#ifdef NDEBUG
constexpr bool kDevTools = false;
#else
constexpr bool kDevTools = true;
#endif

std::string product_line() { return std::string(build::kProductName) + " v" + build::kVersion; }

// Appends a JSON text as a script literal: JSON plus the two line separators JavaScript source may not
// hold raw. The text is copied in runs between them.
void append_js_literal(std::string& out, std::string_view json) {
  std::size_t run = 0;
  for (std::size_t i = json.find("\xE2\x80"); i != std::string_view::npos; i = json.find("\xE2\x80", i + 1)) {
    if (i + 2 >= json.size() || (json[i + 2] != '\xA8' && json[i + 2] != '\xA9')) continue;
    out.append(json, run, i - run);
    out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    run = i + 3;
    i += 2;
  }
  out.append(json, run);
}

std::string js_literal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  append_js_literal(out, json);
  return out;
}

// The script that resolves or rejects the page's call `id` with the JSON text `json`.
std::string reply_script(long long id, bool ok, std::string_view json) {
  std::string script = "window.__ZRV_NATIVE__.reply(" + std::to_string(id) + "," + (ok ? "true" : "false") + ",";
  script.reserve(script.size() + json.size() + json.size() / 64 + 2);
  append_js_literal(script, json);
  script += ");";
  return script;
}

// The same for a reply that shares a kept text, which is read into the script piece by piece (its pieces
// end between characters, so no line separator is cut in two). Throws AppError when it cannot be read:
// the call then fails rather than resolve with a catalogue cut short.
std::string reply_script(long long id, const SharedReply& reply) {
  std::string script = "window.__ZRV_NATIVE__.reply(" + std::to_string(id) + ",true,";
  const std::size_t size = script.size() + reply.size() + 2;
  script.reserve(size + size / 64);
  append_js_literal(script, reply.head);
  if (reply.kept) reply.kept->for_each_chunk([&script](std::string_view chunk) { append_js_literal(script, chunk); });
  append_js_literal(script, reply.tail);
  script += ");";
  return script;
}

// Hands an outside address to the system browser (started directly, never through a shell).
bool open_external_address(const std::string& url);

// Runs `fn` on the main thread: now when called there, else queued.
void on_main(std::function<void()> fn) {
  if (wxIsMainThread()) fn();
  else if (wxTheApp) wxTheApp->CallAfter(std::move(fn));
}

// The configuration's default window icon (16 x 16 RGBA); an empty icon when it has none.
wxIcon default_window_icon() {
  auto rgba = config::default_window_icon_rgba();
  constexpr int n = config::kWindowIconSize;
  if (rgba.size() != static_cast<std::size_t>(n * n * 4)) return wxIcon();
  wxImage img(n, n);
  img.InitAlpha();
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const unsigned char* p = &rgba[static_cast<std::size_t>((y * n + x) * 4)];
      img.SetRGB(x, y, p[0], p[1], p[2]);
      img.SetAlpha(x, y, p[3]);
    }
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(img));
  return icon;
}

#ifdef __WXMSW__
// Closes the message boxes of this thread; runs in the box's own message loop.
void CALLBACK close_message_boxes(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM) -> BOOL {
        wchar_t name[16];
        if (GetClassNameW(w, name, 16) && std::wcscmp(name, L"#32770") == 0) EndDialog(w, IDOK);
        return TRUE;
      },
      0);
}
#endif

// A message box of a failed start, with or without the toolkit running. ZARVIO_MESSAGE_BOX_TIMEOUT_MS
// closes it after that many milliseconds, for checks that start the program unattended.
void show_start_failure(const std::string& text) {
  const std::string title = config::app_identity().product_name;
#ifdef __WXMSW__
  UINT_PTR timer = 0;
  if (const char* ms = std::getenv("ZARVIO_MESSAGE_BOX_TIMEOUT_MS"); ms && *ms)
    timer = SetTimer(nullptr, 0, static_cast<UINT>(std::strtoul(ms, nullptr, 10)), close_message_boxes);
  MessageBoxW(nullptr, wxString::FromUTF8(text).wc_str(), wxString::FromUTF8(title).wc_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  if (timer) KillTimer(nullptr, timer);
#else
  if (wxTheApp) wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | wxICON_ERROR);
#endif
}

// The system web view is missing: said once in the log, on standard error and in a message box.
void report_missing_web_engine(const std::string& why) {
  const std::string line = "[ZRV] fatal: the system web view is missing: " + why +
                           "; install the Microsoft Edge WebView2 Runtime from " + std::string(kWebViewRuntimePage);
  log_error(kShellTarget, line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  show_start_failure(web_engine_failure_message(config::app_identity().product_name, false, why));
}

// The runtime is there but its engine could not be made, or one of its processes ended for good: the
// failure is named with its code, not taken for a missing runtime.
void report_web_engine_failure(const std::string& why) {
  const std::string line = "[ZRV] fatal: the system web view failed: " + why;
  log_error(kShellTarget, line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  show_start_failure(web_engine_failure_message(config::app_identity().product_name, true, why));
}

class MainFrame;
class Tray;

class ShellApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;

  MainFrame* main_window();  // nullptr when gone
  void show_main_window();
  void hide_main_window();
  void request_exit(int code);
  void on_second_instance(const SecondInstance& msg);
  void handle_page_message(const wxString& text);
  void send_to_page(const std::string& script);
  // Runs, once, the start-up work put off until the first screen has been painted.
  void after_first_screen();
  void build_tray();
  void remove_tray();
  // Tells the web view's engine the steps of `rest` (the window hidden or shown), and sets the timer
  // for the next one.
  void rest_web_view_steps(const std::vector<WebViewStep>& steps);
  void time_web_view_rest();
  // The system asks whether the session may end, then ends it.
  void on_query_end_session(wxCloseEvent& e);
  void on_end_session(wxCloseEvent& e);

  RunContext* ctx = nullptr;
  int exit_code = 0;
  std::shared_ptr<AppState> state;
  std::unique_ptr<PageCallRouter> router;
  Tray* tray = nullptr;
  wxWebView* web_view = nullptr;
  bool page_loaded = false;
  WebProcessRecovery web_recovery;
  bool tray_wanted = false;
  bool first_screen_done = false;
  wxTimer put_off_timer;  // for a page that never reports its first screen
  WebViewRest web_view_rest;
  wxTimer web_view_rest_timer;  // for the suspension of a web view hidden long enough
};

ShellApp& app() { return *static_cast<ShellApp*>(wxTheApp); }

// ---- the window "main" ---------------------------------------------------------------------------

class MainFrame : public wxFrame {
 public:
  explicit MainFrame(const GeneratedContext& c)
      : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(c.window.title.empty() ? c.product_name : c.window.title),
                wxDefaultPosition, wxDefaultSize,
                c.window.decorations ? wxDEFAULT_FRAME_STYLE
                                     : (wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX |
                                        wxSYSTEM_MENU | wxCLIP_CHILDREN),
                wxString::FromUTF8(c.window.label)) {
    if (wxIcon icon = default_window_icon(); icon.IsOk()) SetIcon(icon);
    place(c.window);
  }

  void attach_close_rule() { Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this); }

  // The page's window requests.
  void action(std::string_view a) {
    if (a == kWindowMinimize) Iconize(true);
    else if (a == kWindowMaximize) Maximize(true);
    else if (a == kWindowUnmaximize) Maximize(false);
    else if (a == kWindowToggleMaximize || a == kWindowInternalToggleMaximize) Maximize(!IsMaximized());
    else if (a == kWindowClose) Close(false);
    else if (a == kWindowShow) app().show_main_window();
    else if (a == kWindowHide) app().hide_main_window();
    else if (a == kWindowStartDragging) start_dragging();
  }

 private:
  void on_close(wxCloseEvent& e) {
    if (close_request_allowed(CloseCause::User, e.CanVeto())) {
      // The last window: the process ends with code 0.
      app().request_exit(0);
      Destroy();
      return;
    }
    e.Veto();
    app().hide_main_window();
  }

  // The configured size, shrunk to the work area of the display the window opens on and centred in it: a
  // window larger than a small laptop's screen would put the page's title bar and buttons, the only ones
  // it has, out of reach.
  void place(const config::WindowConfig& window) {
    const int index = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0U : static_cast<unsigned>(index)).GetClientArea();
    // What the system frame adds around the page, measured at the configured size.
    SetClientSize(FromDIP(wxSize(window.width, window.height)));
    const wxSize border = ToDIP(GetSize() - GetClientSize());
    const config::WindowPlacement p = config::place_main_window(
        window, {ToDIP(area.x), ToDIP(area.y), ToDIP(area.width), ToDIP(area.height)}, border.x, border.y);
    SetMinClientSize(FromDIP(wxSize(p.min_client_width, p.min_client_height)));
    SetClientSize(FromDIP(wxSize(p.client_width, p.client_height)));
    if (window.centered) Move(FromDIP(p.frame.x), FromDIP(p.frame.y));
  }

  void start_dragging() {
#if defined(__WXGTK__)
    auto* w = GetHandle();
    if (!w) return;
    wxPoint p = wxGetMousePosition();
    gtk_window_begin_move_drag(GTK_WINDOW(w), 1, p.x, p.y, GDK_CURRENT_TIME);
#elif defined(__WXMSW__)
    // The system's move loop, as a press on a caption starts it: it follows the pointer from where it is
    // now. Posted, so that the page's call is answered before the loop holds this thread.
    POINT p;
    GetCursorPos(&p);
    ReleaseCapture();
    PostMessage(GetHWND(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
#endif
  }
};

// ---- tray ------------------------------------------------------------------------------------------

enum TrayMenuId { kTrayShow = wxID_HIGHEST + 1, kTrayHide, kTrayAbout, kTrayQuit };

class Tray : public wxTaskBarIcon {
 public:
  Tray() {
#ifdef __WXGTK__
    // GTK reports a finished left click (activation) as left-down only.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &Tray::on_click, this);
#else
    Bind(wxEVT_TASKBAR_LEFT_UP, &Tray::on_click, this);
#endif
    Bind(wxEVT_MENU, &Tray::on_menu, this);
  }

  // Ids of the menu entries, as the rest of the program names them.
  static const char* menu_id(int id) {
    switch (id) {
      case kTrayShow: return "tray:show";
      case kTrayHide: return "tray:hide";
      case kTrayAbout: return "tray:about";
      case kTrayQuit: return "tray:quit";
      default: return "";
    }
  }

 protected:
  // Opened by a right click only.
  wxMenu* CreatePopupMenu() override {
    auto* m = new wxMenu;
    m->Append(kTrayShow, wxString::FromUTF8("显示主窗口"));
    m->Append(kTrayHide, wxString::FromUTF8("隐藏到托盘"));
    m->AppendSeparator();
    m->Append(kTrayAbout, wxString::FromUTF8("关于Kelvra工具箱"));
    m->AppendSeparator();
    m->Append(kTrayQuit, wxString::FromUTF8("退出"));
    return m;
  }

 private:
  void on_click(wxTaskBarIconEvent&) {
    auto* w = app().main_window();
    if (!w) return;
    if (w->IsShown()) app().hide_main_window();
    else app().show_main_window();
  }

  void on_menu(wxCommandEvent& e) {
    std::string_view id = menu_id(e.GetId());
    if (id == "tray:show") app().show_main_window();
    else if (id == "tray:hide") app().hide_main_window();
    else if (id == "tray:about") {
      if (app().state)
        app().state->events->emit(kToastEvent,
                                  nlohmann::ordered_json{{"level", "info"}, {"message", product_line()}}.dump());
    } else if (id == "tray:quit") app().request_exit(0);
  }
};

// ---- what the back end asks of the shell ----------------------------------------------------------

class WindowShellHandle : public ShellHandle {
 public:
  void show_main_window() override {
    on_main([] { app().show_main_window(); });
  }
  void hide_main_window() override {
    on_main([] { app().hide_main_window(); });
  }
  void quit(int code) override {
    on_main([code] { app().request_exit(code); });
  }
  bool notify(const std::string& title, const std::string& body) override {
    auto show = [title, body] {
      wxNotificationMessage n(wxString::FromUTF8(title), wxString::FromUTF8(body));
      return n.Show();
    };
    if (wxIsMainThread()) return show();
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    wxTheApp->CallAfter([done, show] { done->set_value(show()); });
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
  }
  // Called by the page router, already on the main thread.
  void window_action(std::string_view action) override {
    if (auto* w = app().main_window()) w->action(action);
  }
  nlohmann::json open_dialog(const nlohmann::json& o) override {
    auto text = [&](const char* k) {
      return o.is_object() && o.contains(k) && o[k].is_string() ? wxString::FromUTF8(o[k].get<std::string>())
                                                                : wxString();
    };
    auto flag = [&](const char* k) { return o.is_object() && o.contains(k) && o[k].is_boolean() && o[k].get<bool>(); };
    wxWindow* parent = app().main_window();
    if (flag("directory")) {
      wxDirDialog d(parent, text("title"), text("defaultPath"), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
      if (d.ShowModal() != wxID_OK) return nullptr;
      std::string p = d.GetPath().ToStdString(wxConvUTF8);
      return flag("multiple") ? nlohmann::json::array({p}) : nlohmann::json(p);
    }
    wxString wildcard;
    if (o.is_object() && o.contains("filters") && o["filters"].is_array()) {
      for (const auto& f : o["filters"]) {
        if (!f.is_object()) continue;
        wxString pattern;
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string())
              pattern += (pattern.empty() ? "" : ";") + wxString("*.") + wxString::FromUTF8(e.get<std::string>());
        if (pattern.empty()) continue;
        std::string name = f.value("name", std::string());
        if (!wildcard.empty()) wildcard += "|";
        wildcard += wxString::FromUTF8(name) + "|" + pattern;
      }
    }
    if (wildcard.empty()) wildcard = "*";
    long style = wxFD_OPEN | wxFD_FILE_MUST_EXIST | (flag("multiple") ? wxFD_MULTIPLE : 0);
    wxFileDialog d(parent, text("title"), text("defaultPath"), wxString(), wildcard, style);
    if (d.ShowModal() != wxID_OK) return nullptr;
    if (flag("multiple")) {
      wxArrayString paths;
      d.GetPaths(paths);
      auto arr = nlohmann::json::array();
      for (auto& p : paths) arr.push_back(p.ToStdString(wxConvUTF8));
      return arr;
    }
    return d.GetPath().ToStdString(wxConvUTF8);
  }
  bool message_dialog(const MessageDialog& box) override {
    long icon = box.kind == "error" ? wxICON_ERROR : box.kind == "warning" ? wxICON_WARNING : wxICON_INFORMATION;
    const bool asks = !box.cancel_label.empty();
    wxMessageDialog d(app().main_window(), wxString::FromUTF8(box.message), wxString::FromUTF8(box.title),
                      wxOK | (asks ? wxCANCEL : 0) | icon);
    using Label = wxMessageDialog::ButtonLabel;
    Label ok = box.ok_label.empty() ? Label(wxID_OK) : Label(wxString::FromUTF8(box.ok_label));
    if (asks) d.SetOKCancelLabels(ok, Label(wxString::FromUTF8(box.cancel_label)));
    else d.SetOKLabel(ok);
    return d.ShowModal() == wxID_OK;
  }
  bool open_external(const std::string& url) override { return open_external_address(url); }
};

// Events to the page, delivered on the main thread.
class WebViewEventSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::string script = "window.__ZRV_NATIVE__ && window.__ZRV_NATIVE__.event && window.__ZRV_NATIVE__.event(" +
                         nlohmann::json(std::string(event)).dump() + "," + js_literal(std::move(payload_json)) + ");";
    on_main([script = std::move(script)] { app().send_to_page(script); });
  }
};

// ---- the application -----------------------------------------------------------------------------

RunContext* g_ctx = nullptr;
// Listens for second starts while the program runs; ended with the toolkit (OnExit).
std::unique_ptr<InstanceListener> g_instance_listener;
// Built on a thread of its own while the toolkit and the web view start: reading the root certificates
// is a noticeable part of start-up, and the window opens without the client.
std::future<std::shared_ptr<HttpClient>> g_http_client;

// The toolkit's own log records go to the back end's log (never to message boxes), under "wx".
class LogForwarder : public wxLog {
 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
    LogLevel l = level <= wxLOG_Error     ? LogLevel::Error
                 : level == wxLOG_Warning ? LogLevel::Warn
                 : level <= wxLOG_Info    ? LogLevel::Info
                 : level <= wxLOG_Debug   ? LogLevel::Debug
                                          : LogLevel::Trace;
    log_event(l, "wx", msg.ToStdString(wxConvUTF8));
  }
};

bool open_external_address(const std::string& url) {
  auto& st = app().state;
  if (!st || !st->platform || !st->platform->opener) return false;
  try {
    st->platform->opener->open_item(url);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

MainFrame* ShellApp::main_window() {
  for (auto* w : wxTopLevelWindows)
    if (w->GetName() == "main" && !w->IsBeingDeleted()) return dynamic_cast<MainFrame*>(w);
  return nullptr;
}

void ShellApp::show_main_window() {
  auto* w = main_window();
  if (!w) return;
  w->Show(true);
  if (w->IsIconized()) w->Iconize(false);
  w->Raise();
#ifdef __WXMSW__
  // Raising orders the window but does not make it the foreground: a second start has allowed this
  // process to (AllowSetForegroundWindow) before its hand-over.
  ::SetForegroundWindow(w->GetHWND());
#endif
  rest_web_view_steps(web_view_rest.shown());
  if (web_view) web_view->SetFocus();
}

void ShellApp::hide_main_window() {
  auto* w = main_window();
  if (!w) return;
  w->Hide();
  // The toolkit tells WebView2 of a minimised window, not of a hidden one.
  rest_web_view_steps(web_view_rest.hidden(WebViewRest::Clock::now()));
}

void ShellApp::rest_web_view_steps(const std::vector<WebViewStep>& steps) {
  for (const WebViewStep step : steps) {
    rest_web_view(web_view, step, [this](bool suspended) {
      web_view_rest.suspend_answered(suspended, WebViewRest::Clock::now());
      time_web_view_rest();
    });
  }
  time_web_view_rest();
}

void ShellApp::time_web_view_rest() {
  const auto wait = web_view_rest.wait(WebViewRest::Clock::now());
  if (!wait) {
    web_view_rest_timer.Stop();
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  web_view_rest_timer.StartOnce(static_cast<int>(std::max<long long>(ms, 1)));
}

void ShellApp::remove_tray() {
  if (!tray) return;
#ifdef __WXMSW__
  wxNotificationMessage::UseTaskBarIcon(nullptr);
#endif
  tray->RemoveIcon();
  tray->Destroy();
  tray = nullptr;
}

void ShellApp::request_exit(int code) {
  exit_code = code;
  first_screen_done = true;  // nothing put off starts any more
  remove_tray();
  if (auto* loop = GetMainLoop()) loop->Exit(code);
  else ExitMainLoop();
}

void ShellApp::on_query_end_session(wxCloseEvent& e) {
  // Not passed on: the toolkit would ask the window to close, and the tray rule would refuse.
  if (!close_request_allowed(CloseCause::SessionEnd, e.CanVeto())) e.Veto();
}

void ShellApp::on_end_session(wxCloseEvent& e) {
  log_info(kShellTarget, "[ZRV] the session is ending; the program ends");
  exit_code = kExitOk;
  first_screen_done = true;
  // The toolkit then closes every window, calls OnExit and ends the process (Windows ends it soon after
  // this message anyway).
  e.Skip();
}

void ShellApp::on_second_instance(const SecondInstance&) {
  log_info(kLibTarget, "[ZRV] another instance attempted to start; bringing main window front");
  show_main_window();
}

void ShellApp::send_to_page(const std::string& script) {
  if (web_view && main_window()) run_page_script(web_view, script);
}

void ShellApp::handle_page_message(const wxString& text) {
  // Commands are taken only from the embedded page of the window "main".
  if (!web_view || !is_page_url(web_view->GetCurrentURL()) || !router) return;
  std::string posted = text.ToStdString(wxConvUTF8);
  auto msg = nlohmann::json::parse(posted, nullptr, false);
  // Some engines hand the posted text over as a JSON string literal.
  if (msg.is_string()) {
    posted = msg.get<std::string>();
    msg = nlohmann::json::parse(posted, nullptr, false);
  }
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
      !msg["cmd"].is_string())
    return;
  long long id = msg["id"].get<long long>();
  if (!first_screen_done && msg["cmd"] == "plugin:log|log" && msg.contains("args") && msg["args"].is_object()) {
    auto message = msg["args"].find("message");
    // After this call has been handled and logged.
    if (message != msg["args"].end() && *message == kFirstScreenMessage) CallAfter([this] { after_first_screen(); });
  }
  // Moved, not copied: a copy recurses once per nesting level of whatever the page sent.
  nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
  auto args_text = record::member_text(posted, "args");
  CommandCall call{
      msg["cmd"].get<std::string>(), std::move(args),
      [id](bool ok, std::string json) {
        on_main([script = reply_script(id, ok, json)] { app().send_to_page(script); });
      },
      std::string(args_text.value_or("")),
      // Made on the worker that answers: should the kept text not read, the dispatcher answers the call
      // as failed instead.
      [id](SharedReply reply) { on_main([script = reply_script(id, reply)] { app().send_to_page(script); }); }};
  router->handle(std::move(call));
}

void ShellApp::after_first_screen() {
  if (first_screen_done) return;
  first_screen_done = true;
  put_off_timer.Stop();
  if (tray_wanted) build_tray();
}

void ShellApp::build_tray() {
  auto* t = new Tray;
  try {
    wxIcon icon = default_window_icon();
    if (!icon.IsOk())
      throw std::runtime_error(
          "the default window icon is missing from the configuration: add the bundle icon (icons/icon.ico) to the "
          "shell configuration's bundle icon list");
    if (!t->SetIcon(icon, wxString::FromUTF8(product_line())))
      throw std::runtime_error("the system refused the tray icon");
  } catch (const std::exception& e) {
    t->Destroy();
    // The program runs on without a tray.
    log_warn(kLibTarget, std::string("[ZRV] tray build failed: ") + e.what());
    return;
  }
  tray = t;
#ifdef __WXMSW__
  // Notifications show as balloons of this icon: without it the toolkit adds an icon of its own.
  wxNotificationMessage::UseTaskBarIcon(tray);
#endif
  log_info(kTrayTarget, "[ZRV] system tray initialized");
}

bool ShellApp::OnInit() {
  ctx = g_ctx;
  log_debug(kShellTarget, "[ZRV] start-up: toolkit ready");
  delete wxLog::SetActiveTarget(new LogForwarder);
  SetAppName(wxString::FromUTF8(ctx->context.product_name));
  SetExitOnFrameDelete(false);  // the close rule and the quit requests end the loop themselves
  Bind(wxEVT_QUERY_END_SESSION, &ShellApp::on_query_end_session, this);
  Bind(wxEVT_END_SESSION, &ShellApp::on_end_session, this);
#ifdef __WXGTK__
  // A desktop session ending (and `kill`) asks a Linux program to end with SIGTERM: it ends as a quit
  // does. The toolkit calls the handler from its event loop, not from the signal.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SetSignalHandler(sig, [](int which) {
      log_info(kShellTarget, "[ZRV] asked to end by signal " + std::to_string(which) + "; the program ends");
      app().request_exit(kExitOk);
    });
  }
#endif

  // The window "main" with its web view on the embedded page.
  auto* frame = new MainFrame(ctx->context);
  // An engine that cannot be made is told at once, as a missing one is, and ends the program.
  watch_web_engine_start([this](const std::string& why) {
    report_web_engine_failure(why);
    request_exit(kExitFatal);
  });
  // A process of the engine that ends later would leave the window blank.
  watch_web_processes([this](WebProcessKind kind, const std::string& what) {
    switch (web_recovery.on_failure(kind)) {
      case WebProcessAction::Ignore: return;
      case WebProcessAction::Reload:
        log_warn(kShellTarget, "[ZRV] " + what + "; loading the page again");
        if (web_view) web_view->Reload();
        return;
      case WebProcessAction::Report: report_web_engine_failure(what); return;
    }
  });
#ifdef __WXMSW__
  // wxWidgets' default engine on Windows is Internet Explorer's. Nothing is loaded before the page's
  // host is served (serve_and_load_page).
  web_view = wxWebView::New(frame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxWebViewBackendEdge);
#else
  web_view = wxWebView::New(frame, wxID_ANY, "about:blank", wxDefaultPosition, wxDefaultSize);
#endif
  if (!web_view) {
    std::fprintf(stderr, "[ZRV] fatal: the shell application failed to run: no web view engine\n");
    exit_code = kExitFatal;
    return false;
  }
  log_debug(kShellTarget, "[ZRV] start-up: web view created");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(web_view, 1, wxEXPAND);
  frame->SetSizer(sizer);
  web_view->EnableContextMenu(false);
  web_view->EnableAccessToDevTools(kDevTools);
  add_page_message_channel(web_view, kMessageHandler, [this](const wxString& text) { handle_page_message(text); });
  // The page's native channel, defined at document start; the page attaches `reply` and `event`.
  web_view->AddUserScript(wxString::FromUTF8(std::string(config::native_bridge_script())),
                          wxWEBVIEW_INJECT_AT_DOCUMENT_START);
  web_view->Bind(wxEVT_WEBVIEW_NAVIGATING, [](wxWebViewEvent& e) {
    // The web view stays on the embedded page; outside addresses go to the system browser.
    wxString url = e.GetURL();
    if (is_page_url(url) || url == "about:blank") return;
    e.Veto();
    std::string u = url.ToStdString(wxConvUTF8);
    if (is_external_address(u)) open_external_address(u);
  });
  web_view->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& e) {
    std::string u = e.GetURL().ToStdString(wxConvUTF8);
    if (is_external_address(u)) open_external_address(u);
  });
  web_view->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& e) {
    if (is_page_url(e.GetURL()) && !page_loaded) {
      page_loaded = true;
      log_debug(kShellTarget, "[ZRV] page loaded");
    }
  });
  // The settings are there once the set-up hook has run, which holds this thread until then; the
  // engine's first request is answered on this thread too.
  choose_first_screen_language([this] { return state ? read_settings(*state).language : std::string(); });
  frame->Show(true);
  // The page starts loading now (on WebView2, as soon as its engine is there), so that the web engine's
  // processes start while the set-up hook runs. Its calls wait for the hook: they are handled on this
  // thread, which the hook holds until it is done.
  serve_and_load_page(web_view, [this](const std::string& why) {
    const std::string line = "[ZRV] fatal: the web view cannot show the page: " + why;
    log_error(kShellTarget, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    show_start_failure(ctx->context.product_name + ": " + why);
    request_exit(kExitFatal);
  });
  log_debug(kShellTarget, "[ZRV] start-up: window shown, page requested");

  // The set-up hook, on the main thread, with the window in place.
  SetupHooks hooks;
  hooks.events = std::make_shared<WebViewEventSink>();
  hooks.shell = std::make_shared<WindowShellHandle>();
  hooks.attach_close_rule = [] {
    if (auto* w = app().main_window()) w->attach_close_rule();
  };
  // The tray waits for the first screen: building it holds this thread, which the web engine needs
  // while it starts and paints.
  hooks.build_tray = [this] { tray_wanted = true; };
  if (g_http_client.valid()) hooks.http_client_factory = [] { return g_http_client.get(); };
  try {
    state = setup_app(std::move(hooks));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ZRV] fatal: the set-up hook failed: %s\n", e.what());
    exit_code = kExitFatal;
    frame->Destroy();
    return false;
  }
  router = std::make_unique<PageCallRouter>(state);
  log_debug(kShellTarget, "[ZRV] start-up: set-up hook done");
  put_off_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { after_first_screen(); });
  web_view_rest_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (auto step = web_view_rest.due(WebViewRest::Clock::now())) rest_web_view_steps({*step});
    else time_web_view_rest();
  });
  put_off_timer.StartOnce(static_cast<int>(kPutOffAtMost.count()));
  return true;
}

int ShellApp::OnExit() {
  // Also on the way out of a session end, where the toolkit ends the process right after this.
  g_instance_listener.reset();
  remove_tray();
  // Quitting does not wait for long work: downloads are cut, and whatever still runs after a short
  // grace (a setup program being waited for) ends with the process, which lets go of the single-instance
  // guard at once. The log is written line by line, so nothing of it is lost.
  if (state && !end_running_work(*state)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace
}  // namespace zrv

wxIMPLEMENT_APP_NO_MAIN(zrv::ShellApp);

namespace zrv {

namespace {

int run_window_shell_unguarded(RunContext& ctx) {
  g_ctx = &ctx;
#ifdef __WXGTK__
  // Set before the engine's processes start, which take it from this environment; a choice the
  // environment already makes stays.
  if (config::web_engine_paints_on_cpu("/dev/dri")) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
#endif
  // Without its engine the window could only crash or stay empty.
  if (const std::string why = web_engine_missing(); !why.empty()) {
    // No instance runs without the engine either: the file is this start's to write.
    start_log_file();
    report_missing_web_engine(why);
    return kExitFatal;
  }
  // The single-instance guard comes next: a second start hands over before any window exists.
  wxSingleInstanceChecker checker;
  std::string key = ctx.context.identifier + "-" + wxGetUserId().ToStdString(wxConvUTF8);
  auto socket = instance_socket_path(ctx.context.identifier);
  const InstanceGuard guard = !checker.Create(wxString::FromUTF8(key)) ? InstanceGuard::Unavailable
                              : checker.IsAnotherRunning()             ? InstanceGuard::AnotherRunning
                                                                       : InstanceGuard::First;
  const StartRole role = decide_start(guard, [&] {
    SecondInstance msg;
    for (int i = 0; i < ctx.argc; ++i) msg.args.emplace_back(ctx.argv[i] ? ctx.argv[i] : "");
    msg.cwd = wxGetCwd().ToStdString(wxConvUTF8);
    auto allow_foreground = [](std::uint32_t pid) {
#ifdef __WXMSW__
      // This start has the user's input; the running instance may then bring its window to the front.
      ::AllowSetForegroundWindow(static_cast<DWORD>(pid));
#else
      (void)pid;
#endif
    };
    if (!socket) return false;
    // The first instance may still be starting: a few tries within two seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (send_to_running_instance(*socket, msg, allow_foreground)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      wxMilliSleep(100);
    }
  });
  if (role == StartRole::NotAnswered) {
    log_warn(kLibTarget, guard == InstanceGuard::Unavailable
                             ? "[ZRV] the single-instance guard could not be made and no running instance answered "
                               "the hand-over; not starting a second program beside one that may run"
                             : "[ZRV] the running instance did not answer the hand-over");
  }
  if (role != StartRole::RunFirst) return kExitOk;
  start_log_file();

  try {
    if (!socket) throw std::runtime_error("neither the temporary folder nor the data folder can be used");
    g_instance_listener = std::make_unique<InstanceListener>(
        *socket, [](SecondInstance msg) { on_main([msg = std::move(msg)] { app().on_second_instance(msg); }); });
    log_debug(kShellTarget, "[ZRV] single-instance listener ready");
  } catch (const std::exception& e) {
    log_warn(kLibTarget, "[ZRV] single-instance hand-over unavailable: " + exception_text(e));
  }

  g_http_client = std::async(std::launch::async, [] { return build_http_client(); });
  int rc = wxEntry(ctx.argc, ctx.argv);
  // A client the set-up hook never took (the toolkit failed to start) is finished here, while the
  // libraries it uses are still in place: left to the exit handlers, its thread would run on after them.
  g_http_client = {};
  g_instance_listener.reset();
  if (rc != 0) return rc < 0 ? kExitFatal : rc;
  return rc;
}

}  // namespace

int run_window_shell(RunContext& ctx) {
  try {
    return run_window_shell_unguarded(ctx);
  } catch (const std::exception& e) {
    // A program started from Explorer has no standard error: a failed start always shows its box.
    const std::string line = "[ZRV] fatal: the shell application failed to run: " + exception_text(e);
    log_error(kLibTarget, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    show_start_failure(config::app_identity().product_name + " 无法启动 / cannot start:\n" + exception_text(e));
    return kExitFatal;
  }
}

}  // namespace zrv

// The entry the program looks up when it loads the window as a module of its own.
extern "C" int zrv_run_window_shell(zrv::RunContext& ctx) { return zrv::run_window_shell(ctx); }
