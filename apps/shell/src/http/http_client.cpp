#include "http/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "build_config.hpp"
#include "core/log.hpp"
#include "http/proxy.hpp"
#include "util/text.hpp"

namespace zrv {

// ---------------------------------------------------------------------------------------------------
// Small helpers

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::ascii_iequals(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::ascii_iequals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

HttpClientError::HttpClientError(std::string text, std::vector<HttpCause> causes)
    : std::runtime_error(text), text_(std::move(text)), causes_(std::move(causes)) {}

bool HttpClientError::has_cause(HttpCauseKind kind) const noexcept {
  for (const auto& c : causes_) {
    if (c.kind == kind) return true;
  }
  return false;
}

AppError app_error_from_http(const HttpClientError& e) {
  if (e.has_cause(HttpCauseKind::Timeout) || e.has_cause(HttpCauseKind::IoTimedOut)) {
    return AppError(ErrorKind::NetworkTimeout, e.text());
  }
  if (e.has_cause(HttpCauseKind::Connect)) return AppError(ErrorKind::NetworkOffline, e.text());
  return AppError(ErrorKind::NetworkHttp, e.text());
}

std::string default_user_agent() {
  return std::string("ZarvioToolbox/") + build::kVersion + " (+" + build::kWebSite + ")";
}

void append_body_piece(std::string& body, std::string_view piece, std::optional<std::uint64_t> limit) {
  const std::size_t needed = body.size() + piece.size();
  if (needed > body.capacity()) {
    std::size_t room = std::max(needed, 2 * body.capacity());
    if (limit && room > *limit) room = std::max(needed, static_cast<std::size_t>(*limit));
    // A fresh text gets exactly the room asked for (reserve() on a full one takes at least twice its
    // room, the limit notwithstanding).
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body = std::move(grown);
  }
  body.append(piece);
}

std::string range_from(std::uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

// ---------------------------------------------------------------------------------------------------
// The client

namespace {

// How many idle connections the shared cache keeps (curl closes the oldest beyond this).
constexpr long kMaxCachedConnections = 64;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpClientError("building the HTTP client failed: the HTTP library could not be initialised");
    }
  });
}

std::string with_url(std::string step, const std::string& url) {
  if (!url.empty()) step += " for url (" + url + ")";
  return step;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> read_certificates(BIO* bio) {
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return certs;
}

std::vector<X509Ptr> load_pem_certificates(const std::filesystem::path& file) {
  auto fail = [&](const std::string& why) -> HttpClientError {
    return HttpClientError("building the HTTP client failed: cannot use the certificate file " + file.string() + ": " +
                           why);
  };
  BIO* bio = BIO_new_file(file.string().c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    throw fail("cannot open it");
  }
  std::vector<X509Ptr> certs = read_certificates(bio);
  if (certs.empty()) throw fail("no certificate in it");
  return certs;
}

std::vector<X509Ptr> read_pem_certificates(std::string_view pem, const std::string& what) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509Ptr> certs = bio ? read_certificates(bio) : std::vector<X509Ptr>{};
  if (certs.empty()) throw HttpClientError("building the HTTP client failed: no certificate in " + what);
  return certs;
}

}  // namespace

struct HttpClient::Impl {
  Options options;
  std::string root_ca_bundle_text;  // options.root_ca_bundle as the library wants it
  std::string root_ca_pem;          // options.root_ca_pem (checked once), handed to every transfer
  std::vector<X509Ptr> extra_cas;

  // Connections, name look-ups and TLS sessions are shared by every easy handle of this client.
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  // Idle easy handles, reused by the next request.
  std::mutex pool_mutex;
  std::vector<CURL*> idle_handles;

  explicit Impl(Options o) : options(std::move(o)) {
    global_init();
    if (!options.root_ca_bundle.empty()) {
      load_pem_certificates(options.root_ca_bundle);  // refuse a missing or empty bundle now, not per request
      root_ca_bundle_text = options.root_ca_bundle.string();
    }
    if (!options.root_ca_pem.empty()) {
      (void)read_pem_certificates(options.root_ca_pem, "the built-in root list");  // refuse an empty list now
      root_ca_pem = std::string(options.root_ca_pem);
    }
    if (!options.extra_ca_file.empty()) extra_cas = load_pem_certificates(options.extra_ca_file);
    share = curl_share_init();
    if (share == nullptr) throw HttpClientError("building the HTTP client failed: out of memory");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (CURL* h : idle_handles) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle_handles.empty()) {
        CURL* h = idle_handles.back();
        idle_handles.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw HttpClientError("error building request: out of memory");
    return h;
  }

  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(pool_mutex);
    idle_handles.push_back(h);
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userptr) {
    auto* self = static_cast<Impl*>(userptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : self->extra_cas) X509_STORE_add_cert(store, cert.get());  // duplicates are harmless
    ERR_clear_error();
    return CURLE_OK;
  }

  static int sockopt_cb(void* userptr, curl_socket_t fd, curlsocktype purpose) {
#if !defined(_WIN32) && defined(TCP_KEEPCNT)
    if (purpose == CURLSOCKTYPE_IPCXN) {
      int probes = static_cast<Impl*>(userptr)->options.keepalive_probes;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
#endif
    return CURL_SOCKOPT_OK;
  }

  HttpResponse perform(const HttpRequest& request, const HttpBodySink* sink, const HttpHeadFn* on_head);
};

namespace {

// Everything one transfer's callbacks share.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  const HttpBodySink* sink = nullptr;
  const HttpHeadFn* on_head = nullptr;
  const HttpProgressFn* on_progress = nullptr;
  std::optional<std::uint64_t> body_limit;
  BodyPastLimit past_limit = BodyPastLimit::Fail;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  bool head_delivered = false;
  // The service's head (a proxy's answer to CONNECT never reaches the header callback).
  bool headers_complete = false;
  // The connection to the service is ready (through a proxy's tunnel too) and the request goes out.
  bool request_ready = false;
  std::exception_ptr callback_error;
  // The request's own time limits, watched from the progress callback.
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::milliseconds> head_timeout;  // zero, as none: no limit of its own
  std::chrono::seconds stall_timeout{0};
  std::uint32_t stall_min_rate = 1;
  // Since when, and from which count of body bytes on, the body has arrived slower than stall_min_rate.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> slow_since;
  // Why a time limit ended the transfer (the error's detail); empty while none did.
  std::string timed_out;

  // True when a time limit of the request has run out: the head did not come in time, or the body
  // stalled.
  bool out_of_time(std::uint64_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (!head_delivered) {
      if (head_timeout && head_timeout->count() > 0 && now - started >= *head_timeout) {
        timed_out = "Operation timed out after " + std::to_string(head_timeout->count()) +
                    " milliseconds with 0 bytes received";
        return true;
      }
      return false;
    }
    if (stall_timeout.count() == 0) return false;
    if (!slow_since) {
      slow_since.emplace(now, received);  // the body starts
      return false;
    }
    const auto& [since, count] = *slow_since;
    const double seconds = std::chrono::duration<double>(now - since).count();
    if (static_cast<double>(received - count) >= stall_min_rate * seconds) {
      slow_since.emplace(now, received);
      return false;
    }
    if (now - since < stall_timeout) return false;
    timed_out = "Operation too slow. Less than " + std::to_string(stall_min_rate) + " bytes/sec transferred the last " +
                std::to_string(stall_timeout.count()) + " seconds";
    return true;
  }

  // Hands the final status and fields to on_head once.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (on_head != nullptr && *on_head) (*on_head)(response.status, response.headers);
  }
};

// A header line's name or value without the blanks around it and the line end.
std::string_view trim(std::string_view s) { return text::trim_chars(s, " \t\r\n"); }

size_t header_cb(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * nitems);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): keep only the last one's fields.
    t->response.headers = HttpHeaders{};
    t->headers_complete = false;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  } else if (trim(line).empty()) {
    t->headers_complete = true;
    // The final response's head goes out as soon as its fields are complete, before any body byte
    // (interim 1xx answers and redirects that are followed are not final).
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool followed_redirect = status >= 300 && status < 400 && t->response.headers.contains("Location");
    if (status >= 200 && !followed_redirect) {
      try {
        t->deliver_head();
      } catch (...) {
        t->callback_error = std::current_exception();
        return 0;  // aborts the transfer
      }
    }
  }
  return size * nitems;
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view chunk(data, size * nmemb);
  try {
    t->deliver_head();
    t->body_bytes += chunk.size();
    if (t->body_limit && t->body_bytes > *t->body_limit) {
      const bool ok = t->response.status >= 200 && t->response.status < 300;
      if (t->past_limit == BodyPastLimit::Cut || (t->past_limit == BodyPastLimit::CutUnlessOk && !ok)) {
        // Only the status counts: keep what fits and stop reading.
        if (t->sink == nullptr)
          t->response.body.append(chunk.substr(0, chunk.size() - (t->body_bytes - *t->body_limit)));
        t->response.cut = true;
      } else {
        t->too_large = true;
      }
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->sink != nullptr) {
      (*t->sink)(chunk);
    } else {
      append_body_piece(t->response.body, chunk, t->body_limit);
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return chunk.size();
}

int progress_cb(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->out_of_time(static_cast<std::uint64_t>(dlnow))) return 1;
  if (t->on_progress == nullptr) return 0;
  try {
    if (!(*t->on_progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) return 1;
  } catch (...) {
    t->callback_error = std::current_exception();
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void append_header(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw HttpClientError("error building request: out of memory");
  // The old nodes now hang from `next`: the pointer lets go of them without freeing.
  static_cast<void>(list.release());
  list.reset(next);
}

// Refuses anything but a well-formed https address before a handle is even touched.
void check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) throw HttpClientError(with_url("error building request: out of memory", url));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    curl_url_cleanup(u);
    throw HttpClientError(with_url("builder error: invalid address", url), {{HttpCauseKind::InvalidUrl, why}});
  }
  char* scheme = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  bool https = scheme != nullptr && text::ascii_iequals(scheme, "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  if (!https) throw HttpClientError(with_url("builder error: URL scheme is not allowed", url));
}

// `proxy`: the failure came on the way to that proxy (before its tunnel to the service was open).
HttpClientError make_error(CURLcode code, const char* errbuf, long os_errno, bool got_response, const std::string& url,
                           const std::optional<EnvProxy>& proxy) {
  std::string detail = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf) : curl_easy_strerror(code);
  std::vector<HttpCause> causes;
  std::string step;
  auto io_timed_out = [&] {
#ifdef _WIN32
    // curl reports Winsock's codes there.
    if (os_errno == 10060 /* WSAETIMEDOUT */) causes.push_back({HttpCauseKind::IoTimedOut, "Connection timed out"});
#else
    if (os_errno == ETIMEDOUT) causes.push_back({HttpCauseKind::IoTimedOut, std::strerror(ETIMEDOUT)});
#endif
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      step = "operation timed out";
      causes.push_back({HttpCauseKind::Timeout, detail});
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      step = "error trying to connect";
      causes.push_back({HttpCauseKind::Connect, detail});
      io_timed_out();
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      step = "error trying to connect";
      causes.push_back({HttpCauseKind::Connect, "TLS handshake failed"});
      causes.push_back({HttpCauseKind::Tls, detail});
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      step = "error following redirect";
      causes.push_back({HttpCauseKind::Redirect, detail});
      break;
    case CURLE_URL_MALFORMAT:
      step = "builder error: invalid address";
      causes.push_back({HttpCauseKind::InvalidUrl, detail});
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      step = "error decoding response body";
      causes.push_back({HttpCauseKind::Decode, detail});
      break;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      step = "request aborted";
      causes.push_back({HttpCauseKind::Aborted, detail});
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      step = got_response ? "error reading response body" : "error sending request";
      causes.push_back({HttpCauseKind::Io, detail});
      io_timed_out();
      break;
    default:
      step = got_response ? "error reading response body" : "error sending request";
      causes.push_back({HttpCauseKind::Other, detail});
      break;
  }
  if (proxy) {
    if (code == CURLE_OPERATION_TIMEDOUT) step = "operation timed out waiting for " + proxy->label();
    else if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR)
      step = "request aborted on the way to " + proxy->label();
    else step = "error trying to connect to " + proxy->label();
  }
  return HttpClientError(with_url(step + ": " + detail, url), std::move(causes));
}

// The proxy's refusal to open a tunnel to the service (its answer to CONNECT was not 2xx). A refusal
// that will not change by itself (a user name and password asked for or refused, a forbidden address)
// is ProxyRefused; one that may (the proxy could not reach the service, or asks to wait) is a failed
// exchange as any other.
HttpClientError proxy_refusal(const EnvProxy& proxy, long code, const std::string& url) {
  std::string why = proxy.label();
  if (code == 407) {
    why += proxy.has_credentials ? " does not accept the user name and password it was given (407)"
                                 : " asks for a user name and password (407)";
  } else {
    why += " refused to open the way to the service (" + std::to_string(code) + ")";
  }
  const bool lasting = code >= 400 && code < 500 && code != 408 && code != 429;
  return HttpClientError(with_url(why, url), {{lasting ? HttpCauseKind::ProxyRefused : HttpCauseKind::Io, why}});
}

int prereq_cb(void* userp, char*, char*, int, int) {
  static_cast<Transfer*>(userp)->request_ready = true;
  return CURL_PREREQFUNC_OK;
}

// The environment's proxy when a failed transfer never got through it to the service; nothing when the
// request went out (the failure is the service's exchange) or went direct. `refused` is set to the
// proxy's answer to CONNECT when that was a refusal.
std::optional<EnvProxy> proxy_on_the_way(CURL* h, const Transfer& t, const std::string& url, long& refused) {
  refused = 0;
  if (t.request_ready) return std::nullopt;
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code >= 200 && connect_code < 300) return std::nullopt;  // the tunnel was open
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::optional<EnvProxy> proxy = env_proxy_for(effective != nullptr ? effective : url);
  if (connect_code >= 300) {
    refused = connect_code;
    if (!proxy) {
      // Only a proxy answers CONNECT: name the one the connection went to.
      char* ip = nullptr;
      long port = 0;
      curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
      proxy = EnvProxy{"the environment", ip != nullptr && *ip != '\0' ? ip + (":" + std::to_string(port)) : "", false};
    }
  }
  return proxy;
}

}  // namespace

HttpResponse HttpClient::Impl::perform(const HttpRequest& request, const HttpBodySink* sink,
                                       const HttpHeadFn* on_head) {
  check_url(request.url);

  CURL* h = acquire();
  struct Release {
    Impl* impl;
    CURL* h;
    ~Release() { impl->release(h); }
  } release_guard{this, h};

  Transfer t;
  t.handle = h;
  t.sink = sink;
  t.on_head = on_head;
  t.body_limit = request.max_body_bytes;
  t.past_limit = request.past_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  auto total = request.total_timeout.value_or(options.total_timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // The stall rule and the head's time limit are the request's own (curl's low-speed rule would also run
  // while the answer is awaited).
  t.started = std::chrono::steady_clock::now();
  t.head_timeout = request.head_timeout;
  t.stall_timeout = request.stall_timeout;
  t.stall_min_rate = std::max<std::uint32_t>(1, request.stall_min_rate);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_interval.count()));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Impl::sockopt_cb);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_max_age.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  // Packages of a hundred megabytes arrive in fewer, larger pieces: fewer wake-ups and sink calls.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
#if LIBCURL_VERSION_NUM >= 0x080900
  curl_easy_setopt(h, CURLOPT_TCP_KEEPCNT, static_cast<long>(options.keepalive_probes));
#endif
  if (!root_ca_pem.empty()) {
    // Only the built-in list: no bundle file, no folder or store of the system's. A TLS library that
    // cannot take a list in memory is refused rather than left to its own roots.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_blob blob{root_ca_pem.data(), root_ca_pem.size(), CURL_BLOB_NOCOPY};
    if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      throw HttpClientError("building the HTTP client failed: the TLS library cannot use the built-in root list");
    }
  } else if (!options.root_ca_bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, root_ca_bundle_text.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!extra_cas.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_cb);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  }

  // Method and body.
  const std::string& method = request.method;
  if (text::ascii_iequals(method, "HEAD")) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!text::ascii_iequals(method, "GET") || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (!text::ascii_iequals(method, "POST")) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields: the caller's, and no Content-Type or Expect of curl's own.
  SlistPtr header_list;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw HttpClientError(with_url("builder error: invalid header field " + name, request.url));
    }
    if (text::ascii_iequals(name, "Content-Type")) has_content_type = true;
    append_header(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append_header(header_list, "Content-Type:");
  append_header(header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is not the service's head: the callbacks see only what comes through.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.on_progress || request.head_timeout || request.stall_timeout.count() > 0) {
    if (request.on_progress) t.on_progress = &request.on_progress;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  long refused = 0;
  const std::optional<EnvProxy> proxy =
      rc != CURLE_OK ? proxy_on_the_way(h, t, request.url, refused) : std::optional<EnvProxy>();
  if (refused != 0) throw proxy_refusal(*proxy, refused, request.url);
  if (!t.timed_out.empty()) {
    const std::string step = proxy ? "operation timed out waiting for " + proxy->label() : "operation timed out";
    throw HttpClientError(with_url(step + ": " + t.timed_out, request.url), {{HttpCauseKind::Timeout, t.timed_out}});
  }
  if (t.too_large) {
    // What arrived is given back at once: the caller gets the error, never a part of the body.
    std::string().swap(t.response.body);
    const std::string why = "response body larger than " + std::to_string(*t.body_limit) + " bytes";
    throw HttpClientError(with_url("error reading response body: " + why, request.url),
                          {{HttpCauseKind::TooLarge, why}});
  }
  if (rc != CURLE_OK && !t.response.cut) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    throw make_error(rc, errbuf, os_errno, t.headers_complete, request.url, proxy);
  }
  t.deliver_head();  // an empty body never reached the write callback
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective != nullptr ? effective : request.url;
  return std::move(t.response);
}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request) const { return impl_->perform(request, nullptr, nullptr); }

HttpResponse HttpClient::send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                                        const HttpHeadFn& on_head) const {
  return impl_->perform(request, &sink, &on_head);
}

const HttpClient::Options& HttpClient::options() const noexcept { return impl_->options; }

std::shared_ptr<HttpClient> build_http_client() {
  HttpClient::Options options;
  options.root_ca_pem = build::root_certificates_pem();
  return std::make_shared<HttpClient>(std::move(options));
}

std::shared_ptr<HttpClient> build_http_client_from_env() {
  HttpClient::Options options;
  options.root_ca_pem = build::root_certificates_pem();
  if (const char* ca = std::getenv("ZARVIO_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
    log_warn(kLibTarget, std::string("trusting the extra certificate authority in ") + text::utf8_lossy(ca) +
                             " (ZARVIO_TEST_CA_FILE, development only)");
    options.extra_ca_file = ca;
  }
  return std::make_shared<HttpClient>(std::move(options));
}

}  // namespace zrv
