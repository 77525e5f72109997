/*
 * Builds signed catalogue documents and answers the catalogue requests of the service double from
 * them. The setters replace fields of one State object, and the handlers, which hold that object
 * by shared pointer, read it under its mutex for each request, so a change takes effect at the
 * next request without registering a route again. A new document is signed over its exact bytes
 * before it is stored, which keeps body, ETag and signature in step. Each handler looks for a
 * scripted failure before it builds its normal answer.
 */
#include "support/maker_catalogue.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "util/c_file.hpp"
#include "util/crypto.hpp"
#include "manifest/manifest_json.hpp"

namespace zrv::test {

// Signs in one call, because Ed25519 works on the whole message and has no separate digest step. A
// missing file, an unreadable key and a failed signature each throw std::runtime_error. The 64
// signature bytes become 88 Base64 characters.
std::string sign_ed25519_b64(std::string_view message, const std::filesystem::path& key_file) {
  CFile f(open_native_file(key_file, "rb"));
  if (!f) throw std::runtime_error("cannot open signing key " + key_file.string());
  EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
  f.reset();
  if (!key) throw std::runtime_error("cannot read signing key");
  // The raw pointer gets its owner only after the null check; from here on, each exit, including
  // the throw below, frees the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(key, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  // In and out value: the room in the buffer going in, the length written coming out.
  std::size_t len = sizeof sig;
  // The digest argument must stay null, since OpenSSL rejects a named digest for an Ed25519 key.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    throw std::runtime_error("signing failed");
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// Fills a Manifest and lets manifest_to_json write it, so the text follows the application's own
// writer. With items at 0 and no demonstration entry the indicator list stays empty. The etag
// given here goes only into the document; the ETag header comes from set_manifest.
std::string catalogue_fixture_json(int items, bool with_demo, std::string_view etag) {
  Manifest m;
  m.manifest_version = 1;
  m.generated_at = "2026-12-01T08:00:00+00:00";
  m.etag = std::string(etag);
  auto make_item = [](std::string id) {
    IndicatorSummary s;
    s.slug = id + "-slug";
    s.name_zh = "指标 " + id;
    s.name_en = "Indicator " + id;
    s.version = "1.2.0";
    s.version_code = 120;
    s.platforms = {Platform::MT4, Platform::MT5};
    s.category = "trend";
    s.rating = 4.5f;
    s.publish_date = "2026-11-30";
    s.author = "Kelvra";
    s.description_md = "A moving-average ribbon with alerts.\n\n- multi-timeframe\n- sound alerts";
    s.tags = {"trend", "alerts"};
    s.packages = nlohmann::json{{"MT4",
                                 {{"url", "https://cdn.example/pkg/" + id + "-mt4.zip"},
                                  {"sizeBytes", 20480},
                                  {"sha256", std::string(64, 'a')},
                                  {"extractTo", "MQL4"}}},
                                {"MT5",
                                 {{"url", "https://cdn.example/pkg/" + id + "-mt5.zip"},
                                  {"sizeBytes", 24576},
                                  {"sha256", std::string(64, 'b')},
                                  {"extractTo", "MQL5"}}}};
    s.deploy_types = {DeployType::Indicator};
    // Moved last, because the slug, the names and the package URLs above are all built from id.
    s.id = std::move(id);
    return s;
  };
  for (int i = 0; i < items; ++i) {
    char id[32];
    // The number is padded to at least three digits: 7 gives "ind-007", while 1000 gives
    // "ind-1000".
    std::snprintf(id, sizeof id, "ind-%03d", i);
    m.indicators.push_back(make_item(id));
  }
  if (with_demo) m.indicators.push_back(make_item("mock-demo"));
  return manifest_to_json(m);
}

// Held by the routes object and by each handler, so the handlers stay valid when the
// CatalogueRoutes object goes away before the service. mu guards all the fields.
struct CatalogueRoutes::State {
  std::mutex mu;
  // Shared with the replies in flight: a large catalogue is not copied for every request.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::string etag;
  std::string signature;
  std::optional<std::string> signature_override;
  std::optional<std::string> raw_etag;
  std::map<std::string, std::string> details;
  std::map<std::string, int> failures;

  // The caller must hold mu. The entry is not used up, so the path keeps failing until
  // clear_failures().
  std::optional<MakerReply> failure(const std::string& path) {
    auto it = failures.find(path);
    if (it == failures.end()) return std::nullopt;
    return MakerReply::status_only(it->second);
  }
};

// The handlers capture the state and their path by value, never `this`. The paths can be built
// here because prefix_ is already initialised when the body runs.
CatalogueRoutes::CatalogueRoutes(MakerService& maker, std::string prefix)
    : maker_(maker), prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
  auto st = state_;
  const std::string mpath = manifest_path();
  maker_.route("GET", mpath, [st, mpath](const MakerRequest& r) {
    std::lock_guard lk(st->mu);
    if (auto f = st->failure(mpath)) return *f;
    const std::string quoted = "\"" + st->etag + "\"";
    // The comparison is on the whole header text: with etag v1 only "v1" in its quotes matches,
    // while a list of tags or the weak form W/"v1" gets the full document. A raw ETag header set
    // by a test does not change this check.
    if (!st->etag.empty() && r.headers.get("If-None-Match") == quoted) {
      MakerReply rep = MakerReply::status_only(304);
      rep.headers.add("ETag", quoted);
      return rep;
    }
    MakerReply rep = MakerReply::json("");
    // Only the pointer is copied, so the lock is held briefly even for a large document.
    rep.shared_body = st->body;
    if (st->raw_etag) rep.headers.add("ETag", *st->raw_etag);
    else if (!st->etag.empty()) rep.headers.add("ETag", quoted);
    return rep;
  });
  const std::string spath = signature_path();
  maker_.route("GET", spath, [st, spath](const MakerRequest&) {
    std::lock_guard lk(st->mu);
    if (auto f = st->failure(spath)) return *f;
    // An override goes out exactly as given; the generated signature gets a line end.
    return MakerReply::text(st->signature_override.value_or(st->signature + "\n"));
  });
  const std::string dprefix = prefix_ + "/indicator/";
  maker_.route("GET", dprefix + "*", [st, dprefix](const MakerRequest& r) {
    std::lock_guard lk(st->mu);
    if (auto f = st->failure(r.path)) return *f;
    // What follows the prefix is the key: "/api/indicator/ind-001" looks up "ind-001". The query
    // is not part of r.path.
    auto it = st->details.find(r.path.substr(dprefix.size()));
    if (it == st->details.end()) return MakerReply::status_only(404);
    return MakerReply::json(it->second);
  });
}

void CatalogueRoutes::set_manifest(std::string body, std::string etag) {
  // Signed before the body is moved away and before the lock is taken, so the key file is not read
  // while requests wait, and a signing error leaves the old document in place.
  std::string sig = sign_ed25519_b64(body);
  std::lock_guard lk(state_->mu);
  // A new string replaces the pointer instead of changing the text, since replies being sent may
  // still read the old one.
  state_->body = std::make_shared<const std::string>(std::move(body));
  state_->etag = std::move(etag);
  state_->signature = std::move(sig);
}
void CatalogueRoutes::set_signature_body(std::optional<std::string> body) {
  std::lock_guard lk(state_->mu);
  state_->signature_override = std::move(body);
}
void CatalogueRoutes::set_raw_etag_header(std::optional<std::string> value) {
  std::lock_guard lk(state_->mu);
  state_->raw_etag = std::move(value);
}
void CatalogueRoutes::set_item_detail(std::string id, std::string body) {
  std::lock_guard lk(state_->mu);
  state_->details[std::move(id)] = std::move(body);
}
void CatalogueRoutes::fail(std::string path, int status) {
  std::lock_guard lk(state_->mu);
  state_->failures[std::move(path)] = status;
}
void CatalogueRoutes::clear_failures() {
  std::lock_guard lk(state_->mu);
  state_->failures.clear();
}
// Needs a started service: until then the port in the URL is 0.
std::string CatalogueRoutes::endpoint() const { return maker_.url(manifest_path()); }
std::string CatalogueRoutes::manifest_path() const { return prefix_ + "/manifest"; }
std::string CatalogueRoutes::signature_path() const { return prefix_ + "/manifest.sig"; }
std::string CatalogueRoutes::detail_path(std::string_view id) const {
  return prefix_ + "/indicator/" + std::string(id);
}

}  // namespace zrv::test
