// Stand-in for the config module while it is not part of the build; removed when it lands.
#include "lib/config_access.hpp"

#ifdef ZRV_CONFIG_STANDIN
#include "build_config.hpp"

namespace zrv::config {

// The reference stays valid until the program ends, because it names a static built on the first
// call. Only the title is set here; the other members keep the defaults of WindowConfig.
const WindowConfig& main_window_config() {
  static const WindowConfig c = [] {
    WindowConfig w;
    w.title = build::kProductName;
    return w;
  }();
  return c;
}

// Scripts may come only from the page's own origin and not inline, which is why the probe script
// is served under its own path instead of being written into the HTML. Inline styles are allowed.
std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; connect-src 'self' ipc:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'";
}

// Compares the whole name, case included, so a command that is not listed is refused:
// "plugin:window|set_title" gives false although other window commands are granted.
bool shell_command_granted(std::string_view name) {
  static constexpr std::string_view granted[] = {
      "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
      "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:dialog|open",
      "plugin:dialog|message", "plugin:event|listen", "plugin:event|unlisten", "plugin:log|log",
      "plugin:notification|notify", "plugin:shell|open",
  };
  for (auto g : granted)
    if (g == name) return true;
  return false;
}

// Matches the path exactly; "/index.html?x=1" would get the 404 answer.
AssetResponse serve_asset(std::string_view path) {
  if (path == "/" || path == "/index.html") {
    return {200,
            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", content_security_policy()}},
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kelvra</title></head>"
            "<body><h1>Kelvra</h1><pre id=\"out\"></pre><script src=\"/probe.js\"></script></body></html>"};
  }
  // The reply to call 1 triggers call 2, which logs it. Call 3 asks for a command the grant list
  // lacks, so its reply shows a refusal.
  if (path == "/probe.js") {
    // Calls the back end once through the native channel and shows the answer.
    return {200,
            {{"Content-Type", "text/javascript"}},
            "var n = window.__ZRV_NATIVE__; var out = document.getElementById('out');"
            "out.textContent = 'native ' + typeof n + ' webkit ' + typeof window.webkit + ' ipc ' + typeof window.zrv_ipc + '\\n';"
            "window.onerror = function (m) { out.textContent += 'error ' + m + '\\n'; };"
            "if (n) { n.reply = function (id, ok, v) { out.textContent += id + ' ' + ok + ' ' + JSON.stringify(v) + '\\n';"
            "  if (id === 1) n.post(JSON.stringify({id: 2, cmd: 'plugin:log|log', args: {level: 3, message: 'probe: ' + ok + ' ' + v.name}})); };"
            "  n.event = function (name, p) { out.textContent += 'event ' + name + ' ' + JSON.stringify(p) + '\\n'; };"
            "  n.post(JSON.stringify({id: 1, cmd: 'zrv_ping', args: {}}));"
            "  n.post(JSON.stringify({id: 3, cmd: 'plugin:window|set_title', args: {}})); }"};
  }
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
}

}  // namespace zrv::config
#endif
