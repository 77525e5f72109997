#include "manifest/catalogue_reply.hpp"

#include "manifest/manifest_json.hpp"
#include "util/crypto.hpp"
#include "util/derived_memo.hpp"

namespace zrv {

namespace {

DerivedMemo<Manifest, CatalogueReply>& reply_memo() {
  static DerivedMemo<Manifest, CatalogueReply> memo;
  return memo;
}

std::shared_ptr<const CatalogueReply> reply_of(std::string text) {
  auto reply = std::make_shared<CatalogueReply>();
  reply->text = std::move(text);
  Sha256 sha;
  sha.update(reply->text);
  reply->digest = sha.final_hex().substr(0, kCatalogueDigestLength);
  return reply;
}

}  // namespace

std::shared_ptr<const CatalogueReply> catalogue_reply(const std::shared_ptr<const Manifest>& manifest) {
  return reply_memo().of(manifest,
                         [](const std::shared_ptr<const Manifest>& m) { return reply_of(manifest_to_json(*m)); });
}

void keep_catalogue_reply(const std::shared_ptr<const Manifest>& manifest, std::string text) {
  reply_memo().keep(manifest, reply_of(std::move(text)));
}

void forget_catalogue_reply() { reply_memo().clear(); }

CatalogueReplyFrame catalogue_reply_frame(const CatalogueReply& reply, std::string_view known_digest) {
  // The digest is hex: it needs no escaping inside the JSON text.
  if (known_digest == reply.digest) return {R"({"unchanged":true,"digest":")" + reply.digest + R"("})", false, ""};
  return {R"({"unchanged":false,"digest":")" + reply.digest + R"(","manifest":)", true, "}"};
}

std::string catalogue_reply_since(const CatalogueReply& reply, std::string_view known_digest) {
  const CatalogueReplyFrame frame = catalogue_reply_frame(reply, known_digest);
  if (!frame.with_catalogue) return frame.head;
  std::string out;
  out.reserve(frame.head.size() + reply.text.size() + frame.tail.size());
  out += frame.head;
  out += reply.text;
  out += frame.tail;
  return out;
}

}  // namespace zrv
