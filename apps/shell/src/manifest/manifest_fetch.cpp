#include "manifest/manifest_fetch.hpp"

#include <charconv>
#include <chrono>

#include "util/time.hpp"
#include "util/crypto.hpp"
#include "util/large_buffer.hpp"
#include "manifest/manifest_json.hpp"
#include "manifest/signature_text.hpp"
#include "record/record.hpp"
#include "util/text.hpp"

namespace zrv {
namespace {

// Ends a transfer at the head of an answer whose body is not wanted.
struct StatusOnly {
  long status;
  HttpHeaders headers;
};

// Room for the whole body at once: a text of many megabytes that grows by doubling is copied each time
// and for a moment held twice. Its announced length when it has one; a compressed body (whose length
// on the wire says nothing of its size) or one without a length gets room for its limit, which costs
// only the address space until the body is written into it: a body that inflates past the limit then
// holds the limit's room at most, never a doubling of it beside the room before.
void reserve_for(std::string& body, const HttpHeaders& headers, std::optional<std::uint64_t> limit) {
  const std::optional<std::string> length = headers.get("Content-Length");
  std::uint64_t n = 0;
  const bool announced = !headers.contains("Content-Encoding") && length &&
                         std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc{};
  if (!announced) {
    if (!limit) return;
    n = *limit;
  }
  if (limit && n > *limit) return;  // the transfer ends at the limit anyway
  body.reserve(static_cast<std::size_t>(n));
  prefer_large_pages(body);
}

// Sends the request and collects the body of a 2xx answer; any other status is returned without reading
// its body (a 304 has none). A failure before the response's head arrived is NetworkHttp (no response); one while the
// body was being read is ManifestParseError. Both carry the client's text.
std::variant<HttpResponse, AppError> send_collect(const HttpClient& client, const HttpRequest& req) {
  std::string body;
  bool head_seen = false;
  try {
    HttpResponse r = client.send_streaming(
        req, [&](std::string_view chunk) { append_body_piece(body, chunk, req.max_body_bytes); },
        [&](long status, const HttpHeaders& headers) {
          head_seen = true;
          // A 304 has no body, so it ends by itself and its connection stays open for the next request;
          // breaking a transfer off closes the connection, and the next one pays a new TLS handshake.
          if (status == 304) return;
          if (status < 200 || status >= 300) throw StatusOnly{status, headers};
          reserve_for(body, headers, req.max_body_bytes);
        });
    r.body = std::move(body);
    return r;
  } catch (const StatusOnly& s) {
    HttpResponse r;
    r.status = s.status;
    r.headers = s.headers;
    r.url = req.url;
    return r;
  } catch (const HttpClientError& e) {
    // A body past its limit is the network's fault, not a catalogue that cannot be read.
    const bool broken_body = head_seen && !e.has_cause(HttpCauseKind::TooLarge);
    return AppError(broken_body ? ErrorKind::ManifestParseError : ErrorKind::NetworkHttp, e.text());
  }
}

}  // namespace

HttpRequest authorized_get(std::string url, const std::optional<std::string>& token) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  if (token && !token->empty()) r.headers.add("Authorization", "Bearer " + *token);
  return r;
}

std::string etag_from_header(const std::optional<std::string>& header) {
  if (!header) return {};
  for (char ch : *header) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
  }
  std::string_view v = *header;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::string if_none_match_value(std::string_view etag) {
  if (!etag.empty() && etag.front() == '"') return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

ManifestFetchOutcome fetch_manifest(const HttpClient& client, const std::string& endpoint,
                                    const std::optional<std::string>& token, bool verify,
                                    const std::optional<std::string>& validator, std::string_view signing_key_b64,
                                    const std::function<void()>& before_reading) {
  HttpRequest req = authorized_get(endpoint, token);
  req.max_body_bytes = kCatalogueReplyLimit;
  if (validator) req.headers.add("If-None-Match", if_none_match_value(*validator));
  auto sent = send_collect(client, req);
  if (auto* err = std::get_if<AppError>(&sent)) {
    return *err;
  }
  HttpResponse& resp = std::get<HttpResponse>(sent);
  if (resp.status == 304) return ManifestNotModified{};
  if (!resp.ok()) return AppError(ErrorKind::ManifestNotFound, "HTTP " + std::to_string(resp.status));
  std::string etag = etag_from_header(resp.headers.get("ETag"));
  const std::string& body = resp.body;

  if (verify) {
    if (!signing_key_configured(signing_key_b64)) {
      return AppError(ErrorKind::ManifestParseError, "signature verification enabled but public key is placeholder");
    }
    HttpRequest sig_req = authorized_get(endpoint + ".sig", token);
    sig_req.max_body_bytes = kCatalogueSignatureReplyLimit;
    auto sig_sent = send_collect(client, sig_req);
    if (auto* err = std::get_if<AppError>(&sig_sent)) return *err;
    const HttpResponse& sig = std::get<HttpResponse>(sig_sent);
    if (!sig.ok()) {
      return AppError(ErrorKind::ManifestParseError, "signature file not found: HTTP " + std::to_string(sig.status));
    }
    try {
      verify_signature(body, read_signature_text(text::utf8_lossy(sig.body)), signing_key_b64);
    } catch (const AppError& e) {
      return e;
    }
  }

  if (before_reading) before_reading();
  Manifest manifest;
  try {
    // The body is this call's own and is not looked at again once read.
    manifest = parse_manifest_json_consuming(body);
  } catch (const record::RecordError& e) {
    return app_error_from_json(e.what());
  }
  return ManifestFresh{rfc3339_utc(std::chrono::system_clock::now()), std::move(etag), verify, std::move(manifest)};
}

}  // namespace zrv
