// zrv_open_web_url: the default browser, signed in on the maker's own web site when asked.
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "build_config.hpp"
#include "commands/account/account_commands.hpp"
#include "error/app_error.hpp"
#include "http/service_url.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "settings/settings.hpp"
#include "sso/account_api.hpp"
#include "sso/session_state.hpp"

namespace zrv {
namespace {

constexpr std::string_view kToolsTarget = "zarvio_shell_lib::commands::tools";

// Hands the address to the system's handler, never through a command interpreter.
void start_browser(platform::Platform& p, const std::string& target) {
#ifdef _WIN32
  // By its full path in the system folder: a bare name would be looked up in the current folder.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
  platform::ProcessStart req;
  req.program = std::filesystem::path(std::wstring(dir, n)) / L"rundll32.exe";
  req.arguments = {"url.dll,FileProtocolHandler", target};
  p.processes->start(req);
#else
  p.opener->open_item(target);
#endif
}

}  // namespace

bool web_address_host(std::string_view url, std::string* host_out) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;  // no white space or control characters in an address
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  if (host_out) *host_out = text::ascii_lower(host);
  return true;
}

bool is_maker_web_host(std::string_view host, std::string_view domain) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);  // "example.com." names the same host
  if (domain.empty() || host.size() < domain.size()) return false;
  if (!text::ascii_iequals(host.substr(host.size() - domain.size()), domain)) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

std::string zrv_open_web_url(AppState& state, const ArgReader& args) {
  std::string url = args.text("url");
  bool with_sso = args.opt_boolean("withSso").value_or(false);

  std::string host;
  if (!web_address_host(url, &host)) throw AppError(ErrorKind::DeployInvalidPath, excerpt(url));

  std::string target = url;
  // The session is only ever handed to the maker's own web site.
  if (with_sso && is_maker_web_host(host, build::kWebDomain)) {
    Credentials creds = current_credentials(state);
    if (!creds.jwt.empty()) {
      try {
        if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
        std::string base = service_base_url(read_settings(state).advanced.manifest_endpoint);
        std::string signed_in = fetch_browser_sso_url(*state.http_client, base, creds.jwt, url);
        // The answer goes to the system's handler: only a web address, never a file or a program.
        if (!web_address_host(signed_in)) throw AppError(ErrorKind::Internal, "browser SSO url is not a web address");
        target = std::move(signed_in);
      } catch (const AppError& e) {
        log_warn(kToolsTarget, "[ZRV] browser SSO token failed, opening plain URL: " + app_error_message(e));
      }
    }
  }

  auto platform = state.platform ? state.platform : platform::make_default_platform();
  try {
    start_browser(*platform, target);
  } catch (const std::system_error& e) {
    throw AppError(ErrorKind::SystemIo, os_error_text(e.code()));
  }
  return "null";
}

}  // namespace zrv
