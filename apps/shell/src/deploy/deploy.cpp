#include "deploy/deploy.hpp"

#include <algorithm>
#include <set>

#include "commands/system/ping_command.hpp"
#include "error/app_error.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "platform/unicode.hpp"
#include "util/atomic_file.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zarvio_shell_lib::deploy";

AppError mapped(const std::error_code& ec, const fs::path& p) { return app_error_from_io(ec, os_error_text(ec) + ": " + text::path_text(p)); }

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw mapped(ec, dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) throw mapped(ec, dir);
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return entries;
}

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void create_dirs_tracked(const fs::path& p, DeployJournal* journal) {
  std::vector<fs::path> missing;
  if (journal) {
    for (fs::path d = p; !d.empty() && !exists_nofollow(d); d = d.parent_path()) {
      missing.push_back(d);
      if (d == d.parent_path()) break;
    }
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw mapped(ec, p);
  if (journal) journal->created_dirs.insert(journal->created_dirs.end(), missing.rbegin(), missing.rend());
}

std::string deployed_text(const fs::path& rel) {
#ifdef _WIN32
  std::string s = text::path_text(rel);  // an unpaired surrogate becomes U+FFFD
#else
  std::string s = rel.generic_string();
  if (!is_valid_utf8(s)) {
    // Bytes that are not UTF-8 become U+FFFD, one per byte.
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
    }
    s = out;
  }
#endif
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A relative path as "/"-separated UTF-8 text, for messages.
std::string generic_text(const fs::path& rel) {
  return text::path_text(fs::path(rel.generic_string<fs::path::value_type>()));
}

// The text a record keeps for a path. On POSIX a name that is not UTF-8 keeps its bytes, which the
// library write refuses.
std::string record_path_text(const fs::path& p) {
#ifdef _WIN32
  return text::path_text(p);
#else
  return p.native();
#endif
}

void undo(const DeployJournal& journal, const fs::path& target, const fs::path& backup) {
  std::error_code ec;
  for (auto it = journal.created_files.rbegin(); it != journal.created_files.rend(); ++it) fs::remove(*it, ec);
  restore_from_backup(target, backup);
  for (auto it = journal.created_dirs.rbegin(); it != journal.created_dirs.rend(); ++it) {
    if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec)) fs::remove(*it, ec);
  }
}

}  // namespace

std::optional<std::string> path_as_str(const fs::path& p) {
  if (!text::path_is_unicode(p)) return std::nullopt;
  return text::path_text(p);
}

void copy_tree_with_backup(const fs::path& root, const fs::path& dir, const fs::path& target, const fs::path& backup,
                           const std::unordered_set<std::string>& preserve, std::vector<std::string>& deployed,
                           DeployJournal* journal) {
  for (const auto& e : sorted_entries(dir)) {
    const fs::path rel = e.path().lexically_relative(root);
    if (!rel.has_parent_path() && rel.filename() == kInnerManifestName) continue;
    const fs::path dest = target / rel;
    std::error_code ec;
    const auto type = e.symlink_status(ec).type();
    if (ec) throw mapped(ec, e.path());
    if (type == fs::file_type::directory) {
      create_dirs_tracked(dest, journal);
      copy_tree_with_backup(root, e.path(), target, backup, preserve, deployed, journal);
      continue;
    }
    if (type != fs::file_type::regular) continue;  // the unpacker writes no links
    const std::string text = deployed_text(rel);
    const bool dest_exists = exists_nofollow(dest);
    if (!preserve.empty() && preserve.contains(text) && dest_exists) {
      deployed.push_back(text);
      continue;
    }
    if (dest_exists) {
      const fs::path copy = backup / rel;
      fs::create_directories(copy.parent_path(), ec);
      if (ec) throw mapped(ec, copy.parent_path());
      fs::copy_file(dest, copy, fs::copy_options::overwrite_existing, ec);
      if (ec) throw AppError(ErrorKind::DeployBackupFailed, os_error_text(ec) + ": " + text::path_text(dest));
    }
    create_dirs_tracked(dest.parent_path(), journal);
    if (!dest_exists && journal) journal->created_files.push_back(dest);
    fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) throw mapped(ec, dest);
    deployed.push_back(text);
  }
}

std::vector<std::string> deploy_with_backup(const fs::path& stage, const fs::path& target, const fs::path& backup,
                                            const std::vector<std::string>& preserve) {
  std::unordered_set<std::string> set(preserve.begin(), preserve.end());
  std::vector<std::string> deployed;
  DeployJournal journal;
  try {
    create_dirs_tracked(target, &journal);
    copy_tree_with_backup(stage, stage, target, backup, set, deployed, &journal);
  } catch (...) {
    undo(journal, target, backup);
    throw;
  }
  return deployed;
}

std::vector<std::string> copy_tree(const fs::path& root, const fs::path& dir, const fs::path& dest_root) {
  std::vector<std::string> failed;
  for (const auto& e : sorted_entries(dir)) {
    const fs::path rel = e.path().lexically_relative(root);
    const fs::path dest = dest_root / rel;
    std::error_code ec;
    const auto type = e.symlink_status(ec).type();
    if (ec) throw mapped(ec, e.path());
    if (type == fs::file_type::directory) {
      fs::create_directories(dest, ec);
      if (ec) throw mapped(ec, dest);
      auto sub = copy_tree(root, e.path(), dest_root);
      failed.insert(failed.end(), sub.begin(), sub.end());
    } else if (type == fs::file_type::regular) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) throw mapped(ec, dest.parent_path());
      fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) failed.push_back(generic_text(rel));
    }
  }
  return failed;
}

std::vector<std::string> restore_from_backup(const fs::path& target, const fs::path& backup) {
  std::error_code ec;
  if (!fs::is_directory(backup, ec)) return {};
  return copy_tree(backup, backup, target);
}

std::vector<DeployType> derive_deploy_types(const PackageInnerManifest& inner, const std::vector<std::string>& deployed) {
  std::set<DeployType> set;
  if (!inner.deploy_types.empty()) {
    set.insert(inner.deploy_types.begin(), inner.deploy_types.end());
  } else if (!inner.assets.empty()) {
    for (const auto& a : inner.assets) set.insert(a.type);
  } else {
    for (const auto& p : deployed) {
      for (const std::string& candidate : {p, "MQL4/" + p, "MQL5/" + p}) {
        for (DeployType t : kDeployOrder) {
          if (t != DeployType::Other && asset_path_matches_type(t, candidate)) {
            set.insert(t);
            break;
          }
        }
      }
    }
  }
  return deploy_types_in_order(set);
}

std::optional<LibraryItem> find_previous_library_item(const std::optional<LibraryIndex>& index,
                                                      std::string_view indicator_id, std::string_view terminal_id) {
  if (!index) return std::nullopt;
  for (const auto& item : index->items) {
    if (item.indicator_id == indicator_id && item.terminal_id == terminal_id) return item;
  }
  return std::nullopt;
}

void upsert_library_item(const LibraryItem& item) {
  update_library_index([&](LibraryIndex& index) {
    std::erase_if(index.items, [&](const LibraryItem& i) {
      return i.indicator_id == item.indicator_id && i.terminal_id == item.terminal_id;
    });
    index.items.push_back(item);
    index.version = 1;
  });
}

DeploymentOutcome deploy_package_with_backup(const PackageDeployment& d, std::chrono::system_clock::time_point now) {
  const fs::path target = d.data_dir / text::path_from_text(d.extract_to);
  if (!path_is_within(target, d.data_dir))
    throw AppError(ErrorKind::DeployInvalidPath, "extract folder '" + d.extract_to + "' is outside the data folder");
  check_package_assets(d.inner.assets);
  create_dirs_tracked(target, nullptr);

  DeploymentOutcome out;
  out.backup_dir = create_backup_folder(d.indicator_id, d.terminal_id, now);

  // Which of the package's files the target holds already: after a failed library write those are put
  // back from the backup (or kept, when preserved) and the others are removed again.
  std::set<std::string> existed;
  std::error_code walk;
  for (fs::recursive_directory_iterator it(d.stage, walk), end; !walk && it != end; it.increment(walk)) {
    std::error_code ec;
    if (!it->is_regular_file(ec)) continue;
    const fs::path rel = it->path().lexically_relative(d.stage);
    if (exists_nofollow(target / rel)) existed.insert(deployed_text(rel));
  }

  const auto deployed = deploy_with_backup(d.stage, target, out.backup_dir, d.inner.preserve_files);
  const auto types = derive_deploy_types(d.inner, deployed);

  std::optional<LibraryIndex> index;
  try {
    index = load_library_index();
  } catch (const AppError&) {
  }
  const auto previous = find_previous_library_item(index, d.indicator_id, d.terminal_id);

  BackupEntry& b = out.backup;
  b.id = path_as_str(out.backup_dir.filename()).value_or(std::string());
  b.indicator_id = d.indicator_id;
  b.terminal_id = d.terminal_id;
  if (previous) {
    b.previous_version = previous->version;
    b.previous_version_code = previous->version_code;
  }
  b.deployed_version = d.version;
  b.deployed_version_code = d.version_code;
  b.created_at = rfc3339_utc(std::chrono::system_clock::now());
  try {
    b.size_bytes = dir_size(out.backup_dir);
  } catch (const fs::filesystem_error&) {
    b.size_bytes = 0;
  }
  b.deploy_path = text::path_text(target);
  b.files = deployed;
  b.has_metadata = true;
  // The files are in place: a missing metadata file only keeps this backup out of roll-backs.
  if (auto ec = try_atomic_write_file(out.backup_dir / kBackupMetaName, write_backup_meta(b))) {
    log_warn(kLogTarget, "[ZRV] backup metadata not written: " + os_error_text(ec));
    b.has_metadata = false;
  }

  LibraryItem& item = out.item;
  item.id = d.indicator_id + "-" + d.terminal_id + "-" + d.version;
  item.indicator_id = d.indicator_id;
  item.version = d.version;
  item.version_code = d.version_code;
  item.terminal_id = d.terminal_id;
  item.deploy_path = record_path_text(target);
  item.deployed_files = deployed;
  item.installed_at = rfc3339_utc(std::chrono::system_clock::now());
  item.size_bytes = d.package_size;
  item.sha256_zip = d.package_sha256;
  item.deploy_types = types;
  try {
    upsert_library_item(item);
  } catch (...) {
    // The terminal must not hold files that library.json does not know about: put the data folder back.
    // The backup then describes no deployment, so it loses its metadata (which is never copied back).
    std::error_code ec;
    fs::remove(out.backup_dir / kBackupMetaName, ec);
    try {
      (void)copy_backup_tree(out.backup_dir, out.backup_dir, target);
    } catch (...) {
    }
    for (const auto& rel : deployed) {
      if (existed.count(rel)) continue;
      std::error_code ec;
      fs::remove(join_deployed(target, rel), ec);
    }
    throw;
  }
  return out;
}

}  // namespace zrv
