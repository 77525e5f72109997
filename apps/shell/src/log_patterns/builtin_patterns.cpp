// The built-in table of known MetaTrader log messages, carried inside the program as a JSON text in
// the same form as the user's log-patterns.json.
#include "log_patterns/log_patterns.hpp"

namespace zrv {

// Each entry pairs a regular expression with a category, a severity and hints in two languages.
// The $1 in a hint goes with the pattern's first group, so a group put in front of it would change
// the hint: in "cannot open file 'a.csv'" group 1 is a.csv. Groups that only make words optional
// are numbered too: in dll_imports_not_allowed group 1 is the imports part, unset for "DLL not
// allowed". ex4_compile_incompatible captures a name in just one of its two alternatives, and its
// hints use no $1. An action is optional; only the two file_access entries carry one.
std::string_view builtin_pattern_file_text() noexcept {
  // The json delimiter is needed because the text itself contains a closing parenthesis followed
  // by a quote, first at the end of the expert_removed pattern; a raw string without a delimiter
  // would end there. C++ leaves the backslashes alone: \" in a hint reaches the JSON parser as its
  // escape for a quote, and a regex backslash would have to be doubled, \\d for \d. A C++ comment
  // cannot be put among the entries, as it would become part of the JSON. The compiler does not
  // check the JSON, so a missing comma still builds and shows only when the text is parsed.
  static constexpr std::string_view kText = R"json({
  "schemaVersion": 1,
  "generatedAt": "2026-05-02T00:00:00Z",
  "note": "Known MetaTrader 4 and 5 terminal log messages, with bilingual hints for users.",
  "patterns": [
    {
      "id": "cannot_open_file",
      "pattern": "cannot open file '([^']+)'",
      "category": "file_access",
      "severity": "error",
      "hintZh": "文件 $1 打不开。可能是路径不存在、文件被占用，或被杀毒软件拦截。请到 MQL4/Files 下确认文件确实存在，并检查权限。",
      "hintEn": "Cannot open file $1. The file may not exist, is locked by another process, or blocked by antivirus. Check MQL4/Files to confirm the file is present and readable.",
      "action": {
        "kind": "open_mql_files",
        "label": "MQL4/Files"
      }
    },
    {
      "id": "dll_imports_not_allowed",
      "pattern": "DLL (imports? )?(is |are )?not allowed",
      "category": "config",
      "severity": "error",
      "hintZh": "DLL 调用被禁用。在 MT4 菜单栏：工具 → 选项 → EA → 勾选 \"允许导入 DLL\"，然后重新加载 EA。",
      "hintEn": "DLL imports are disabled. In MT4: Tools → Options → Expert Advisors → tick \"Allow DLL imports\" and reload the EA."
    },
    {
      "id": "expert_removed",
      "pattern": "expert .*was (removed|deleted)",
      "category": "expert_lifecycle",
      "severity": "warn",
      "hintZh": "EA 被移除。常见原因：终端被关闭、切换品种、用户手动卸载。如果 EA 本应持续运行，请检查 AutoTrading 按钮是否开启。",
      "hintEn": "Expert Advisor was removed. Common causes: terminal closed, chart symbol changed, or user unloaded. If the EA should keep running, confirm AutoTrading is enabled."
    },
    {
      "id": "trading_disabled",
      "pattern": "(trading is disabled|automated trading is disabled|autotrading is disabled)",
      "category": "config",
      "severity": "error",
      "hintZh": "自动交易被禁用。点击顶部工具栏的 \"AutoTrading\" 按钮开启。如果是全局禁用，到工具 → 选项 → EA 中勾选 \"允许自动交易\"。",
      "hintEn": "Automated trading is disabled. Click \"AutoTrading\" in the toolbar. For the global setting: Tools → Options → Expert Advisors → tick \"Allow automated trading\"."
    },
    {
      "id": "invalid_stops",
      "pattern": "invalid stops",
      "category": "order",
      "severity": "error",
      "hintZh": "止损/止盈价格不合法。常见原因：距离当前价太近（小于 broker 的 stop level），或方向反了。查日志上下文获取具体品种和价格。",
      "hintEn": "Invalid SL/TP prices. Common causes: too close to market (below broker's stop level) or wrong direction. Check the surrounding log lines for symbol and price details."
    },
    {
      "id": "not_enough_money",
      "pattern": "not enough money",
      "category": "order",
      "severity": "error",
      "hintZh": "保证金不足。减小手数或补充账户资金后重试。",
      "hintEn": "Not enough free margin. Reduce lot size or deposit additional funds."
    },
    {
      "id": "trade_context_busy",
      "pattern": "trade context (is )?busy",
      "category": "order",
      "severity": "warn",
      "hintZh": "交易通道繁忙（通常由多个 EA 或手动操作同时下单导致）。在代码里加 GlobalVariableSet + 重试等待机制即可解决。",
      "hintEn": "Trade context is busy (multiple EAs or manual orders competing). Implement a retry loop or GlobalVariable-based mutex in your EA."
    },
    {
      "id": "off_quotes",
      "pattern": "off quotes",
      "category": "order",
      "severity": "warn",
      "hintZh": "报价不可交易（市场暂停 / 流动性不足 / broker 冻结）。等几秒重试；交易会话外的情况很常见。",
      "hintEn": "Prices are off-quote (market halt, low liquidity, broker freeze). Retry after a few seconds; common outside main trading sessions."
    },
    {
      "id": "requote",
      "pattern": "requote",
      "category": "order",
      "severity": "info",
      "hintZh": "价格重报。市价单滑点超出容忍范围。考虑用 Pending 单或增大 slippage 参数。",
      "hintEn": "Requote received. Market-order slippage exceeded tolerance. Consider pending orders or a higher slippage value."
    },
    {
      "id": "no_connection",
      "pattern": "no connection",
      "category": "network",
      "severity": "error",
      "hintZh": "终端未连接到服务器。检查网络、broker 服务器地址是否可达，以及账号密码是否正确。",
      "hintEn": "Terminal not connected to the trade server. Check your network, server address reachability, and credentials."
    },
    {
      "id": "array_out_of_range",
      "pattern": "array out of range",
      "category": "code",
      "severity": "error",
      "hintZh": "数组越界。通常是 iBars/CopyBuffer 返回数据不够时没判空。升级 EA/指标到最新版本，或联系作者。",
      "hintEn": "Array out of range. Usually a missing bounds check when iBars/CopyBuffer returns fewer bars. Update the indicator/EA or contact its author."
    },
    {
      "id": "zero_divide",
      "pattern": "(zero divide|divide by zero)",
      "category": "code",
      "severity": "error",
      "hintZh": "除零错误。EA/指标内部出现 0 作为除数的情况。需要修复源码或更新版本。",
      "hintEn": "Division by zero in EA/indicator logic. The code needs a fix or version update."
    },
    {
      "id": "function_not_allowed",
      "pattern": "function '([^']+)' is not allowed",
      "category": "config",
      "severity": "error",
      "hintZh": "函数 $1 被禁用。通常是在测试器中使用了实盘才能调用的函数，或 WebRequest 的 URL 不在白名单。检查工具 → 选项 → EA → WebRequest 白名单。",
      "hintEn": "Function $1 is not allowed. Often caused by live-only calls in the tester, or a WebRequest URL missing from the allowlist in Tools → Options → Expert Advisors."
    },
    {
      "id": "indicator_too_slow",
      "pattern": "indicator is too slow",
      "category": "performance",
      "severity": "warn",
      "hintZh": "指标计算过慢，影响图表响应。可以考虑减小历史数据量，或优化 OnCalculate 内的循环。",
      "hintEn": "Indicator calculation is too slow and blocks the chart. Reduce history range or optimize OnCalculate loops."
    },
    {
      "id": "experts_disabled",
      "pattern": "experts? (are )?disabled",
      "category": "config",
      "severity": "error",
      "hintZh": "EA 被全局禁用。打开工具 → 选项 → EA → 勾选 \"允许自动交易\" 再重新加载。",
      "hintEn": "Experts are disabled globally. Tools → Options → Expert Advisors → tick \"Allow automated trading\" and reload."
    },
    {
      "id": "login_failed",
      "pattern": "(login failed|authorization failed)",
      "category": "auth",
      "severity": "error",
      "hintZh": "账号登录失败。请核对账号、密码、服务器名是否正确。密码区分大小写。",
      "hintEn": "Account login failed. Verify account number, password, and server name (passwords are case-sensitive)."
    },
    {
      "id": "ex4_compile_incompatible",
      "pattern": "'([^']+)' is not a supported version|incompatible .* version",
      "category": "version",
      "severity": "error",
      "hintZh": "ex4/ex5 版本不兼容当前终端 build。请升级 MT4/MT5 到最新版本，或让指标作者重新编译。",
      "hintEn": "ex4/ex5 is incompatible with the current terminal build. Update MT4/MT5 or ask the indicator author to recompile."
    },
    {
      "id": "server_disconnected",
      "pattern": "(server disconnected|connection to (the )?server (is )?lost)",
      "category": "network",
      "severity": "warn",
      "hintZh": "与服务器断开连接。短暂断开通常会自动恢复；如果持续断开，检查 broker 服务器状态和本地网络。",
      "hintEn": "Disconnected from the trade server. Transient drops usually auto-recover; if persistent, check the broker's server status and your network."
    },
    {
      "id": "trade_timeout",
      "pattern": "trade timeout",
      "category": "network",
      "severity": "warn",
      "hintZh": "下单超时。常见于网络抖动或 broker 回包慢。EA 应该有超时重试逻辑。",
      "hintEn": "Order operation timed out. Usually due to network jitter or slow broker response. The EA should have retry logic."
    },
    {
      "id": "file_write_error",
      "pattern": "file write (error|failed)",
      "category": "file_access",
      "severity": "error",
      "hintZh": "文件写入失败。检查 MQL4/Files 是否可写，并关闭占用该文件的其他程序。",
      "hintEn": "File write failed. Check MQL4/Files is writable, and close any other program locking the file.",
      "action": {
        "kind": "open_mql_files",
        "label": "MQL4/Files"
      }
    }
  ]
}
)json";
  // The view points into the literal, which has static storage, so a caller may keep it for the
  // whole run and has nothing to free; a pointer and a length are returned and no characters are
  // copied. The length was counted at compile time up to the terminating zero, so it covers
  // everything from the opening brace to the line break after the closing one. Nothing is
  // allocated or set up at run time, so the function can keep its noexcept promise and be called
  // from several threads at once, or while other static objects are still being built.
  return kText;
}

}  // namespace zrv
