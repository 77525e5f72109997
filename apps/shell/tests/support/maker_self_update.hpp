#pragma once
// Reusable routes of the maker-service double for the self-update: the update metadata, its detached
// signature made with the test signing key, and an installer file.
//
//   MakerService maker; maker.start();
//   SelfUpdateRoutes upd(maker);                      // "/api/self-update", "/api/self-update.sig", "/files/*"
//   upd.publish("1.0.7", installer_bytes);            // signed metadata naming upd.installer_url()
//   settings.advanced.manifestEndpoint = upd.endpoint();
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/maker_service.hpp"

namespace zrv::test {

class SelfUpdateRoutes {
 public:
  explicit SelfUpdateRoutes(MakerService& maker, std::string prefix = "/api");

  // Serves `installer` at installer_path(name) and publishes metadata for it (version, url, sizeBytes,
  // sha256 of the bytes, notesMd), signed anew. Returns the metadata object, which the caller may change
  // and pass to set_metadata.
  nlohmann::json publish(std::string version, std::string installer, std::string name = "kelvra-setup.exe");
  // Any metadata body, signed anew (the signature covers exactly these bytes).
  void set_metadata_body(std::string body);
  void set_metadata(const nlohmann::json& doc) { set_metadata_body(doc.dump()); }
  // The metadata status (204 sends no body).
  void set_metadata_status(int status);
  // Sends this body for the signature instead of the valid one (nullopt: the valid one again).
  void set_signature_body(std::optional<std::string> body);
  void set_signature_status(int status);
  // Replaces the installer bytes served, without touching the metadata.
  void set_installer(std::string bytes, std::string name = "kelvra-setup.exe");

  std::string endpoint() const;  // https://127.0.0.1:PORT<prefix>/manifest
  std::string metadata_path() const;
  std::string signature_path() const;
  std::string installer_path(std::string_view name = "kelvra-setup.exe") const;
  std::string installer_url(std::string_view name = "kelvra-setup.exe") const;

 private:
  struct State;
  MakerService& maker_;
  std::string prefix_;
  std::shared_ptr<State> state_;
};

}  // namespace zrv::test
