#pragma once
// The program's fixed configuration: identity, the main window, the page's content policy and the
// shell commands the page is granted. Everything here is decided when the program is built.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::config {

struct AppIdentity {
  std::string product_name;  // also the window title
  std::string version;
  std::string identifier;
  std::string executable;
  std::string company;
  std::string authors;
  std::string description;
  std::string copyright;
};
const AppIdentity& app_identity();

// The one window. Members not set by the configuration keep the shell's defaults written here.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // the embedded page document
  std::string title;
  int width = 1280, height = 800;
  int min_width = 1024, min_height = 640;
  bool decorations = false;  // the page draws its own title bar
  bool centered = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};
const WindowConfig& main_window_config();

// Whether the web engine paints the page on the CPU: on a computer without a graphics device (no render
// node in `device_folder`, /dev/dri on Linux) its GPU painting runs on the software rasteriser, which
// compiles the shaders of each kind of drawing anew at every start, and the first screen waits for that.
bool web_engine_paints_on_cpu(const std::filesystem::path& device_folder);

// The five directives without script hashes: default-src, img-src, connect-src, style-src, script-src.
std::string content_security_policy();
// The policy sent with the page document: script-src also allows the shell's injected script and
// the document's inline theme script by their SHA-256 hashes.
std::string page_content_security_policy();

// "'sha256-<base64>'" for a script text.
std::string script_hash_source(std::string_view script);
// The script the window shell injects at document start (the page's native bridge object).
std::string_view native_bridge_script();
// Hash sources of the two inline scripts the page may run (the theme one is empty when the
// embedded document has no inline script).
std::string native_bridge_script_hash();
std::string theme_script_hash();

// The page's permissions for the shell's own page commands, named "plugin:" + plug-in + "|" +
// command ("plugin:window|minimize"). Only the window "main" showing the locally served page has
// grants; "zrv_" commands are not shell commands and go to the dispatcher unchecked.
bool shell_command_granted(std::string_view name);
bool shell_command_granted(std::string_view window_label, bool local_page, std::string_view name);
// Every granted command name, sorted.
std::span<const std::string_view> granted_shell_commands();
// The granted commands that the page's own code calls.
std::span<const std::string_view> page_shell_commands();

// The default window icon, also the tray's: 16 x 16 RGBA pixels (1,024 bytes), row by row.
inline constexpr int kWindowIconSize = 16;
std::span<const unsigned char> default_window_icon_rgba();

// The bundle's icon files (apps/shell/icons/), in order.
std::span<const std::string_view> bundle_icons();

// The updater plug-in's configuration: registered but inactive.
struct UpdaterConfig {
  bool active = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
};
const UpdaterConfig& updater_config();

}  // namespace zrv::config
