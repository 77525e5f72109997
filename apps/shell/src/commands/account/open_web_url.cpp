// zrv_open_web_url: the default browser, signed in through the maker's account service when asked.
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "commands/account/account_commands.hpp"
#include "error/app_error.hpp"
#include "http/web_address.hpp"
#include "platform/platform.hpp"
#include "sso/account_session.hpp"

namespace zrv {

std::string url_handler_address(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (const char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '"') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

platform::ProcessStart url_handler_start(const std::filesystem::path& system_dir, const std::string& address) {
  platform::ProcessStart req;
  req.program = system_dir / "rundll32.exe";
  req.arguments = {"url.dll,FileProtocolHandler", url_handler_address(address)};
  req.quoting = platform::Quoting::QuotedAfterFirst;
  return req;
}

namespace {

// Hands the address to the system's handler, never through a command interpreter.
void start_browser(platform::SystemServices& p, const std::string& target) {
#ifdef _WIN32
  // By its full path in the system folder: a bare name would be looked up in the current folder.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
  p.processes->start(url_handler_start(std::filesystem::path(std::wstring(dir, n)), target));
#else
  p.opener->open_item(target);
#endif
}

}  // namespace

std::string zrv_open_web_url(AppState& state, const ArgReader& args) {
  const std::string url = args.text("url");
  const bool with_sso = args.opt_boolean("withSso").value_or(false);
  if (!web_address_host(url)) throw AppError(ErrorKind::DeployInvalidPath, excerpt(url));
  const std::string target = browser_address(state, url, with_sso);

  auto platform = state.platform ? state.platform : platform::make_default_platform();
  try {
    start_browser(*platform, target);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

}  // namespace zrv
