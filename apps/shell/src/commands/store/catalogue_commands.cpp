#include "commands/store/catalogue_commands.hpp"

#include "core/data_root.hpp"
#include "error/app_error.hpp"
#include "core/log.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/catalogue_reply.hpp"
#include "manifest/manifest_json.hpp"
#include "manifest/manifest_loader.hpp"

namespace zrv {

std::string zrv_get_manifest(AppState& state, const ArgReader& args) {
  const bool force = args.opt_boolean("forceRefresh").value_or(false);
  const std::optional<std::string> known = args.opt_text("knownDigest");
  const auto reply = catalogue_reply(load_manifest_shared(state, force), data_dir_of(state));
  // The kept text itself goes out, read piece by piece as it is sent: a copy of a large catalogue for
  // each call would take longer than everything else the call does.
  if (!known) {
    args.reply_shared({.head = {}, .kept = reply->text, .tail = {}});
    return {};
  }
  CatalogueReplyFrame frame = catalogue_reply_frame(*reply, *known);
  if (!frame.with_catalogue) return std::move(frame.head);
  args.reply_shared({.head = std::move(frame.head), .kept = reply->text, .tail = std::move(frame.tail)});
  return {};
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
