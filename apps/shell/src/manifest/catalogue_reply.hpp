#pragma once
// The catalogue as the page receives it: its compact text, and a digest that names that text so a page
// already holding it can be answered with a few bytes instead of the whole catalogue again.
//
// The text is large and cold (the page keeps the catalogue itself and mostly asks with the digest it
// holds), so it is not held in memory: it is written, as it is made, to an anonymous file in the data
// folder's cache folder (memory instead when none can be made there; see platform/scratch_text.hpp).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/catalogue.hpp"
#include "platform/scratch_text.hpp"
#include "util/crypto.hpp"

namespace zrv {

// Hex digits of the digest (a prefix of the text's SHA-256).
inline constexpr std::size_t kCatalogueDigestLength = 32;

struct CatalogueReply {
  std::shared_ptr<const ScratchText> text;  // manifest_to_json of the document
  std::string digest;                       // kCatalogueDigestLength lower-case hex digits
};

// A reply written piece by piece as its text is made, its digest with it.
class CatalogueReplyWriter {
 public:
  // The text goes to data_dir's cache folder (created when missing).
  explicit CatalogueReplyWriter(const std::filesystem::path& data_dir);
  // The next piece of the text. Throws AppError only when the text can be kept nowhere.
  void append(std::string_view piece);
  // The reply made of the pieces; once only.
  std::shared_ptr<const CatalogueReply> finish();

 private:
  std::shared_ptr<ScratchText> text_;
  Sha256 sha_;
};

// The reply for `manifest`, written into data_dir's cache folder when it is made. The reply of the
// document last asked for is kept: while the loader hands out that same document (manifest.json
// unchanged) it is given again rather than written anew, which for a large catalogue takes far longer
// than sending it.
std::shared_ptr<const CatalogueReply> catalogue_reply(const std::shared_ptr<const Manifest>& manifest,
                                                      const std::filesystem::path& data_dir);
// Keeps `reply`, which must be of manifest_to_json(*manifest) made elsewhere (in the pass that wrote
// the document's cache file), as the reply for `manifest`.
void keep_catalogue_reply(const std::shared_ptr<const Manifest>& manifest, std::shared_ptr<const CatalogueReply> reply);
// Lets go of the kept reply and its document.
void forget_catalogue_reply();

// For a caller that holds the catalogue named `known_digest`: {"unchanged":true,"digest"} when the reply
// has that digest, else {"unchanged":false,"digest","manifest"} with the whole catalogue. Throws
// AppError when the text cannot be read back.
std::string catalogue_reply_since(const CatalogueReply& reply, std::string_view known_digest);
// The same as the text that goes before the catalogue and the text after it ({"unchanged":true,...}
// alone, and nothing after it, when the digest is the same), so the kept catalogue is not copied.
struct CatalogueReplyFrame {
  std::string head;
  bool with_catalogue = false;
  std::string tail;
};
CatalogueReplyFrame catalogue_reply_frame(const CatalogueReply& reply, std::string_view known_digest);

}  // namespace zrv
