/*
 * Builds the two-language text for a start without a web view, and decides what follows when one
 * of its processes ends later. The two parts share nothing; only the recovery keeps state, in two
 * flags that are never cleared.
 */
#include "lib/web_view_failure.hpp"

namespace zrv {

std::string web_engine_failure_message(std::string_view product, bool runtime_present, std::string_view why) {
  const std::string p(product), page(kWebViewRuntimePage), w(why);
  if (!runtime_present) {
    return p +
           "需要系统网页视图组件 Microsoft Edge WebView2 Runtime 才能显示窗口，但这台电脑上没有安装它。\n"
           "请从微软的 WebView2 下载页面安装“常青版”(Evergreen) 运行时，然后重新启动本程序：\n" +
           page + "\n\n" + p +
           " needs the system web view, the Microsoft Edge WebView2 Runtime, which is not installed on this "
           "computer. Install the Evergreen runtime from Microsoft's WebView2 download page and start the "
           "program again:\n" +
           page + "\n\n(" + w + ")";
  }
  return p + "无法启动系统网页视图组件 Microsoft Edge WebView2 Runtime（已安装）：\n" + w +
         "\n请重新启动本程序；如果问题仍然存在，请重新启动电脑，或在“设置 > 应用”中修复该运行时。\n\n" + p +
         " could not start the system web view, the Microsoft Edge WebView2 Runtime, which is installed: " + w +
         ".\nStart the program again; if this keeps happening, restart the computer or repair the runtime "
         "under Settings > Apps.";
}

WebProcessAction WebProcessRecovery::on_failure(WebProcessKind kind) {
  // After one report every later failure is ignored, so the user is told once per object.
  if (kind == WebProcessKind::Other || reported_) return WebProcessAction::Ignore;
  // Page three times gives Reload, Report, Ignore; Browser first gives Report at once, and a Page
  // after it Ignore.
  if (kind == WebProcessKind::Page && !reloaded_) {
    reloaded_ = true;
    return WebProcessAction::Reload;
  }
  reported_ = true;
  return WebProcessAction::Report;
}

}  // namespace zrv
