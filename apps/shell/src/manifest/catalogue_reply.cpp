#include "manifest/catalogue_reply.hpp"

#include "manifest/manifest_json.hpp"
#include "util/crypto.hpp"
#include "util/derived_memo.hpp"

namespace zrv {

std::shared_ptr<const CatalogueReply> catalogue_reply(const std::shared_ptr<const Manifest>& manifest) {
  static DerivedMemo<Manifest, CatalogueReply> memo;
  return memo.of(manifest, [](const std::shared_ptr<const Manifest>& m) {
    auto reply = std::make_shared<CatalogueReply>();
    reply->text = manifest_to_json(*m);
    Sha256 sha;
    sha.update(reply->text);
    reply->digest = sha.final_hex().substr(0, kCatalogueDigestLength);
    return std::shared_ptr<const CatalogueReply>(std::move(reply));
  });
}

std::string catalogue_reply_since(const CatalogueReply& reply, std::string_view known_digest) {
  // The digest is hex: it needs no escaping inside the JSON text.
  if (known_digest == reply.digest) return R"({"unchanged":true,"digest":")" + reply.digest + R"("})";
  std::string out;
  out.reserve(reply.text.size() + 48 + reply.digest.size());
  out += R"({"unchanged":false,"digest":")";
  out += reply.digest;
  out += R"(","manifest":)";
  out += reply.text;
  out += '}';
  return out;
}

}  // namespace zrv
