#include "manifest/manifest_loader.hpp"

#include <algorithm>
#include <cctype>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "deploy/deploy_job.hpp"
#include "http/http_client.hpp"
#include "http/service_url.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/catalogue_reply.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_json.hpp"
#include "record/record.hpp"
#include "settings/settings.hpp"
#include "sso/session_state.hpp"
#include "util/derived_memo.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

DerivedMemo<ManifestCacheEnvelope, Manifest>& filtered_memo() {
  static DerivedMemo<ManifestCacheEnvelope, Manifest> memo;
  return memo;
}

// The cached document without its demonstration entries. manifest.json normally holds none (they are
// removed before it is written), so the cached body itself is handed out; the filtered copy of a body
// that does hold some is kept with the envelope it came from.
std::shared_ptr<const Manifest> filtered(const std::shared_ptr<const ManifestCacheEnvelope>& cache) {
  return filtered_memo().of(cache, [](const std::shared_ptr<const ManifestCacheEnvelope>& c) {
    if (std::all_of(c->body.indicators.begin(), c->body.indicators.end(),
                    [](const IndicatorSummary& s) { return is_kept_indicator(s) && item_id_names_a_folder(s.id); }))
      return std::shared_ptr<const Manifest>(c, &c->body);
    Manifest m = c->body;
    filter_mock_indicators(m);
    drop_unnameable_items(m);
    return std::shared_ptr<const Manifest>(std::make_shared<const Manifest>(std::move(m)));
  });
}

// The same for a document whose entries were checked as it arrived: its body is handed out as it is,
// without looking at every item again.
std::shared_ptr<const Manifest> checked_on_arrival(const std::shared_ptr<const ManifestCacheEnvelope>& stored) {
  std::shared_ptr<const Manifest> document(stored, &stored->body);
  filtered_memo().keep(stored, document);
  return document;
}

// Whether "/mock/" occurs in the lower-cased compact JSON text of `value`.
bool names_mock_path(const record::CompactJson& value) { return text::ascii_icontains(value.text(), "/mock/"); }

bool starts_ascii_folded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_kept_indicator(const IndicatorSummary& item) {
  const bool demo = starts_ascii_folded(item.id, "mock-") || starts_ascii_folded(item.slug, "mock-") ||
                    text::ascii_icontains(item.id, "mock-kelvra") || text::ascii_icontains(item.slug, "mock-kelvra") ||
                    names_mock_path(item.packages);
  return !demo;
}

void filter_mock_indicators(Manifest& manifest) {
  std::erase_if(manifest.indicators, [](const IndicatorSummary& s) { return !is_kept_indicator(s); });
}

bool item_id_names_a_folder(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxItemIdBytes) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
  });
}

void drop_unnameable_items(Manifest& manifest) {
  std::vector<std::string> dropped;
  std::erase_if(manifest.indicators, [&](const IndicatorSummary& s) {
    if (item_id_names_a_folder(s.id)) return false;
    dropped.push_back(s.id);
    return true;
  });
  if (dropped.empty()) return;
  // The ids are the service's text: shown cut short, and the log escapes what they may carry.
  std::string shown;
  for (std::size_t i = 0; i < dropped.size() && i < 3; ++i) {
    std::string_view id = dropped[i];
    std::size_t end = 0;
    for (int n = 0; n < 40 && end < id.size(); ++n) text::next_code_point(id, end);
    shown += (i ? ", '" : "'") + std::string(id.substr(0, end)) + (end < id.size() ? "...'" : "'");
  }
  log_warn(kStoreLogTarget,
           "[ZRV] catalogue items dropped, their ids cannot name a folder: " + std::to_string(dropped.size()) + " (" +
               shown + (dropped.size() > 3 ? ", ..." : "") + ")");
}

Manifest empty_manifest() {
  Manifest m;
  m.manifest_version = 1;
  return m;
}

std::optional<std::string> session_access_token(const AppState& state) {
  // A copy taken under the sign-in state's read lock, released before any request.
  std::optional<std::string> jwt = current_jwt(state);
  if (jwt && jwt->empty()) return std::nullopt;
  return jwt;
}

Manifest load_manifest(AppState& state, bool force_refresh) { return *load_manifest_shared(state, force_refresh); }

std::shared_ptr<const Manifest> load_manifest_shared(AppState& state, bool force_refresh) {
  std::string endpoint;
  bool verify = true;
  {
    const Settings settings = read_settings(state);
    endpoint = settings.advanced.manifest_endpoint;
    verify = settings.advanced.verify_signatures;
  }
  const std::optional<std::string> token = session_access_token(state);
  const std::filesystem::path data_dir = data_dir_of(state);

  if (!verify) {
    log_warn(kStoreLogTarget,
             "[ZRV] manifest signature verification is disabled in the settings; the catalogue is not checked");
  }

  // A cache counts only when it was checked, or when nothing is checked.
  const auto trusted = [verify](const std::shared_ptr<const ManifestCacheEnvelope>& c) {
    return c && (c->signature_verified || !verify);
  };
  std::shared_ptr<const ManifestCacheEnvelope> cache = read_manifest_cache_shared(data_dir);
  const bool usable = trusted(cache);

  if (!force_refresh && usable) {
    if (const auto fetched = parse_rfc3339(cache->fetched_at)) {
      // Fresh while younger than the limit in whole seconds (the fraction dropped), a time in the future
      // included. Compared as time points: the age of a time centuries back does not fit in nanoseconds.
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      if (*fetched > now - std::chrono::seconds(kManifestFreshSeconds)) return filtered(cache);
    }
  }

  std::optional<std::string> validator;
  if (usable && !cache->etag.empty()) validator = cache->etag;

  if (!state.http_client) throw AppError(ErrorKind::Internal, "no HTTP client");
  // Once a new document has arrived, the one held in memory (its records and its reply) is let go before
  // the new one is read, so that a large catalogue is not held twice over; should the new one not read,
  // the cache is read from manifest.json again.
  const auto let_go_of_kept = [&cache] {
    cache.reset();
    filtered_memo().clear();
    forget_catalogue_reply();
    forget_kept_manifest_cache();
  };
  ManifestFetchOutcome outcome =
      fetch_manifest(*state.http_client, endpoint, token, verify, validator, state.signing_public_key, let_go_of_kept);

  if (auto* fresh = std::get_if<ManifestFresh>(&outcome)) {
    filter_mock_indicators(fresh->manifest);
    drop_unnameable_items(fresh->manifest);
    // The stored envelope is the one later loads get from memory: they hand out this same document. The
    // page's reply is made in the pass that writes the file, rather than in one of its own.
    CatalogueReplyWriter reply(data_dir);
    const auto stored =
        write_manifest_cache_shared(data_dir,
                                    ManifestCacheEnvelope{.fetched_at = fresh->fetched_at,
                                                          .etag = fresh->etag,
                                                          .signature_verified = fresh->signature_verified,
                                                          .body = std::move(fresh->manifest)},
                                    [&reply](std::string_view piece) { reply.append(piece); });
    if (state.events) {
      try {
        state.events->emit(kManifestUpdatedEvent, nlohmann::json{{"etag", fresh->etag}}.dump());
      } catch (...) {
        // The page may be gone; the document is stored all the same.
      }
    }
    std::shared_ptr<const Manifest> document = checked_on_arrival(stored);
    keep_catalogue_reply(document, reply.finish());
    // The catalogue moved on: the packages it no longer names can never be installed again.
    remove_packages_not_named(data_dir, *document);
    return document;
  }
  if (std::holds_alternative<ManifestNotModified>(outcome)) {
    if (usable) return filtered(cache);
    return std::make_shared<const Manifest>(empty_manifest());
  }
  const AppError& err = std::get<AppError>(outcome);
  // The cache let go of for a new document that then did not read is read from manifest.json again.
  if (usable && !cache) cache = read_manifest_cache_shared(data_dir);
  if (trusted(cache)) {
    log_warn(kStoreLogTarget, "[ZRV] manifest fetch failed, fallback to cache: " + app_error_message(err));
    return filtered(cache);
  }
  throw err;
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
    HttpRequest req = authorized_get(indicator_detail_url(endpoint, id), token);
    req.max_body_bytes = kItemDetailReplyLimit;
    resp = state.http_client->send(req);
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

}  // namespace zrv
