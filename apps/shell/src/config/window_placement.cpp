#include "config/window_placement.hpp"

#include <algorithm>

namespace zrv::config {

WindowPlacement place_main_window(const WindowConfig& window, const ScreenRect& work_area, int border_width,
                                  int border_height) {
  WindowPlacement p{.frame = {},
                    .client_width = window.width,
                    .client_height = window.height,
                    .min_client_width = window.min_width,
                    .min_client_height = window.min_height};
  if (work_area.width > 0 && work_area.height > 0) {
    // At least one pixel of page, on a work area narrower than the border itself.
    const int room_width = std::max(1, work_area.width - border_width);
    const int room_height = std::max(1, work_area.height - border_height);
    p.client_width = std::min(p.client_width, room_width);
    p.client_height = std::min(p.client_height, room_height);
    p.min_client_width = std::min(p.min_client_width, room_width);
    p.min_client_height = std::min(p.min_client_height, room_height);
  }
  p.frame.width = p.client_width + border_width;
  p.frame.height = p.client_height + border_height;
  // A frame larger than the area (only the border can make it so) keeps its top-left corner in it.
  p.frame.x = work_area.x + std::max(0, (work_area.width - p.frame.width) / 2);
  p.frame.y = work_area.y + std::max(0, (work_area.height - p.frame.height) / 2);
  return p;
}

}  // namespace zrv::config
