#include "manifest/catalogue_reply.hpp"

#include <system_error>

#include "core/log.hpp"
#include "manifest/manifest_json.hpp"
#include "util/derived_memo.hpp"

namespace zrv {

namespace {

// The pieces in which a reply made on its own is written.
constexpr std::size_t kReplyPiece = 1u << 20;

DerivedMemo<Manifest, CatalogueReply>& reply_memo() {
  // Never destroyed: the reply may still be let go of while the program's other statics are torn down.
  static auto* const memo = new DerivedMemo<Manifest, CatalogueReply>;
  return *memo;
}

// The data folder's cache folder, made when missing. Should it not be made, the scratch text says why
// it is kept in memory.
std::filesystem::path reply_folder(const std::filesystem::path& data_dir) {
  std::filesystem::path folder = data_dir / "cache";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

}  // namespace

CatalogueReplyWriter::CatalogueReplyWriter(const std::filesystem::path& data_dir)
    : text_(std::make_shared<ScratchText>(reply_folder(data_dir), [](std::string_view why) {
        log_warn(kLibTarget, "[ZRV] the catalogue's reply: " + std::string(why));
      })) {}

void CatalogueReplyWriter::append(std::string_view piece) {
  sha_.update(piece);
  text_->append(piece);
}

std::shared_ptr<const CatalogueReply> CatalogueReplyWriter::finish() {
  text_->finish();
  auto reply = std::make_shared<CatalogueReply>();
  reply->text = std::move(text_);
  reply->digest = sha_.final_hex().substr(0, kCatalogueDigestLength);
  return reply;
}

std::shared_ptr<const CatalogueReply> catalogue_reply(const std::shared_ptr<const Manifest>& manifest,
                                                      const std::filesystem::path& data_dir) {
  return reply_memo().of(manifest, [&data_dir](const std::shared_ptr<const Manifest>& m) {
    CatalogueReplyWriter reply(data_dir);
    record::JsonWriter w(false, 0);
    w.spill_to([&reply](std::string_view piece) { reply.append(piece); }, kReplyPiece);
    record::write_value(w, *m);
    w.flush();
    return reply.finish();
  });
}

void keep_catalogue_reply(const std::shared_ptr<const Manifest>& manifest,
                          std::shared_ptr<const CatalogueReply> reply) {
  reply_memo().keep(manifest, std::move(reply));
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
  out.reserve(frame.head.size() + reply.text->size() + frame.tail.size());
  out += frame.head;
  reply.text->for_each_chunk([&out](std::string_view chunk) { out += chunk; });
  out += frame.tail;
  return out;
}

}  // namespace zrv
