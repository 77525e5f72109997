#include "deploy/install_pipeline.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/item_package.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_loader.hpp"
#include "manifest/signature_text.hpp"
#include "record/record.hpp"
#include "deploy/terminal_journal.hpp"
#include "settings/settings.hpp"
#include "sniffer/terminal_lookup.hpp"
#include "telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace zrv {

const record::Schema& record_schema(record::Tag<DownloadTicket>) {
  using T = DownloadTicket;
  static const record::Schema s{"DownloadTicket",
                                {
                                    record::required<&T::url>("url"),
                                    record::optional<&T::sha256>("sha256"),
                                    record::optional<&T::size_bytes>("sizeBytes"),
                                }};
  return s;
}

DownloadTicket read_download_ticket(std::string_view body) { return record::read_bytes<DownloadTicket>(body); }

namespace {

// A download ticket is an address, a digest and a size.
constexpr std::uint64_t kDownloadTicketReplyLimit = 64u << 10;

bool is_https(std::string_view url) { return url.size() >= 8 && text::ascii_iequals(url.substr(0, 8), "https://"); }

// Applies the service's download ticket to the package, when the service gives one.
void apply_download_ticket(AppState& state, const std::string& item_id, Platform platform, IndicatorPackage& pkg) {
  const std::string endpoint = read_settings(state).advanced.manifest_endpoint;
  const auto url = download_ticket_url(endpoint, item_id, platform_text(platform));
  if (!url) return;
  std::optional<std::string> token = session_access_token(state);
  if (token && token->empty()) token.reset();
  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  // The status is judged as soon as the head is in: a 401 ends the install and no other error answer's
  // body is read; a body that breaks off after a 2xx head is a ticket that cannot be read.
  long status = 0;
  std::string body;
  try {
    HttpRequest req = authorized_get(*url, token);
    req.max_body_bytes = kDownloadTicketReplyLimit;
    state.http_client->send_streaming(
        req, [&](std::string_view chunk) { body.append(chunk); },
        [&](long s, const HttpHeaders&) {
          status = s;
          if (s == 401) throw AppError(ErrorKind::AuthUnauthorized);
          if (s < 200 || s >= 300) throw HttpClientError("status " + std::to_string(s));
        });
  } catch (const HttpClientError& e) {
    if (status == 0) {
      log_warn(kStoreLogTarget, "[ZRV] download ticket failed, fallback to manifest package url: " + e.text());
    } else if (status < 200 || status >= 300) {
      log_warn(kStoreLogTarget,
               "[ZRV] download ticket returned HTTP " + std::to_string(status) + ", fallback to manifest package url");
    } else {
      log_warn(kStoreLogTarget, "[ZRV] download ticket parse failed, fallback to manifest package url: " + e.text());
    }
    return;
  }
  DownloadTicket t;
  try {
    t = read_download_ticket(body);
  } catch (const std::exception& e) {
    log_warn(kStoreLogTarget,
             std::string("[ZRV] download ticket parse failed, fallback to manifest package url: ") + e.what());
    return;
  }
  if (text::trim_unicode_space(t.url).empty()) return;
  // A package is only ever fetched over TLS: a ticket pointing anywhere else is not followed.
  if (!is_https(text::trim_unicode_space(t.url))) {
    log_warn(kStoreLogTarget, "[ZRV] download ticket parse failed, fallback to manifest package url: url is not https");
    return;
  }
  if (t.sha256 && !text::trim_unicode_space(*t.sha256).empty()) {
    // The catalogue is signed and the ticket is not: a ticket may say where the package lies, but a
    // digest the catalogue names is the one the package must have.
    const std::string_view named = text::trim_unicode_space(pkg.sha256);
    const std::string_view offered = text::trim_unicode_space(*t.sha256);
    if (!named.empty() && !text::ascii_iequals(named, offered))
      throw AppError::sha256_mismatch(std::string(named), std::string(offered));
    if (named.empty()) pkg.sha256 = *t.sha256;
  }
  pkg.url = t.url;
  if (t.size_bytes) pkg.size_bytes = *t.size_bytes;
}

}  // namespace

InstallResult run_install_pipeline(AppState& state, const std::string& indicator_id,
                                   const std::string& target_terminal_id, std::string_view mode) {
  IndicatorSummary item;
  {
    const auto manifest = load_manifest_shared(state, false);
    item = find_item(*manifest, indicator_id);
  }
  const TerminalInfo terminal = find_terminal(state, target_terminal_id);
  if (terminal.is_running) throw AppError(ErrorKind::DeployMt4Running, terminal.id);
  IndicatorPackage pkg = package_for_platform(item, terminal.platform);
  apply_download_ticket(state, item.id, terminal.platform, pkg);
  const std::string platform(platform_text(terminal.platform));

  const std::string job_id = new_install_job_id();
  DeployJob job{indicator_id,     item.version, std::move(pkg), terminal, &state, state.http_client.get(),
                item.version_code};
  log_info(kDeployLogTarget,
           "[ZRV] deploy.start indicator=" + indicator_id + " version=" + item.version + " terminal=" + terminal.id);
  std::optional<InstallResult> result;
  std::optional<AppError> failure;
  try {
    result = run_deploy_job(job, job_id, change_recovery(state));
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    // Whatever went wrong, the page still gets its "done" stage and telemetry its outcome.
    failure = AppError(ErrorKind::Internal, exception_text(e));
  }
  emit_install_stage(state, job_id, indicator_id, "done");
  nlohmann::json data = {{"indicatorId", indicator_id}, {"version", item.version}, {"platform", platform}};
  if (failure) {
    log_warn(kDeployLogTarget,
             "[ZRV] deploy.fail indicator=" + indicator_id + " reason=" + app_error_message(*failure));
    data["errorCode"] = std::string(app_error_code(*failure));
    record_telemetry_event(state, std::string(mode) + "_failed", std::move(data));
    throw *failure;
  }
  record_telemetry_event(state, std::string(mode) + "_done", std::move(data));
  return *result;
}

}  // namespace zrv
