/*
 * Supplies the shell's build-time settings: identity, window, content policy, icons, updater and
 * the page's command grants. The grant and page-command tables, the identity, the window and
 * updater settings and the bridge script's hash are function-local statics, built on first call
 * and kept until exit, so the spans and references handed out stay valid. The policy strings are
 * put together anew on each call from build constants and script hashes. A grant check goes from
 * the window label and page origin to a binary search in the sorted grant table.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "build_config.hpp"
#include "config/embedded_assets.hpp"
#include "core/window_actions.hpp"
#include "util/crypto.hpp"

namespace zrv::config {
namespace {

// Used for both the identity and the window title, so the two cannot differ.
constexpr std::string_view kProductName = "Kelvra工具箱";

// What each plug-in's granted permission sets allow (core window: its default set plus the window
// actions, which the table adds from their one list; shell: open only). Nothing of the updater or autostart plug-ins,
// and no window command that changes size, position, title, decorations or full-screen state.
struct PluginGrant {
  std::string_view plugin;
  // Bare command names; GrantTable adds the prefix. The list does not own its array, which lives
  // as long as kGrants does.
  std::initializer_list<std::string_view> commands;
};

// Row order is free, since GrantTable sorts the result. The window row lists queries only; actions
// come from kWindowActions.
const PluginGrant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "theme",
      "title"}},
    {"dialog", {"message", "open", "save"}},
    {"log", {"log"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"shell", {"open"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
};

// storage owns the full names and names holds views into it, so storage must not change once names
// is filled. A copy's views would still point into the source object, which is why grant_table
// hands out a reference.
struct GrantTable {
  std::vector<std::string> storage;
  std::vector<std::string_view> names;
  GrantTable() {
    // The row {"shell", {"open"}} becomes "plugin:shell|open".
    for (const auto& g : kGrants)
      for (auto c : g.commands) storage.push_back("plugin:" + std::string(g.plugin) + "|" + std::string(c));
    for (auto a : kWindowActions) storage.push_back("plugin:window|" + std::string(a));
    // Sorting comes first because unique drops only neighbouring duplicates and
    // shell_command_granted searches by halves.
    std::sort(storage.begin(), storage.end());
    storage.erase(std::unique(storage.begin(), storage.end()), storage.end());
    // Taken last: growing, sorting or erasing storage would leave earlier views dangling.
    names.assign(storage.begin(), storage.end());
  }
};

const GrantTable& grant_table() {
  static const GrantTable t;
  return t;
}

// The shell commands the page itself calls: its title bar's window actions, then these.
constexpr std::array<std::string_view, 4> kPageOtherCommands = {"plugin:dialog|open", "plugin:dialog|message",
                                                                "plugin:event|listen", "plugin:event|unlisten"};

// Same ownership scheme as GrantTable, but in list order and unsorted, so it is not fit for a
// binary search.
struct PageCommands {
  std::vector<std::string> storage;
  std::vector<std::string_view> names;
  PageCommands() {
    for (auto a : kPageWindowActions) storage.push_back("plugin:window|" + std::string(a));
    storage.insert(storage.end(), kPageOtherCommands.begin(), kPageOtherCommands.end());
    names.assign(storage.begin(), storage.end());
  }
};

const PageCommands& page_commands() {
  static const PageCommands t;
  return t;
}

// Injected by the window shell at document start, before any page script runs: the page's native
// channel over the web view's script message handler "zrv_ipc". The page attaches reply() and event().
constexpr std::string_view kNativeBridgeScript = R"JS((function () {
  if (window.__ZRV_NATIVE__) return;
  var channel = window.zrv_ipc || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zrv_ipc)
      || (window.chrome && window.chrome.webview);
  window.__ZRV_NATIVE__ = { post: function (text) { channel.postMessage(String(text)); } };
})();)JS";

// Strips "/manifest" (9 characters) from the end, then trailing slashes: "host/v1//manifest"
// becomes "host/v1/" and then "host/v1". Callers can therefore append a path that starts with "/".
std::string service_base() {
  std::string s = build::kDefaultManifestEndpoint;
  while (s.size() >= 9 && s.compare(s.size() - 9, 9, "/manifest") == 0) s.resize(s.size() - 9);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The values fill AppIdentity by position and all its members are strings, so a swapped pair would
// still compile. Keep this order equal to the struct's.
const AppIdentity& app_identity() {
  static const AppIdentity id{
      std::string(kProductName),
      build::kVersion,
      "com.norvalix.zarvio",
      "zarvio_shell",
      "norvalix",
      std::string("norvalix <support@") + build::kWebDomain + ">",
      "Toolbox for MetaTrader 4/5 terminals: indicators, expert advisors, terminals and calculators",
      "Copyright (C) norvalix. All rights reserved.",
  };
  return id;
}

// Only the title is set here; every other value comes from the member defaults of WindowConfig.
const WindowConfig& main_window_config() {
  static const WindowConfig w = [] {
    WindowConfig c;
    c.title = std::string(kProductName);
    return c;
  }();
  return w;
}

// The error_code overloads report through ec instead of throwing. A missing or unreadable folder
// ends the loop and counts as having no render node, so the answer is true. "renderD128" gives
// false, while "card0" alone does not.
bool web_engine_paints_on_cpu(const std::filesystem::path& device_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(device_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

// script-src must stay the last directive, with no closing semicolon, because
// page_content_security_policy appends its hashes to the end of this string. The "*." pattern
// covers subdomains but not the bare domain itself.
std::string content_security_policy() {
  const std::string web = std::string("https://*.") + build::kWebDomain;
  const std::string dl = std::string("https://") + build::kDownloadHost;
  const std::string vendor = std::string("https://") + build::kVendorDownloadHost;
  return "default-src 'self'; img-src 'self' data: " + web + " " + dl +
         "; connect-src 'self' ipc: " + build::kIpcOrigin + " " + web + " " + dl + " " + vendor +
         "; style-src 'self' 'unsafe-inline'; script-src 'self'";
}

// The hashes land in script-src because that directive ends the base policy. An absent theme
// script adds nothing, not even a space.
std::string page_content_security_policy() {
  std::string p = content_security_policy() + " " + native_bridge_script_hash();
  const std::string theme = theme_script_hash();
  if (!theme.empty()) p += " " + theme;
  return p;
}

// The browser hashes the exact script text, so `script` must match the executed text byte for
// byte; one changed space gives another hash and the script is blocked.
std::string script_hash_source(std::string_view script) { return "'sha256-" + base64_encode(sha256(script)) + "'"; }

std::string_view native_bridge_script() { return kNativeBridgeScript; }

// Computed from the same constant that native_bridge_script returns, so an edit to the script
// carries over to the policy by itself.
std::string native_bridge_script_hash() {
  static const std::string h = script_hash_source(kNativeBridgeScript);
  return h;
}

// The embedded value is already base64 and only needs the quotes and prefix.
std::string theme_script_hash() {
  const std::string_view b64 = embedded::kInlineScriptSha256;
  return b64.empty() ? std::string() : "'sha256-" + std::string(b64) + "'";
}

bool shell_command_granted(std::string_view name) { return shell_command_granted("main", true, name); }

// Label and origin are checked before the name, so another window or a remote page is refused
// whatever it asks for. The name must match in full and in case: "plugin:shell|open" passes,
// "plugin:shell|Open" does not.
bool shell_command_granted(std::string_view window_label, bool local_page, std::string_view name) {
  if (window_label != "main" || !local_page) return false;
  const auto& names = grant_table().names;
  return std::binary_search(names.begin(), names.end(), name);
}

std::span<const std::string_view> granted_shell_commands() { return grant_table().names; }

std::span<const std::string_view> page_shell_commands() { return page_commands().names; }

// A view of the embedded pixels, not a copy. An icon of another size also needs kWindowIconSize
// changed.
std::span<const unsigned char> default_window_icon_rgba() {
  return {embedded::kWindowIconRgba, embedded::kWindowIconRgbaSize};
}

std::span<const std::string_view> bundle_icons() {
  // Static because the returned span only points at the array.
  static constexpr std::string_view icons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.ico", "icons/icon.png"};
  return icons;
}

const UpdaterConfig& updater_config() {
  // Shares its base with the manifest endpoint: "host/v1/manifest" leads to "host/v1/self-update".
  static const UpdaterConfig u{false, {service_base() + "/self-update"}, ""};
  return u;
}

}  // namespace zrv::config
