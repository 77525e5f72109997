#pragma once
// The catalogue as the page receives it: its compact text, and a digest that names that text so a page
// already holding it can be answered with a few bytes instead of the whole catalogue again.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/catalogue.hpp"

namespace zrv {

// Hex digits of the digest (a prefix of the text's SHA-256).
inline constexpr std::size_t kCatalogueDigestLength = 32;

struct CatalogueReply {
  std::string text;    // manifest_to_json of the document
  std::string digest;  // kCatalogueDigestLength lower-case hex digits
};

// The reply for `manifest`. The reply of the document last asked for is kept: while the loader hands
// out that same document (manifest.json unchanged) it is given again rather than written anew, which
// for a large catalogue takes far longer than sending it.
std::shared_ptr<const CatalogueReply> catalogue_reply(const std::shared_ptr<const Manifest>& manifest);
// Keeps `text`, which must be manifest_to_json(*manifest) made elsewhere (in the pass that wrote the
// document's cache file), as the reply for `manifest`.
void keep_catalogue_reply(const std::shared_ptr<const Manifest>& manifest, std::string text);
// Lets go of the kept reply and its document.
void forget_catalogue_reply();

// For a caller that holds the catalogue named `known_digest`: {"unchanged":true,"digest"} when the reply
// has that digest, else {"unchanged":false,"digest","manifest"} with the whole catalogue.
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
