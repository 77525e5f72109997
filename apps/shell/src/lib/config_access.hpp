#pragma once
// The application configuration and the embedded page, as the config module declares them. Until that
// module is part of the build, a small stand-in with the same interface is used (config_standin.cpp).
#if __has_include("config/app_config.hpp") && __has_include("config/assets.hpp")
#include "config/app_config.hpp"
#include "config/assets.hpp"
#else
#define ZRV_CONFIG_STANDIN 1
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrv::config {
struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1280, height = 800, min_width = 1024, min_height = 640;
  bool decorations = false;
  bool centered = true;
};
const WindowConfig& main_window_config();
std::string content_security_policy();
bool shell_command_granted(std::string_view name);

struct AssetResponse {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
AssetResponse serve_asset(std::string_view path);
}  // namespace zrv::config
#endif
