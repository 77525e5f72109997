#include "manifest/cache_file.hpp"

#include <chrono>
#include <mutex>

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/log.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_json.hpp"
#include "util/c_file.hpp"
#include "platform/links.hpp"
#include "util/text.hpp"
#include "record/record.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/file_identity.hpp"

namespace zrv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheFile = "manifest.json";
constexpr const char* kSetAsideFile = "manifest.json.bad";

// Keeps an unusable cache file aside, so the next load starts clean and nothing is lost.
void set_aside(const fs::path& path, const std::string& reason) {
  log_warn(kLibTarget, "[ZRV] manifest cache " + text::path_text(path) + " is unusable and was set aside as " +
                           kSetAsideFile + ": " + reason);
  std::error_code ec;
  remove_owned_tree(path.parent_path() / kSetAsideFile, ec);
  fs::rename(path, path.parent_path() / kSetAsideFile, ec);
  if (ec) log_warn(kLibTarget, "[ZRV] could not set the manifest cache aside: " + os_error_text(ec));
}

// The last envelope read, with what it was read from. While manifest.json keeps that identity the file
// is not read again; a file whose times are too recent to tell a rewrite within the same clock tick
// apart is read and compared by content, but not parsed again when the content is the same. So is a
// file whose identity was not proven to be that of the envelope's bytes (see write_manifest_cache_shared).
class ReadMemo {
 public:
  std::shared_ptr<const ManifestCacheEnvelope> by_identity(const fs::path& path, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    if (!envelope_ || path != path_ || id != identity_ || !proven_ || too_recent(id)) return nullptr;
    return envelope_;
  }
  // The file is the one kept, by its identity, but that does not prove its content.
  bool kept_but_unproven(const fs::path& path, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    return envelope_ && path == path_ && id == identity_ && (!proven_ || too_recent(id));
  }
  std::shared_ptr<const ManifestCacheEnvelope> by_content(const fs::path& path, const FileIdentity& id,
                                                          const std::string& content) {
    std::lock_guard lock(mu_);
    if (!envelope_ || path != path_ || content != content_) return nullptr;
    identity_ = id;
    proven_ = true;
    return envelope_;
  }
  // `proven`: the identity is that of the file whose content was digested (false: it may be another's).
  void keep(const fs::path& path, const FileIdentity& id, std::string content,
            std::shared_ptr<const ManifestCacheEnvelope> envelope, bool proven = true) {
    std::lock_guard lock(mu_);
    path_ = path;
    identity_ = id;
    proven_ = proven;
    content_ = std::move(content);
    envelope_ = std::move(envelope);
  }
  void forget() {
    std::lock_guard lock(mu_);
    envelope_.reset();
    content_.clear();
  }

 private:
  // File times come from a coarse clock (and FAT keeps them in 2-second steps): a file changed this
  // recently could be rewritten with the same size and times.
  static bool too_recent(const FileIdentity& id) {
    constexpr std::int64_t kMarginNs = 2'000'000'000;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return id.modified_ns > now - kMarginNs || id.changed_ns > now - kMarginNs;
  }

  std::mutex mu_;
  fs::path path_;
  FileIdentity identity_;
  bool proven_ = false;
  std::string content_;  // the file's SHA-256
  std::shared_ptr<const ManifestCacheEnvelope> envelope_;
};

std::string content_digest(std::string_view text) {
  Sha256 sha;
  sha.update(text);
  return sha.final_hex();
}

// The pieces in which the file is written: the text is never held whole.
constexpr std::size_t kWritePiece = 1u << 20;

ReadMemo& read_memo() {
  static ReadMemo memo;
  return memo;
}

}  // namespace

fs::path manifest_cache_path(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw AppError(ErrorKind::SettingsIo, os_error_text(ec));
  return data_dir / kCacheFile;
}

namespace {

// What becomes of a manifest.json that exists but cannot be used.
enum class Unusable {
  SetAside,  // logged, renamed aside, and no cache
  Fail,      // the reading fails with it
};

std::shared_ptr<const ManifestCacheEnvelope> read_cache(const fs::path& data_dir, Unusable how) {
  const fs::path path = manifest_cache_path(data_dir);
  // Taken before the file is read: a change while it is read then shows as another identity next time.
  const std::optional<FileIdentity> id = file_identity(path);
  if (id) {
    if (auto kept = read_memo().by_identity(path, *id)) return kept;
    // A file just written (by this program, as a rule): its content is compared in pieces, so that a
    // large catalogue is not read into memory again only to find the same bytes.
    if (read_memo().kept_but_unproven(path, *id)) {
      std::string digest;
      try {
        digest = file_sha256_hex(path);
      } catch (const fs::filesystem_error&) {
        // read whole below, where a failure sets the file aside
      }
      if (!digest.empty()) {
        if (auto kept = read_memo().by_content(path, *id, digest)) return kept;
      }
    }
  }
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return nullptr;

  const auto unusable = [&](const AppError& error,
                            const std::string& reason) -> std::shared_ptr<const ManifestCacheEnvelope> {
    if (how == Unusable::Fail) throw error;
    set_aside(path, reason);
    return nullptr;
  };
  // No larger file is ever written: one that is can only be damaged, or another program's.
  std::string text = read_regular_file(path, kManifestCacheFileLimit, ec);
  if (ec) return unusable(app_error_from_io(ec), "the file cannot be read: " + os_error_text(ec));
  const std::string content = content_digest(text);
  if (id) {
    if (auto kept = read_memo().by_content(path, *id, content)) return kept;
  }
  if (!text::is_valid_utf8(text)) {
    constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
    return unusable(AppError(ErrorKind::SystemIo, kNotUtf8), kNotUtf8);
  }
  std::shared_ptr<const ManifestCacheEnvelope> envelope;
  try {
    // The text is not read again: its digest was taken above.
    envelope = std::make_shared<const ManifestCacheEnvelope>(parse_manifest_cache_text_consuming(text));
  } catch (const record::RecordError& e) {
    const AppError error = app_error_from_json(e.what());
    return unusable(error, error.message());
  }
  if (id) read_memo().keep(path, *id, content, envelope);
  return envelope;
}

}  // namespace

std::shared_ptr<const ManifestCacheEnvelope> read_manifest_cache_shared(const fs::path& data_dir) {
  return read_cache(data_dir, Unusable::SetAside);
}

void forget_kept_manifest_cache() { read_memo().forget(); }

std::optional<ManifestCacheEnvelope> read_manifest_cache(const fs::path& data_dir) {
  auto shared = read_cache(data_dir, Unusable::Fail);
  if (!shared) return std::nullopt;
  return *shared;
}

namespace {

// Writes manifest.json in pieces as its text is made; gives the SHA-256 of what was written, and in
// `written` the identity of the file written, taken before its rename. The compact form of the body,
// made in the same pass, goes to `body_compact` each time a piece of the file is written (and at the
// end), so it is never held whole either. A text that would pass kManifestCacheFileLimit is not written
// (ManifestParseError), and the file stays as it was.
std::string write_envelope(const fs::path& path, const std::string& fetched_at, const std::string& etag,
                           bool signature_verified, const Manifest& body, const CompactSink& body_compact,
                           std::optional<FileIdentity>* written = nullptr) {
  AtomicFileWriter file(path);
  Sha256 content;
  std::uint64_t size = 0;
  std::string compact;
  const auto hand_on_compact = [&] {
    if (compact.empty()) return;
    body_compact(compact);
    compact.clear();
  };
  if (body_compact) compact.reserve(kWritePiece + kWritePiece / 4);
  record::JsonWriter w(true, 0);
  w.spill_to(
      [&](std::string_view piece) {
        size += piece.size();
        if (size > kManifestCacheFileLimit)
          throw AppError(ErrorKind::ManifestParseError, "the catalogue is too large to keep: its file would pass " +
                                                            std::to_string(kManifestCacheFileLimit) + " bytes");
        content.update(piece);
        file.write(piece);
        hand_on_compact();
      },
      kWritePiece);
  write_manifest_cache_pretty(w, fetched_at, etag, signature_verified, body, body_compact ? &compact : nullptr);
  w.flush();
  hand_on_compact();
  if (const std::error_code ec = file.commit(written)) throw app_error_from_io(ec);
  return content.final_hex();
}

}  // namespace

void write_manifest_cache(const fs::path& data_dir, const std::string& fetched_at, const std::string& etag,
                          bool signature_verified, const Manifest& body) {
  write_envelope(manifest_cache_path(data_dir), fetched_at, etag, signature_verified, body, {});
}

std::shared_ptr<const ManifestCacheEnvelope> write_manifest_cache_shared(const fs::path& data_dir,
                                                                         ManifestCacheEnvelope envelope,
                                                                         const CompactSink& body_compact) {
  const fs::path path = manifest_cache_path(data_dir);
  std::optional<FileIdentity> written;
  std::string content = write_envelope(path, envelope.fetched_at, envelope.etag, envelope.signature_verified,
                                       envelope.body, body_compact, &written);
  auto kept = std::make_shared<const ManifestCacheEnvelope>(std::move(envelope));
  // Another writer (a second instance, a load of this process that overlaps) may rename its file over
  // this one between the rename and this look at the name: the identity found there proves these bytes
  // only when it is that of the file written. Otherwise the file is compared by content once, whatever
  // its age, before the envelope is handed out for it.
  if (const std::optional<FileIdentity> id = file_identity(path)) {
    read_memo().keep(path, *id, std::move(content), kept, written && same_file_version(*written, *id));
  }
  return kept;
}

fs::path manifest_cache_path() { return manifest_cache_path(data_root_dir()); }

std::optional<ManifestCacheEnvelope> read_manifest_cache() { return read_manifest_cache(data_root_dir()); }

void write_manifest_cache(const std::string& fetched_at, const std::string& etag, bool signature_verified,
                          const Manifest& body) {
  write_manifest_cache(data_root_dir(), fetched_at, etag, signature_verified, body);
}

}  // namespace zrv
