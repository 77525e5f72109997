#pragma once
// Where the window "main" opens and how small it may be made, from the work area of the display it opens
// on (the display less its taskbars and docks). Decided apart from the toolkit, in logical pixels.
#include "config/app_config.hpp"

namespace zrv::config {

struct ScreenRect {
  int x = 0, y = 0;
  int width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct WindowPlacement {
  ScreenRect frame;  // the whole window, its border included, in screen coordinates
  int client_width = 0, client_height = 0;
  int min_client_width = 0, min_client_height = 0;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// The configured size, shrunk where the work area is smaller, and centred in the work area (whose origin
// is not (0,0) when a taskbar lies at the top or the left); the minimum size is shrunk the same way, so
// the trader can always reach the page's own title bar and buttons. `border` is what the system frame
// adds around the client area (nothing for a window without one). A work area without a size (a display
// that reports none) leaves the configured sizes, at the area's origin.
WindowPlacement place_main_window(const WindowConfig& window, const ScreenRect& work_area, int border_width = 0,
                                  int border_height = 0);

}  // namespace zrv::config
