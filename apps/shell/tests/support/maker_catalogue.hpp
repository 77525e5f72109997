#pragma once
// Reusable routes of the maker-service double for the catalogue: the manifest document with its ETag
// (304 on a matching If-None-Match), its detached signature made with the test signing key, item detail
// records, and scripted failures per path.
//
//   MakerService maker; maker.start();
//   CatalogueRoutes cat(maker);                       // "/api/manifest", "/api/manifest.sig", "/api/indicator/*"
//   cat.set_manifest(catalogue_fixture_json(3), "v1");
//   settings.advanced.manifestEndpoint = cat.endpoint();
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/maker_service.hpp"
#include "util/crypto.hpp"

namespace zrv::test {

// Ed25519 signature (Base64) of `message` with a private key in a PEM file (the test key by default).
std::string sign_ed25519_b64(std::string_view message, const std::filesystem::path& key_file = test_signing_key_file());

// A valid catalogue document in the compact form: `items` catalogue items "ind-000", "ind-001", ...
// (each with packages for MT4 and MT5), plus, when `with_demo`, one demonstration entry "mock-demo".
std::string catalogue_fixture_json(int items, bool with_demo = false, std::string_view etag = "v1");

class CatalogueRoutes {
 public:
  // Installs the routes under `prefix` on the running or not yet started double.
  explicit CatalogueRoutes(MakerService& maker, std::string prefix = "/api");

  // The document and its ETag header value (sent quoted; "" = no ETag header). Signed anew.
  void set_manifest(std::string body, std::string etag);
  // Sends this body for the signature instead of the valid one (nullopt: the valid one again).
  void set_signature_body(std::optional<std::string> body);
  // Sends this raw ETag header value (not quoted) instead of the quoted etag.
  void set_raw_etag_header(std::optional<std::string> value);
  // The record answered for GET <prefix>/indicator/<id> (the id as it appears in the path).
  void set_item_detail(std::string id, std::string body);
  // Every request to `path` (a full path such as manifest_path()) is answered with this status.
  void fail(std::string path, int status);
  void clear_failures();

  std::string endpoint() const;                        // https://127.0.0.1:PORT<prefix>/manifest
  std::string manifest_path() const;                   // <prefix>/manifest
  std::string signature_path() const;                  // <prefix>/manifest.sig
  std::string detail_path(std::string_view id) const;  // <prefix>/indicator/<id>

 private:
  struct State;
  MakerService& maker_;
  std::string prefix_;
  std::shared_ptr<State> state_;
};

}  // namespace zrv::test
