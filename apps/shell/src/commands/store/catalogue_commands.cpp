#include "commands/store/catalogue_commands.hpp"

#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "core/log.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_json.hpp"
#include "manifest/manifest_loader.hpp"
#include "record/record.hpp"
#include "settings/settings.hpp"

namespace zrv {

std::string zrv_get_manifest(AppState& state, const ArgReader& args) {
  const bool force = args.opt_boolean("forceRefresh").value_or(false);
  return manifest_to_json(*load_manifest_shared(state, force));
}

std::string indicator_detail_url(std::string_view manifest_endpoint, std::string_view id) {
  return service_base_url(manifest_endpoint) + "/indicator/" + percent_encode(id);
}

IndicatorSummary fetch_indicator_detail(AppState& state, std::string_view id) {
  const std::string endpoint = read_settings(state).advanced.manifest_endpoint;
  const std::optional<std::string> token = session_access_token(state);
  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  HttpResponse resp;
  try {
    resp = state.http_client->send(authorized_get(indicator_detail_url(endpoint, id), token));
  } catch (const HttpClientError& e) {
    throw AppError(ErrorKind::NetworkHttp, e.text());
  }
  if (!resp.ok()) throw AppError(ErrorKind::ManifestNotFound, "indicator detail HTTP " + std::to_string(resp.status));
  try {
    return parse_indicator_summary_json(resp.body);
  } catch (const record::RecordError& e) {
    throw app_error_from_json(e.what());
  }
}

std::string zrv_get_indicator_detail(AppState& state, const ArgReader& args) {
  const std::string id = args.text("indicatorId");
  const IndicatorSummary found = find_item(*load_manifest_shared(state, false), id);
  try {
    return indicator_summary_to_json(fetch_indicator_detail(state, found.id));
  } catch (const AppError& e) {
    log_warn(kStoreLogTarget, "[ZRV] indicator detail fetch failed for " + id +
                                  ", fallback to manifest summary: " + app_error_message(e));
  }
  return indicator_summary_to_json(found);
}

}  // namespace zrv
