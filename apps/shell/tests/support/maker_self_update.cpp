/*
 * Serves update metadata, its signature and installer files from one State object that the
 * handlers share with the setters under a mutex. publish() derives the size and hash from the
 * installer bytes, stores the file, then signs and stores the metadata. The other setters change
 * one part alone, so a test can make the file, the metadata, the signature or a status disagree
 * with the rest.
 */
#include "support/maker_self_update.hpp"

#include <map>
#include <mutex>

#include "support/maker_catalogue.hpp"

namespace zrv::test {

struct SelfUpdateRoutes::State {
  std::mutex mu;
  std::string metadata;
  std::string signature;
  std::optional<std::string> signature_override;
  int metadata_status = 200;
  int signature_status = 200;
  std::map<std::string, std::string> files;  // path -> bytes
};

SelfUpdateRoutes::SelfUpdateRoutes(MakerService& maker, std::string prefix)
    : maker_(maker), prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
  auto st = state_;
  maker_.route("GET", metadata_path(), [st](const MakerRequest&) {
    std::lock_guard lk(st->mu);
    // Any other status still carries the metadata body, so an error answer can have content.
    if (st->metadata_status == 204) return MakerReply::status_only(204);
    return MakerReply::json(st->metadata, st->metadata_status);
  });
  maker_.route("GET", signature_path(), [st](const MakerRequest&) {
    std::lock_guard lk(st->mu);
    return MakerReply::text(st->signature_override.value_or(st->signature), st->signature_status);
  });
  maker_.route("GET", "/files/*", [st](const MakerRequest& r) {
    std::lock_guard lk(st->mu);
    auto it = st->files.find(r.path);
    if (it == st->files.end()) return MakerReply::status_only(404);
    return MakerReply::bytes(it->second);
  });
}

nlohmann::json SelfUpdateRoutes::publish(std::string version, std::string installer, std::string name) {
  // Size and hash are taken while the installer is still intact; it is moved away just below. The
  // URL holds the current port, so the service must be started first.
  nlohmann::json doc = {{"version", version},         {"pubDate", "2026-12-01T00:00:00Z"},
                        {"url", installer_url(name)}, {"sizeBytes", installer.size()},
                        {"notesMd", "- fixes"},       {"sha256", sha256_hex(installer)}};
  // The file goes in before the metadata, so a client never reads metadata for an installer that
  // is not yet served.
  set_installer(std::move(installer), std::move(name));
  set_metadata(doc);
  return doc;
}

void SelfUpdateRoutes::set_metadata_body(std::string body) {
  // Signed outside the lock; body and signature then change together under it.
  std::string sig = sign_ed25519_b64(body);
  std::lock_guard lk(state_->mu);
  state_->metadata = std::move(body);
  state_->signature = std::move(sig);
}

void SelfUpdateRoutes::set_metadata_status(int status) {
  std::lock_guard lk(state_->mu);
  state_->metadata_status = status;
}

void SelfUpdateRoutes::set_signature_body(std::optional<std::string> body) {
  std::lock_guard lk(state_->mu);
  state_->signature_override = std::move(body);
}

void SelfUpdateRoutes::set_signature_status(int status) {
  std::lock_guard lk(state_->mu);
  state_->signature_status = status;
}

void SelfUpdateRoutes::set_installer(std::string bytes, std::string name) {
  std::lock_guard lk(state_->mu);
  // The key is the full request path, so a new name adds a file and the earlier ones stay
  // available.
  state_->files[installer_path(name)] = std::move(bytes);
}

std::string SelfUpdateRoutes::endpoint() const { return maker_.url(prefix_ + "/manifest"); }
std::string SelfUpdateRoutes::metadata_path() const { return prefix_ + "/self-update"; }
std::string SelfUpdateRoutes::signature_path() const { return prefix_ + "/self-update.sig"; }
std::string SelfUpdateRoutes::installer_path(std::string_view name) const { return "/files/" + std::string(name); }
std::string SelfUpdateRoutes::installer_url(std::string_view name) const { return maker_.url(installer_path(name)); }

}  // namespace zrv::test
