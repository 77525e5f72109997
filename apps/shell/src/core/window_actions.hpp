#pragma once
// The page's window requests ("plugin:window|<action>"), each named once: the grant, the page-call
// router and the window shell use these constants. A page test reads this file and checks the page's
// list (ui/src/lib/window.ts) and the mock bridge's grant against it: keep one
// `inline constexpr std::string_view` per line.
#include <array>
#include <string_view>

namespace zrv {

inline constexpr std::string_view kWindowMinimize = "minimize";
inline constexpr std::string_view kWindowToggleMaximize = "toggle_maximize";
inline constexpr std::string_view kWindowMaximize = "maximize";
inline constexpr std::string_view kWindowUnmaximize = "unmaximize";
// A close request, subject to the close rule.
inline constexpr std::string_view kWindowClose = "close";
inline constexpr std::string_view kWindowStartDragging = "start_dragging";
// The title bar's double click.
inline constexpr std::string_view kWindowInternalToggleMaximize = "internal_toggle_maximize";
inline constexpr std::string_view kWindowShow = "show";
inline constexpr std::string_view kWindowHide = "hide";

// Every action the shell carries out; any other is refused as not found.
inline constexpr std::array<std::string_view, 9> kWindowActions = {
    kWindowMinimize,      kWindowToggleMaximize,         kWindowMaximize, kWindowUnmaximize, kWindowClose,
    kWindowStartDragging, kWindowInternalToggleMaximize, kWindowShow,     kWindowHide,
};

// The ones the page's title bar calls, in the order of the page's shell commands.
inline constexpr std::array<std::string_view, 5> kPageWindowActions = {
    kWindowMinimize, kWindowToggleMaximize, kWindowClose, kWindowStartDragging, kWindowInternalToggleMaximize,
};

}  // namespace zrv
