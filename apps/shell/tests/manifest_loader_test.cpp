// The manifest loader and the catalogue commands against the local maker-service double.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sstream>

#include <date/date.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include "commands/store/catalogue_commands.hpp"
#include "manifest/manifest_loader.hpp"
#include "util/time.hpp"
#include "error/app_error.hpp"
#include "lib/dispatcher.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "manifest/cache_file.hpp"
#include "manifest/catalogue_reply.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/child_process.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/scratch_files.hpp"
#include "support/temp_dir.hpp"
#include "sso/session_state.hpp"
#include "util/crypto.hpp"
#include "util/flush.hpp"

using namespace zrv;
using namespace std::chrono_literals;

namespace {

// Cache times are written relative to the moment of the test, so a test fixes an age and not a
// date. A load treats an age of 298 s as fresh and one of 300 s as stale.
std::string ago(std::chrono::seconds s) { return rfc3339_utc(std::chrono::system_clock::now() - s); }

// Gives a test its own data folder, a local service and a program state pointed at it. The service
// starts with two items and a demonstration entry under the tag "v1", and signatures are checked.
// Tests then change the service's answers, the cache file or the state, and judge a load by its
// result, the requests the service received, the file and the recorded events.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    maker.start();
    cat = std::make_unique<test::CatalogueRoutes>(maker);
    cat->set_manifest(test::catalogue_fixture_json(2, /*with_demo=*/true), "v1");
    make_state(cat->endpoint(), true);
  }

  // Replaces the whole state but not the data folder, so a manifest.json written before the call
  // is still there for the new state. Tests call it again midway to change the endpoint or switch
  // signature checking. The client and the key are test values set after the state is made, so a
  // key changed by a test is restored here too.
  void make_state(std::string endpoint, bool verify) {
    Settings s;
    s.advanced.manifest_endpoint = std::move(endpoint);
    s.advanced.verify_signatures = verify;
    state = test::make_app_state(tmp.path(), s);
    state->http_client = test::test_http_client();
    state->signing_public_key = test::test_signing_public_key_b64();
  }

  // The cast is not checked at run time: it relies on the state's event sink being a
  // RecordingEventSink. Only the present state's sink is read, so events recorded by a state that
  // make_state replaced are not counted.
  std::vector<std::pair<std::string, std::string>> updated_events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : static_cast<RecordingEventSink&>(*state->events).events()) {
      if (e.first == "zarvio://manifest/updated") out.push_back(e);
    }
    return out;
  }

  // A cache holding one item "cached-1".
  Manifest write_cache(const std::string& fetched_at, const std::string& etag, bool verified) {
    // The item is borrowed from a one-item fixture and renamed to an id the service does not
    // serve. A result holding "cached-1" therefore came from the file, while "ind-000" came from a
    // download. The flag decides whether the file is usable once signatures are checked.
    Manifest m = manifest_from_text(test::catalogue_fixture_json(0));
    m.indicators = manifest_from_text(test::catalogue_fixture_json(1)).indicators;
    m.indicators[0].id = "cached-1";
    write_manifest_cache(tmp.path(), fetched_at, etag, verified, m);
    return m;
  }

  // Binary mode keeps line ends as they are on disk, so two results can be compared byte for byte.
  std::string cache_bytes() const {
    std::ifstream in(tmp / "manifest.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The text is compared as a prefix, since some messages go on with details that differ. An empty
  // text therefore checks the kind alone. An exception of another type is not caught here and
  // fails the test.
  void expect_error(bool force, ErrorKind kind, const std::string& text) {
    try {
      load_manifest(*state, force);
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), kind) << e.text();
      EXPECT_EQ(e.text().substr(0, text.size()), text);
    }
  }

  // Members are destroyed in reverse order: the state goes first, then the routes, then the
  // service they were built on, and the folder last, once the members declared after it are gone.
  test::TempDir tmp;
  test::MakerService maker;
  std::unique_ptr<test::CatalogueRoutes> cat;
  std::shared_ptr<AppState> state;
};

TEST_F(Loader, FirstLoadStoresTheFilteredDocumentAndEmitsOnce) {
  const Manifest m = load_manifest(*state, false);
  ASSERT_EQ(m.indicators.size(), 2u);  // the demonstration entry is gone
  EXPECT_EQ(m.indicators[0].id, "ind-000");

  // The document is asked for before its signature. With no cache there is no tag to send, and
  // with nobody signed in there is no token.
  const auto reqs = maker.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, cat->manifest_path());
  EXPECT_FALSE(reqs[0].headers.contains("If-None-Match"));
  EXPECT_FALSE(reqs[0].headers.contains("Authorization"));
  EXPECT_EQ(reqs[1].path, cat->signature_path());

  const auto env = read_manifest_cache(tmp.path());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->etag, "v1");
  EXPECT_TRUE(env->signature_verified);
  EXPECT_EQ(env->body, m);
  // The stored time must parse with its offset, otherwise the next load could not work out an age
  // and would never find the cache fresh.
  EXPECT_TRUE(parse_rfc3339(env->fetched_at));
  EXPECT_EQ(updated_events(),
            (std::vector<std::pair<std::string, std::string>>{{"zarvio://manifest/updated", R"({"etag":"v1"})"}}));

  // Within 300 s the cache answers alone.
  EXPECT_EQ(load_manifest(*state, false), m);
  // Still the two requests and the one event of the first load: an answer from the fresh cache
  // adds neither.
  EXPECT_EQ(maker.request_count(), 2u);
  EXPECT_EQ(updated_events().size(), 1u);
}

TEST_F(Loader, SignedInRequestsCarryTheToken) {
  Credentials c;
  c.jwt = "tok-123";
  state->modules.get<SessionState>()->replace(c);
  load_manifest(*state, false);
  // The load inside this call is answered by the cache just stored, so it adds no request to the
  // three counted below.
  cat->set_item_detail("ind-000", indicator_summary_to_json(load_manifest(*state, false).indicators[0]));
  Dispatcher d(state);
  ASSERT_TRUE(test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "ind-000"}}).ok);
  const auto reqs = maker.requests();
  ASSERT_EQ(reqs.size(), 3u);  // document, signature, detail
  for (const auto& r : reqs) EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-123") << r.path;
}

TEST_F(Loader, StaleCacheIsRevalidatedAnd304KeepsTheFile) {
  // Exactly 300 s is already stale. The service's document has the same tag "v1", so it answers
  // 304, and the item "cached-1" in the result shows that the file was used.
  const Manifest cached = write_cache(ago(300s), "v1", true);
  const std::string before = cache_bytes();
  const Manifest m = load_manifest(*state, false);
  EXPECT_EQ(m, cached);
  ASSERT_EQ(maker.request_count(), 1u);  // 304: no signature request
  // The tag is stored bare and gets its quotes when it is sent.
  EXPECT_EQ(maker.requests()[0].headers.get("If-None-Match"), "\"v1\"");
  // The stored time is not renewed by a 304 either, so the following loads find the same stale age
  // and ask the service again.
  EXPECT_EQ(cache_bytes(), before);
  EXPECT_TRUE(updated_events().empty());

  // Revalidations reuse the connection and the document kept in memory, until manifest.json changes.
  EXPECT_EQ(load_manifest_shared(*state, false), load_manifest_shared(*state, false));
  EXPECT_EQ(maker.connection_count(), 1u);
  std::string edited = before;
  // Both ids have eight characters, so the file keeps its size and the change has to be noticed by
  // something else. The tag is untouched, so the service still answers 304 and the edited item
  // comes from the file.
  edited.replace(edited.find("cached-1"), 8, "edited-1");
  test::write_file(tmp / "manifest.json", edited);
  EXPECT_EQ(load_manifest(*state, false).indicators.at(0).id, "edited-1");
}

TEST_F(Loader, FreshnessEdge) {
  // Two seconds short of the limit, which leaves a slow run some time before the cache turns stale
  // and a request is made.
  write_cache(ago(298s), "v1", true);
  load_manifest(*state, false);
  EXPECT_EQ(maker.request_count(), 0u);
  // No offset: never fresh, but still the validator and the fallback.
  write_cache("2024-05-01T08:00:00", "v1", true);
  load_manifest(*state, false);
  ASSERT_EQ(maker.request_count(), 1u);
  EXPECT_EQ(maker.requests()[0].headers.get("If-None-Match"), "\"v1\"");
  // Centuries old (an age beyond what nanoseconds hold): stale, not wrapped round to fresh.
  write_cache("0001-01-01T00:00:00+00:00", "v1", true);
  // A signed 64-bit count of nanoseconds reaches about 292 years, or 9.2e18. Some 2000 years are
  // about 6.3e19, so an age worked out in nanoseconds would overflow and could come out small or
  // negative.
  load_manifest(*state, false);
  EXPECT_EQ(maker.request_count(), 2u);
}

TEST_F(Loader, ForcedRefreshStillSendsTheValidator) {
  // At 5 s the cache is fresh and would answer an unforced load alone. Forcing skips that shortcut
  // but not the tag, so the unchanged document costs a 304 and the cached catalogue is returned.
  const Manifest cached = write_cache(ago(5s), "\"v1\"", true);  // already quoted: sent unchanged
  EXPECT_EQ(load_manifest(*state, true), cached);
  ASSERT_EQ(maker.request_count(), 1u);
  EXPECT_EQ(maker.requests()[0].headers.get("If-None-Match"), "\"v1\"");
}

TEST_F(Loader, NewDocumentReplacesAStaleCache) {
  // "v0" does not match the service's "v1", so the whole document is sent instead of a 304. It
  // passes its signature check, replaces the file and is announced once.
  write_cache(ago(600s), "v0", true);
  const Manifest m = load_manifest(*state, false);
  EXPECT_EQ(m.indicators.size(), 2u);
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "v1");
  EXPECT_EQ(updated_events().size(), 1u);
}

#if defined(__linux__) && !defined(ZRV_ADDRESS_SANITIZER)
// The process's peak resident size since reset_peak_memory(): the kernel's high-water mark, which
// writing 5 to clear_refs sets back to the present size. Nothing where that cannot be done.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }
// The colon keeps a field from matching a longer name that begins the same. std::stoull skips the
// blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. A field that is not there gives
// nothing.
std::optional<std::uint64_t> status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return std::nullopt;
}
#endif

// A small gzip body inflating to half a gibibyte, served as the catalogue and as an item's detail, ends
// at the reply's limit as a network error: nothing is kept, and the inflated body is never held; what
// is read of it up to the limit costs the limit and little more.
TEST_F(Loader, RepliesInflatingPastTheirLimitAreNetworkErrors) {
  const auto bomb = test::gzip_zeros_reply(512u << 20);
  maker.route("GET", cat->manifest_path(), bomb);
  maker.route("GET", cat->detail_path("ind-000"), bomb);
#if defined(__linux__) && !defined(ZRV_ADDRESS_SANITIZER)
  // The peak is reset before the starting size is read, and both come before the two large
  // replies, so the later peak covers both of them. If the reset fails, the memory check below is
  // skipped.
  const bool measured = reset_peak_memory();
  const auto before = status_kib("VmRSS");
#endif
  // There is no cache to fall back on here, so the error reaches the caller.
  expect_error(
      true, ErrorKind::NetworkHttp,
      "error reading response body: response body larger than " + std::to_string(kCatalogueReplyLimit) + " bytes");
  EXPECT_FALSE(std::filesystem::exists(tmp / "manifest.json"));
  EXPECT_TRUE(updated_events().empty());
  try {
    // Called directly and not through the command, which would answer a failed fetch from the
    // catalogue's own record and hide the error.
    fetch_indicator_detail(*state, "ind-000");
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NetworkHttp) << e.message();
    EXPECT_EQ(e.text().rfind("error reading response body: response body larger than " +
                                 std::to_string(kItemDetailReplyLimit) + " bytes",
                             0),
              0u)
        << e.text();
  }
#if defined(__linux__) && !defined(ZRV_ADDRESS_SANITIZER)
  // (AddressSanitizer keeps freed blocks in quarantine: its peak counts them too.)
  const auto peak = status_kib("VmHWM");
  if (measured && before && peak) {
    // The values are unsigned, so std::min keeps a peak below the starting size from wrapping:
    // with 100 before and a peak of 90, 90 - 90 gives 0. The limit is shifted from bytes to KiB,
    // and 24 MiB are allowed on top of it.
    EXPECT_LT(*peak - std::min(*peak, *before), (kCatalogueReplyLimit >> 10) + 24u * 1024) << "KiB more at the peak";
  }
#endif
}

TEST_F(Loader, StatusIsJudgedWithoutReadingTheBody) {
  // An error answer whose body breaks off is still that status, for the document and the signature.
  auto broken = [](int status) {
    // The answer breaks off after 10 of its 4000 bytes. Reading it would end in a network error,
    // so the kinds expected below are reached only if the status is judged first.
    auto reply = test::MakerReply::text(std::string(4000, 'x'), status);
    reply.cut_after = 10;
    return reply;
  };
  // The signature comes first because the document must still arrive for it to be asked for. Once
  // the document itself answers 503, the load stops before the signature.
  maker.route("GET", cat->signature_path(), broken(404));
  expect_error(false, ErrorKind::ManifestParseError, "signature file not found: HTTP 404");
  maker.route("GET", cat->manifest_path(), broken(503));
  expect_error(false, ErrorKind::ManifestNotFound, "HTTP 503");
}

TEST_F(Loader, SignatureFailuresWithoutCache) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad signature", [&] { cat->set_signature_body(test::sign_ed25519_b64("other bytes")); },
       ErrorKind::ManifestParseError, "signature verify failed: "},
      {"missing signature", [&] { cat->fail(cat->signature_path(), 404); }, ErrorKind::ManifestParseError,
       "signature file not found: HTTP 404"},
      {"empty signature", [&] { cat->set_signature_body(" \n"); }, ErrorKind::ManifestParseError,
       "signature response is empty"},
      {"placeholder key", [&] { state->signing_public_key = ""; }, ErrorKind::ManifestParseError,
       "signature verification enabled but public key is placeholder"},
      {"document 404", [&] { cat->fail(cat->manifest_path(), 404); }, ErrorKind::ManifestNotFound, "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean arrangement: the new state brings back the key that one case
    // empties, and the service's signature and failures are reset. This has to come before
    // arrange(), which it would otherwise undo. No case leaves a manifest.json, so none can fall
    // back on an earlier one.
    make_state(cat->endpoint(), true);
    cat->set_signature_body(std::nullopt);
    cat->clear_failures();
    maker.clear_requests();
    c.arrange();
    expect_error(false, c.kind, c.text);
    EXPECT_FALSE(std::filesystem::exists(tmp / "manifest.json"));
    EXPECT_TRUE(updated_events().empty());
    EXPECT_FALSE(maker.requests_to(cat->manifest_path()).empty());  // the document was always asked for
  }
}

TEST_F(Loader, FailuresFallBackToAUsableCache) {
  const Manifest cached = write_cache(ago(400s), "v1", true);
  cat->set_manifest(test::catalogue_fixture_json(2), "v2");  // so that the request is not a 304
  cat->set_signature_body(test::sign_ed25519_b64("other bytes"));
  // A cache of 400 s is too old to answer alone but still serves when the new document fails its
  // signature check. No age limit is applied to that fallback here.
  EXPECT_EQ(load_manifest(*state, false), cached);
  state->signing_public_key = "";
  EXPECT_EQ(load_manifest(*state, true), cached);
  EXPECT_TRUE(updated_events().empty());
  // Keeping the old tag matters: had "v2" been stored with the old catalogue, the service would
  // answer 304 from then on and the new document would never be fetched.
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "v1");
}

TEST_F(Loader, ANewDocumentIsReadOnceTheCatalogueHeldBeforeIsLetGo) {
  std::shared_ptr<const Manifest> first = load_manifest_shared(*state, true);
  const Manifest first_copy = *first;
  const std::string first_reply = catalogue_reply(first, tmp.path())->text->read_all();
  // Weak pointers watch the catalogue and its reply without keeping them alive. The test's own
  // shared pointer is reset below for the same reason, and the copies made above serve for
  // comparing afterwards.
  const std::weak_ptr<const Manifest> held = first;
  const std::weak_ptr<const CatalogueReply> held_reply = catalogue_reply(first, tmp.path());
  first.reset();
  // Signed, so it is read; it cannot be: the catalogue comes from manifest.json again.
  cat->set_manifest(R"({"manifestVersion":1,"indicators":[)", "v2");
  const auto fallback = load_manifest_shared(*state, true);
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(held_reply.expired());
  // Equal in content but another object, since the one held before has expired.
  EXPECT_EQ(*fallback, first_copy);
  EXPECT_EQ(catalogue_reply(fallback, tmp.path())->text->read_all(), first_reply);
  EXPECT_TRUE(read_manifest_cache(tmp.path())->signature_verified);
  // A refresh that gets no new document keeps what it holds.
  const std::weak_ptr<const Manifest> kept = fallback;
  cat->set_signature_body(test::sign_ed25519_b64("other bytes"));
  // This compares pointers. The signature fails before the document is read, so the catalogue held
  // is not let go and the very same object is returned.
  EXPECT_EQ(load_manifest_shared(*state, true), fallback);
  EXPECT_FALSE(kept.expired());
}

TEST_F(Loader, OfflineService) {
  test::ClosedPort closed;
  make_state(closed.url("/api/manifest"), true);
  expect_error(false, ErrorKind::NetworkHttp, "");
  const Manifest cached = write_cache(ago(400s), "v1", true);
  EXPECT_EQ(load_manifest(*state, false), cached);
  EXPECT_TRUE(updated_events().empty());
}

TEST_F(Loader, UnverifiedCacheAndVerificationOff) {
  make_state(cat->endpoint(), false);
  const Manifest m = load_manifest(*state, false);
  // With checking off the signature is not even asked for, and the file records that its catalogue
  // was not verified.
  EXPECT_EQ(maker.requests_to(cat->signature_path()).size(), 0u);
  EXPECT_FALSE(read_manifest_cache(tmp.path())->signature_verified);
  EXPECT_EQ(load_manifest(*state, false), m);  // usable while verification stays off
  EXPECT_EQ(maker.request_count(), 1u);

  // Verification back on: that cache is not usable any more.
  make_state(cat->endpoint(), true);
  maker.clear_requests();
  cat->fail(cat->manifest_path(), 500);
  // The cache is only moments old, yet being unverified it is used for nothing: it does not answer
  // as fresh, its tag is not sent, and it does not stand in when the service fails.
  expect_error(false, ErrorKind::ManifestNotFound, "HTTP 500");
  EXPECT_FALSE(maker.requests()[0].headers.contains("If-None-Match"));
}

TEST_F(Loader, NotModifiedWithoutUsableCacheIsTheEmptyCatalogue) {
  // Unverified while checking is on, so no tag is sent. The service answers 304 all the same,
  // which leaves no document at all, and the load returns the empty catalogue instead of an error.
  write_cache(ago(400s), "v1", false);
  maker.route("GET", cat->manifest_path(), test::MakerReply::status_only(304));
  const Manifest m = load_manifest(*state, false);
  EXPECT_EQ(m, empty_manifest());
  EXPECT_EQ(m.manifest_version, 1u);
  EXPECT_FALSE(maker.requests()[0].headers.contains("If-None-Match"));
}

TEST_F(Loader, EtagHeaderForms) {
  cat->set_raw_etag_header("\"abc\"");
  load_manifest(*state, true);
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "abc");
  // The byte 0x80 is outside ASCII, so the header is not taken as a tag and an empty one is stored
  // and announced. The load is forced because the cache stored just before is fresh and would
  // answer alone.
  cat->set_raw_etag_header("x\x80y");
  load_manifest(*state, true);
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "");
  EXPECT_EQ(updated_events().back().second, R"({"etag":""})");
  maker.clear_requests();
  // An empty tag is not sent as a validator, so the service gives the whole document again.
  load_manifest(*state, true);
  EXPECT_FALSE(maker.requests()[0].headers.contains("If-None-Match"));

  // All quotes at both ends are stripped, not just one pair, and those inside stay: two quotes,
  // a"b and two more quotes give a"b.
  EXPECT_EQ(etag_from_header("\"\"a\"b\"\""), "a\"b");
  EXPECT_EQ(etag_from_header("a\tb"), "a\tb");
  EXPECT_EQ(if_none_match_value("W/\"x\""), "\"W/\"x\"\"");
}

TEST_F(Loader, BrokenCacheFileIsSetAsideAndTheDocumentFetched) {
  { std::ofstream(tmp / "manifest.json") << "{broken"; }
  // The unreadable file counts as no cache, so the load fetches the document. The old bytes stay
  // beside it as manifest.json.bad while a readable manifest.json takes the name.
  EXPECT_EQ(load_manifest(*state, false).indicators.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "manifest.json.bad"));
  EXPECT_TRUE(read_manifest_cache(tmp.path()));
}

TEST_F(Loader, WarningLines) {
  std::ostringstream out;
  reset_logging();
  ASSERT_TRUE(init_logging(LogFilter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));

  write_cache(ago(400s), "v0", true);
  cat->fail(cat->manifest_path(), 404);
  load_manifest(*state, false);
  // The failure is lifted before the detail call because "ind-000" is only in the service's
  // document: the cache written above holds just "cached-1". No detail is set for the item, so its
  // request gets a 404 and the summary is used.
  cat->clear_failures();
  Dispatcher d(state);
  ASSERT_TRUE(test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "ind-000"}}).ok);
  make_state(cat->endpoint(), false);
  // The forced load stores a fresh cache and the next one is answered by it. Each of the two gives
  // the warning once, which makes the count of 2 below.
  load_manifest(*state, true);
  load_manifest(*state, false);
  // Logging is reset before the text is read and before the stream it writes to goes out of scope.
  reset_logging();

  const std::string text = out.str();
  EXPECT_NE(text.find(" WARN zarvio_shell_lib::commands::store: [ZRV] manifest fetch failed, fallback to cache: "
                      "MANIFEST.NOT_FOUND: HTTP 404"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ZRV] indicator detail fetch failed for ind-000, fallback to manifest summary: "
                      "MANIFEST.NOT_FOUND: indicator detail HTTP 404"),
            std::string::npos)
      << text;
  // Verification off: one warning at each load, the fresh-cache one included.
  std::size_t n = 0;
  for (auto p = text.find("signature verification is disabled"); p != std::string::npos;
       p = text.find("signature verification is disabled", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << text;
}

TEST(DemoFilter, Cases) {
  struct Case {
    std::string id, slug, url;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"MOCK-Alpha", "a", "https://x/a.zip", false},
      {"a", "x-mock-kelvra-y", "https://x/a.zip", false},
      {"a", "b", "https://x/Mock/a.zip", false},
      {"mockup", "b", "https://x/a.zip", true},
      {"a", "b", "https://x/mock", true},
  };
  for (const auto& c : cases) {
    IndicatorSummary s;
    s.id = c.id;
    s.slug = c.slug;
    // Nested braces whose inner lists are pairs starting with a string become JSON objects, here
    // {"MT4":{"url":...}}.
    s.packages = {{"MT4", {{"url", c.url}}}};
    EXPECT_EQ(is_kept_indicator(s), c.kept) << c.id << " " << c.slug << " " << c.url;
  }
  // The path is looked for in every key and string of the packages, at any depth, never across two.
  const std::vector<std::pair<const char*, bool>> packages = {
      {R"({"MT4":{"mirrors":["https://a/x.zip","https://b/MOCK/x.zip"]}})", false},
      {R"({"MT4":{"/Mock/":1}})", false},
      {R"({"MT4":{"a":"https://x/mo","b":"ck/a.zip"},"MT5":[1,2.5,null,true]})", true},
  };
  for (const auto& [json, kept] : packages) {
    IndicatorSummary s;
    s.id = "a";
    s.slug = "b";
    s.packages = nlohmann::json::parse(json);
    EXPECT_EQ(is_kept_indicator(s), kept) << json;
  }
}

TEST(Rfc3339, Forms) {
  using namespace std::chrono;
  // A blank is accepted in place of the T. 08:00 at an offset of +08:00 is midnight UTC, which is
  // what the date alone stands for below.
  const auto t = parse_rfc3339("2024-05-01 08:00:00+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, date::sys_days{date::year{2024} / 5 / 1});
  EXPECT_TRUE(parse_rfc3339("2024-05-01t00:00:00.5Z"));
  // Without an offset the text names no single moment, so it is refused. The loader relies on
  // this: a cache with such a time is never fresh.
  EXPECT_FALSE(parse_rfc3339("2024-05-01T08:00:00"));
  EXPECT_FALSE(parse_rfc3339("2024-02-30T08:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("garbage"));
}

// --- catalogue commands ---

TEST_F(Loader, GetManifestCommand) {
  Dispatcher d(state);
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"forceRefresh", nullptr}}, nlohmann::json{{"forceRefresh", false}}}) {
    const auto r = test::call_and_wait(d, "zrv_get_manifest", args);
    ASSERT_TRUE(r.ok) << r.json;
    // The comparing load is answered by the cache like the calls after the first, so the document
    // is requested once in the whole loop. A null argument counts as one left out.
    EXPECT_EQ(r.json, manifest_to_json(load_manifest(*state, false)));
  }
  EXPECT_EQ(maker.requests_to(cat->manifest_path()).size(), 1u);
  ASSERT_TRUE(test::call_and_wait(d, "zrv_get_manifest", {{"forceRefresh", true}}).ok);
  EXPECT_EQ(maker.requests_to(cat->manifest_path()).size(), 2u);
  EXPECT_FALSE(test::call_and_wait(d, "zrv_get_manifest", {{"forceRefresh", "yes"}}).ok);

  cat->fail(cat->manifest_path(), 503);
  const auto down = test::call_and_wait(d, "zrv_get_manifest", {{"forceRefresh", true}});
  EXPECT_TRUE(down.ok) << down.json;  // the cached catalogue, no error
}

TEST_F(Loader, DocumentJustStoredIsHandedOutWithoutReadingItBack) {
  const auto fetched = load_manifest_shared(*state, true);
  EXPECT_EQ(load_manifest_shared(*state, false), fetched);  // the same object, not parsed from the file
  EXPECT_EQ(*read_manifest_cache_shared(tmp.path()), *read_manifest_cache(tmp.path()));
  EXPECT_EQ(read_manifest_cache(tmp.path())->body, *fetched);
}

TEST_F(Loader, GetManifestCommandNamesTheCatalogueByDigest) {
  Dispatcher d(state);
  const std::string full = test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json;
  // An empty digest matches no catalogue but still asks for the wrapped form, so a page holding
  // nothing yet can begin with it.
  const auto first = test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", ""}});
  ASSERT_TRUE(first.ok) << first.json;
  const auto reply = nlohmann::json::parse(first.json);
  const std::string digest = reply.at("digest");
  EXPECT_EQ(digest.size(), kCatalogueDigestLength);
  EXPECT_EQ(reply.at("unchanged"), false);
  // Compared as text, which fixes the order of the keys and shows that the catalogue stands in the
  // wrapper byte for byte as in the bare reply. The digest is the start of the SHA-256 of that
  // same bare text.
  EXPECT_EQ(first.json, R"({"unchanged":false,"digest":")" + digest + R"(","manifest":)" + full + "}");
  EXPECT_EQ(digest, sha256_hex(full).substr(0, kCatalogueDigestLength));

  // The same catalogue, forced or not: only the small reply. A null digest is no digest: the bare form.
  for (bool force : {false, true}) {
    const auto same = test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", digest}, {"forceRefresh", force}});
    EXPECT_EQ(same.json, R"({"unchanged":true,"digest":")" + digest + R"("})");
  }
  EXPECT_EQ(test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", nullptr}}).json, full);
  EXPECT_FALSE(test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", 5}}).ok);

  // A new document on the service gets a new digest and the whole catalogue.
  cat->set_manifest(test::catalogue_fixture_json(3), "v2");
  // The load is forced because the cache is still fresh and would hide the new document.
  const auto changed = nlohmann::json::parse(
      test::call_and_wait(d, "zrv_get_manifest", {{"knownDigest", digest}, {"forceRefresh", true}}).json);
  EXPECT_EQ(changed.at("unchanged"), false);
  EXPECT_NE(changed.at("digest"), digest);
  EXPECT_EQ(changed.at("manifest"), nlohmann::json::parse(manifest_to_json(load_manifest(*state, false))));
  EXPECT_EQ(changed.at("manifest").at("indicators").size(), 3u);
}

TEST_F(Loader, GetManifestCommandFollowsAChangedCacheFile) {
  Dispatcher d(state);
  const std::string fetched = test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json;
  EXPECT_EQ(test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json, fetched);
  // manifest.json rewritten behind the program's back: the kept reply must not be given for it.
  const Manifest other = write_cache(ago(1s), "v9", true);
  // The rewritten file is one second old and verified, so it is fresh: no request is made, and the
  // answer can come only from the file.
  EXPECT_EQ(test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json, manifest_to_json(other));
}

// Two refreshes that overlap (a second instance on the data folder, two forced loads) store different
// documents: the other's manifest.json takes the name right after this load's rename, before this load
// looks at it. Later loads, also once the file is old enough to be known by its identity alone, give
// what the file holds: its catalogue, its reply and its version tag.
TEST_F(Loader, AFileReplacedRightAfterItsWriteIsWhatLaterLoadsGive) {
  Manifest theirs = manifest_from_text(test::catalogue_fixture_json(3));
  theirs.indicators[0].id = "theirs";
  bool replaced = false;
  set_flush_observer([&](Flushed what, const std::filesystem::path& p) {
    // Writing the other catalogue flushes a file of the same name and so calls this observer
    // again. The flag is set before that write, otherwise the observer would call itself without
    // end.
    if (replaced || what != Flushed::FileData || p != tmp / "manifest.json") return;
    replaced = true;
    write_manifest_cache(tmp.path(), ago(0s), "theirs", true, theirs);
  });
  const auto ours = load_manifest_shared(*state, true);
  // The observer holds references to locals of this test, so it is removed before they go, and
  // before later writes could reach it.
  set_flush_observer(nullptr);
  ASSERT_TRUE(replaced);
  ASSERT_NE(*ours, theirs);
  // Past the age below which a file is compared by its content anyway.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(*load_manifest_shared(*state, false), theirs);
  Dispatcher d(state);
  EXPECT_EQ(test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()).json, manifest_to_json(theirs));
  // The service's document now has the file's tag but other item ids. Had a stale tag been sent,
  // the whole document would come back and the comparison below would fail.
  cat->set_manifest(test::catalogue_fixture_json(3), "theirs");
  EXPECT_EQ(*load_manifest_shared(*state, true), theirs);  // a 304 to the file's own tag
  EXPECT_EQ(maker.requests_to(cat->manifest_path()).back().headers.get("If-None-Match"), "\"theirs\"");
}

// The reply lies nameless in the data folder's cache folder, read as it goes out. Should it not read
// back, the call fails with the reason, whether the dispatcher joins the reply or the page's channel
// reads it (as the window makes its script), and never resolves with a catalogue cut short.
TEST_F(Loader, AReplyThatDoesNotReadBackFailsTheCall) {
  cat->set_manifest(test::catalogue_fixture_json(3000), "v2");
  Dispatcher d(state);
  const auto whole = test::call_and_wait(d, "zrv_get_manifest", {{"forceRefresh", true}});
  ASSERT_TRUE(whole.ok) << whole.json;
  // More than two chunks are needed so that a cut just after the first leaves one chunk that reads
  // well and a failure in the middle of the text.
  ASSERT_GT(whole.json.size(), 2 * ScratchText::kChunkBytes);
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "cache"));  // Windows names it while it is open (Wine always)
#endif
  const auto read_by_channel = [&d] {
    auto answer = std::make_shared<std::promise<test::CallResult>>();
    CommandCall call{"zrv_get_manifest", nlohmann::json::object(),
                     [answer](bool ok, std::string json) {
                       answer->set_value({ok, std::move(json)});
                     },
                     "",
                     [answer](SharedReply reply) {
                       // joined() reads the text before the promise is set. This callback can only
                       // report success, so a text that does not read back has to be reported
                       // through the first callback. The promise is shared because both callbacks
                       // need it, and it may be set only once.
                       answer->set_value({true, reply.joined()});
                     }};
    EXPECT_TRUE(d.dispatch(std::move(call)));
    return answer->get_future().get();
  };
  EXPECT_EQ(read_by_channel().json, whole.json);
  if (test::cut_open_files_in(tmp / "cache", ScratchText::kChunkBytes + 10) != 1)
    GTEST_SKIP() << "only Linux lets a test cut the file";
  // Neither call is forced, so both are given the kept reply whose file was just cut, and not a
  // new one.
  for (const test::CallResult& failed :
       {test::call_and_wait(d, "zrv_get_manifest", nlohmann::json::object()), read_by_channel()}) {
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find("could not be read back"), std::string::npos) << failed.json.substr(0, 200);
  }
}

TEST_F(Loader, IndicatorDetailCommand) {
  Dispatcher d(state);
  // The second item's record is served under the first item's id with a changed name, so the reply
  // can be told apart from anything in the catalogue.
  IndicatorSummary other = manifest_from_text(test::catalogue_fixture_json(2)).indicators[1];
  other.name_en = "From the service";
  cat->set_item_detail("ind-000", indicator_summary_to_json(other));

  auto r = test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "ind-000"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, indicator_summary_to_json(other));  // replied as it came, another item's record included
  ASSERT_EQ(maker.requests_to(cat->detail_path("ind-000")).size(), 1u);
  EXPECT_FALSE(maker.requests_to(cat->detail_path("ind-000"))[0].headers.contains("Authorization"));

  const IndicatorSummary own = load_manifest(*state, false).indicators[1];
  // Two ways for a detail to be unusable: the empty body leaves the item without a detail on the
  // service, which gives a 404, and the other is a complete record with more text after it. Both
  // are answered with the catalogue's own record.
  for (std::string body : {std::string(), indicator_summary_to_json(other) + " {}"}) {
    if (!body.empty()) cat->set_item_detail("ind-001", body);
    r = test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "ind-001"}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, indicator_summary_to_json(own));
  }

  // Ids are compared with their case. Neither the service nor the catalogue knows this one, so
  // there is no record to fall back on and the call fails.
  r = test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "IND-000"}});
  EXPECT_FALSE(r.ok);
  const auto err = nlohmann::json::parse(r.json);
  EXPECT_EQ(err["code"], "STORE.INDICATOR_NOT_FOUND");
  EXPECT_NE(err.dump().find("IND-000"), std::string::npos);
  EXPECT_FALSE(test::call_and_wait(d, "zrv_get_indicator_detail", nlohmann::json::object()).ok);
}

TEST(DetailUrl, BaseAndEscaping) {
  // The last part of the path is replaced, as for a relative link: "manifest" gives way to
  // "indicator/ind-1". With a slash at the end that last part is empty, so "manifest/" stays in
  // the address.
  EXPECT_EQ(indicator_detail_url("https://h/v1/manifest", "ind-1"), "https://h/v1/indicator/ind-1");
  EXPECT_EQ(indicator_detail_url("https://h/v1/manifest/", "ind-1"), "https://h/v1/manifest/indicator/ind-1");
  // Left as they are, these characters would start a new path part, a query or a fragment, and the
  // request would name another item.
  EXPECT_EQ(indicator_detail_url("https://h/v1/manifest", "a/b?c#d"), "https://h/v1/indicator/a%2Fb%3Fc%23d");
}

TEST(MakerServiceProgram, LoaderReadsItsSignedCatalogue) {
  test::ChildProcess child({ZRV_MAKER_SERVICE_EXE, "--items", "3", "--demo"});
  std::string line, endpoint, key;
  // Reading stops at the key, which comes after the address. The program goes on running to serve
  // requests, so waiting for another line could block.
  while (child.read_line(line)) {
    if (line.rfind("manifest ", 0) == 0) endpoint = line.substr(9);
    if (line.rfind("public-key ", 0) == 0) {
      key = line.substr(11);
      break;
    }
  }
  ASSERT_FALSE(endpoint.empty());
  test::TempDir tmp;
  Settings s;
  s.advanced.manifest_endpoint = endpoint;
  auto state = test::make_app_state(tmp.path(), s);
  state->http_client = test::test_http_client();
  state->signing_public_key = key;
  const Manifest m = load_manifest(*state, true);
  // Three items were asked for with --demo added, so the demonstration entries have been filtered
  // out here as well.
  EXPECT_EQ(m.indicators.size(), 3u);
  EXPECT_EQ(read_manifest_cache(tmp.path())->etag, "fixture-1");
  EXPECT_EQ(load_manifest(*state, true), m);  // a 304 this time
  Dispatcher d(state);
  const auto r = test::call_and_wait(d, "zrv_get_indicator_detail", {{"indicatorId", "ind-002"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, indicator_summary_to_json(m.indicators[2]));
  child.close_stdin();
}

}  // namespace
