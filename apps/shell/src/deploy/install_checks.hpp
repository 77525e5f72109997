#pragma once
// The read-only questions about installing: which installed items the catalogue has a newer version of,
// and how installing an item would clash with what a terminal already holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/library.hpp"
#include "manifest/catalogue.hpp"
#include "record/record.hpp"
#include "sniffer/terminal_info.hpp"

namespace zrv {

// An installed item with a newer catalogue version.
struct UpdateInfo {
  std::string indicator_id;
  std::string terminal_id;
  std::string current_version;
  std::string latest_version;
  std::uint64_t size_bytes = 0;
};

const record::Schema& record_schema(record::Tag<UpdateInfo>);

// One clash of an install with a terminal's items; the keys a kind does not use are left out.
struct InstallConflict {
  std::string kind;
  std::string severity;
  std::optional<std::string> other_indicator_id;
  std::optional<std::vector<std::string>> conflicting_files;
  std::string i18n_key;
  std::optional<std::string> installed_version;
  std::string incoming_version;
};

const record::Schema& record_schema(record::Tag<InstallConflict>);

struct ConflictReport {
  std::string indicator_id;
  std::string target_terminal_id;
  std::vector<InstallConflict> conflicts;
};

const record::Schema& record_schema(record::Tag<ConflictReport>);

// The installed items whose catalogue entry has a higher version code, in library order. Their size is
// that of the entry's first package (in key order): its "sizeBytes", else "size_bytes", when that is a
// non-negative integer; otherwise 0.
std::vector<UpdateInfo> available_updates(const Manifest& manifest, const LibraryIndex& library);

// What installing `item` on `terminal` would clash with: a platform the item does not support (alone),
// else the item already installed there and other items whose deployed files carry the item's slug.
std::vector<InstallConflict> install_conflicts(const IndicatorSummary& item, const TerminalInfo& terminal,
                                               const LibraryIndex& library);

}  // namespace zrv
