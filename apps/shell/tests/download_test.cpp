// The shared download routine against the local maker service: what a resumed download hashes, how a
// partial file that no longer fits the file on the server is started over, what bounds an attempt, the
// server's wait between attempts, and the progress the page is shown on a poor line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "error/app_error.hpp"
#include "http/download.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"

using namespace zrv;
namespace fs = std::filesystem;

namespace {

std::string body_bytes() {
  std::string s(200000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 17) % 251);
  return s;
}

std::string digest_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.final_hex();
}

struct Download : ::testing::Test {
  test::TempDir tmp;
  test::MakerService maker;
  std::shared_ptr<HttpClient> http = test::test_http_client();
  RecordingEventSink events;
  std::string body = body_bytes();

  void SetUp() override {
    maker.start();
    maker.route("GET", "/f.zip", test::MakerReply::bytes(body));
  }
  DownloadSpec spec() {
    DownloadSpec s;
    s.url = maker.url("/f.zip");
    s.target = tmp / "f.zip";
    s.partial = tmp / "f.zip.part";
    s.resume = true;
    s.retry_waits = {std::chrono::milliseconds(1)};
    s.expected_sha256 = digest_of(body);
    s.events.sink = &events;
    s.events.job_id = "job";
    s.events.report_retries = true;
    return s;
  }
};

TEST_F(Download, ResumedBodyIsHashedWithTheBytesAlreadyOnDisk) {
  // A partial file from an earlier run: the digest covers it and the rest the server sends.
  test::write_file(tmp / "f.zip.part", body.substr(0, 70000));
  const DownloadedFile got = download_file(*http, spec());
  EXPECT_EQ(maker.requests_to("/f.zip").at(0).headers.get("Range"), "bytes=70000-");
  EXPECT_EQ(got.size, body.size());
  EXPECT_EQ(got.sha256, digest_of(body));
  EXPECT_EQ(test::read_file(tmp / "f.zip"), body);
  EXPECT_FALSE(fs::exists(tmp / "f.zip.part"));

  // Earlier bytes that differ from the server's are not taken on trust: the digest fails, neither
  // file is left, and nothing is retried.
  fs::remove(tmp / "f.zip");
  std::string changed = body.substr(0, 70000);
  changed[100] ^= 1;
  test::write_file(tmp / "f.zip.part", changed);
  try {
    download_file(*http, spec());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StoreSha256Mismatch);
    EXPECT_EQ(e.second(), digest_of(changed + body.substr(70000)));
  }
  EXPECT_EQ(maker.requests_to("/f.zip").size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "f.zip"));
  EXPECT_FALSE(fs::exists(tmp / "f.zip.part"));
}

TEST_F(Download, PartialLongerThanTheFileIsResetAndFetchedAgain) {
  // The server answers 416 to a range past its end: the attempt fails, is announced, and the next one
  // starts over without a range.
  test::write_file(tmp / "f.zip.part", body + "extra");
  const DownloadedFile got = download_file(*http, spec());
  const auto reqs = maker.requests_to("/f.zip");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].headers.contains("Range"));
  EXPECT_FALSE(reqs[1].headers.contains("Range"));
  EXPECT_EQ(got.sha256, digest_of(body));
  EXPECT_EQ(test::read_file(tmp / "f.zip"), body);
  std::vector<std::string> retries;
  for (const auto& [name, payload] : events.events())
    if (name == kDownloadRetryEvent) retries.push_back(payload);
  EXPECT_EQ(retries, (std::vector<std::string>{R"({"attempt":1,"jobId":"job","maxRetries":1,"waitMs":1})"}));
}

TEST_F(Download, BodyPastTheDeclaredSizeEndsAtOnceAndIsNotRetried) {
  // An answer that announces too much is refused before its body; one that announces nothing (a gzip
  // stream without end) is cut as soon as it passes the declared size with its allowance.
  struct Case {
    const char* name;
    test::MakerReply reply;
  };
  const std::uint64_t declared = 1000;
  for (const Case& c : {Case{"announced", test::MakerReply::bytes(std::string(4u << 20, 'x'))},
                        Case{"endless", test::gzip_zeros_reply(std::uint64_t{1} << 30)}}) {
    SCOPED_TRACE(c.name);
    maker.route("GET", "/big.zip", c.reply);
    maker.clear_requests();
    RecordingEventSink seen;
    DownloadSpec s = spec();
    s.url = maker.url("/big.zip");
    s.declared_size = declared;
    s.events.sink = &seen;
    try {
      download_file(*http, s);
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::StorePackageDownloadFailed);
      EXPECT_EQ(e.text(), "body larger than the declared 1000 bytes");
    }
    EXPECT_EQ(maker.requests_to("/big.zip").size(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "f.zip.part"));
    EXPECT_FALSE(fs::exists(tmp / "f.zip"));
    for (const auto& [name, payload] : seen.events()) {
      if (name == kDownloadProgressEvent) {
        EXPECT_LE(nlohmann::json::parse(payload)["bytesDone"].get<std::uint64_t>(), declared + kDownloadSizeAllowance);
      }
    }
  }
}

TEST_F(Download, PartialLargerThanTheDeclaredSizeIsNotResumed) {
  test::write_file(tmp / "f.zip.part", std::string(body.size() + 10, 'j'));
  DownloadSpec s = spec();
  s.declared_size = body.size();
  const DownloadedFile got = download_file(*http, s);
  const auto reqs = maker.requests_to("/f.zip");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.contains("Range"));
  EXPECT_EQ(got.sha256, digest_of(body));
}

TEST_F(Download, TricklingTransferEndsAsAStallAndIsResumed) {
  // Four bytes a second for ten seconds: far below any usable rate. The attempt ends within the stall
  // limit with only a few bytes written, and the retry resumes from them.
  std::atomic<int> n{0};
  maker.route("GET", "/f.zip", [&](const test::MakerRequest&) {
    auto reply = test::MakerReply::bytes(body);
    if (n++ == 0) {
      reply.chunk_size = 1;
      reply.chunk_delay = std::chrono::milliseconds(250);
      reply.cut_after = 40;
    }
    return reply;
  });
  DownloadSpec s = spec();
  s.stall_timeout = std::chrono::seconds(1);
  const DownloadedFile got = download_file(*http, s);
  EXPECT_EQ(got.sha256, digest_of(body));
  const auto reqs = maker.requests_to("/f.zip");
  ASSERT_EQ(reqs.size(), 2u);
  const auto range = reqs[1].headers.get("Range");
  ASSERT_TRUE(range.has_value());
  EXPECT_LT(std::stoul(range->substr(6)), 40u) << *range;
}

TEST_F(Download, BodyOfManyBlocksIsHashedWhileItArrivesAndCutTransfersStartTheDigestAnew) {
  // Several megabytes, not a whole number of the hashing thread's blocks: the first attempt breaks off
  // inside the third block, the second resumes; the digest is the body's, and a body with one byte
  // changed in a later block is refused with the digest of what arrived.
  std::string big(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4096) % 253);
  std::string changed = big;
  changed[big.size() - 5000] ^= 1;
  std::atomic<int> n{0};
  const std::string* served = &big;
  maker.route("GET", "/big.zip", [&](const test::MakerRequest&) {
    auto reply = test::MakerReply::bytes(*served);
    if (n++ == 0) reply.cut_after = 2 * 1024 * 1024 + 777;
    return reply;
  });
  DownloadSpec s = spec();
  s.url = maker.url("/big.zip");
  s.expected_sha256 = digest_of(big);
  const DownloadedFile got = download_file(*http, s);
  EXPECT_EQ(maker.requests_to("/big.zip").size(), 2u);
  EXPECT_EQ(got.size, big.size());
  EXPECT_EQ(got.sha256, digest_of(big));
  EXPECT_EQ(test::read_file(tmp / "f.zip"), big);

  fs::remove(tmp / "f.zip");
  served = &changed;
  try {
    download_file(*http, s);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StoreSha256Mismatch);
    EXPECT_EQ(e.second(), digest_of(changed));
  }
  EXPECT_FALSE(fs::exists(tmp / "f.zip"));
  EXPECT_FALSE(fs::exists(tmp / "f.zip.part"));
}

// The progress events of a download as read back: bytesDone and speedKbps of each, in order.
std::vector<std::pair<std::uint64_t, double>> progress_of(const RecordingEventSink& sink) {
  std::vector<std::pair<std::uint64_t, double>> out;
  for (const auto& [name, payload] : sink.events()) {
    if (name != kDownloadProgressEvent) continue;
    const auto j = nlohmann::json::parse(payload);
    out.emplace_back(j["bytesDone"].get<std::uint64_t>(), j["speedKbps"].get<double>());
  }
  return out;
}

bool never_falls(const std::vector<std::pair<std::uint64_t, double>>& seen) {
  return std::is_sorted(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// A body that takes longer than the client's whole-request limit arrives in one attempt when the
// attempt is bound by its progress alone; a server that ignores the range makes the next attempt start
// over, and the page is never shown less than it already was.
TEST_F(Download, AttemptsAreBoundByProgressAndShownProgressNeverFalls) {
  // The limit also bounds the wait for the answer's head, which on a busy machine under the sanitizers
  // has taken over a second.
  HttpClient::Options options;
  options.total_timeout = std::chrono::seconds(3);
  auto impatient = test::test_http_client(options);
  auto slow = test::MakerReply::bytes(body);
  slow.chunk_size = 20000;
  slow.chunk_delay = std::chrono::milliseconds(400);  // 4 s in all
  maker.route("GET", "/f.zip", slow);
  DownloadSpec s = spec();
  s.total_timeout = std::chrono::milliseconds(0);
  s.stall_timeout = std::chrono::seconds(2);
  EXPECT_EQ(download_file(*impatient, s).sha256, digest_of(body));
  EXPECT_EQ(maker.requests_to("/f.zip").size(), 1u);

  fs::remove(tmp / "f.zip");
  maker.clear_requests();
  std::atomic<int> n{0};
  maker.route("GET", "/f.zip", [&](const test::MakerRequest&) {
    auto reply = slow;
    reply.chunk_delay = std::chrono::milliseconds(150);
    reply.serve_ranges = false;
    if (n++ == 0) reply.cut_after = 150000;
    return reply;
  });
  RecordingEventSink again;
  s.events.sink = &again;
  const DownloadedFile got = download_file(*impatient, s);
  EXPECT_EQ(got.sha256, digest_of(body));
  ASSERT_EQ(maker.requests_to("/f.zip").size(), 2u);
  const auto seen = progress_of(again);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(never_falls(seen));
  EXPECT_GE(seen.back().first, 150000u);
}

// The stall rule starts with the body: a server that takes longer than the stall limit to answer,
// and then sends at once, is no stall.
TEST_F(Download, ALateAnswerIsNotAStall) {
  auto late = test::MakerReply::bytes(body);
  late.head_delay = std::chrono::milliseconds(2500);
  maker.route("GET", "/f.zip", late);
  DownloadSpec s = spec();
  s.stall_timeout = std::chrono::seconds(1);
  EXPECT_EQ(download_file(*http, s).sha256, digest_of(body));
  EXPECT_EQ(maker.requests_to("/f.zip").size(), 1u);
}

TEST(DownloadServerWait, RetryAfterInSecondsOrAsADate) {
  const auto now = std::chrono::system_clock::from_time_t(1767225600);  // Thu, 01 Jan 2026 00:00:00 GMT
  using ms = std::chrono::milliseconds;
  struct Case {
    long status;
    HttpHeaders headers;
    std::optional<ms> wait;
  } cases[] = {
      {429, {{"Retry-After", "3"}}, ms(3000)},
      {503, {{"Retry-After", " 0 "}}, ms(0)},
      {503, {{"Retry-After", "120"}}, ms(120000)},
      {503, {{"Retry-After", "99999999999999999999999"}}, ms::max()},
      // A date: against the server's own clock when it gives one.
      {503, {{"Retry-After", "Thu, 01 Jan 2026 00:00:05 GMT"}}, ms(5000)},
      {429, {{"Retry-After", "Thu, 01 Jan 2026 00:01:00 GMT"}, {"Date", "Thu, 01 Jan 2026 00:00:58 GMT"}}, ms(2000)},
      {503, {{"Retry-After", "Wed, 31 Dec 2025 23:59:00 GMT"}}, ms(0)},
      {503, {{"Retry-After", "soon"}}, std::nullopt},
      {503, {{"Retry-After", "-5"}}, std::nullopt},
      {503, {{"Retry-After", "1.5"}}, std::nullopt},
      {503, {}, std::nullopt},
      {500, {{"Retry-After", "3"}}, std::nullopt},
      {404, {{"Retry-After", "3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto field = c.headers.get("Retry-After").value_or("(none)");
    EXPECT_EQ(server_retry_wait(c.status, c.headers, now), c.wait) << c.status << " " << field;
  }
}

// The server's wait is waited for, and told to the page; one longer than anyone waits ends the
// download at once, with the wait it asked for in the error.
TEST_F(Download, AServerThatAsksForAWaitGetsIt) {
  std::atomic<int> n{0};
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::mutex mu;
  maker.route("GET", "/f.zip", [&](const test::MakerRequest&) {
    {
      std::lock_guard lk(mu);
      asked.push_back(std::chrono::steady_clock::now());
    }
    if (n++ > 0) return test::MakerReply::bytes(body);
    auto busy = test::MakerReply::status_only(503);
    busy.headers.add("Retry-After", "1");
    return busy;
  });
  DownloadSpec s = spec();
  EXPECT_EQ(download_file(*http, s).sha256, digest_of(body));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(1000));
  std::vector<std::string> retries;
  for (const auto& [name, payload] : events.events())
    if (name == kDownloadRetryEvent) retries.push_back(payload);
  EXPECT_EQ(retries, (std::vector<std::string>{R"({"attempt":1,"jobId":"job","maxRetries":1,"waitMs":1000})"}));

  auto later = test::MakerReply::status_only(429);
  later.headers.add("Retry-After", "120");
  maker.route("GET", "/f.zip", later);
  maker.clear_requests();
  s.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  std::vector<std::chrono::milliseconds> waited;
  s.wait = [&](std::chrono::milliseconds w) { waited.push_back(w); };
  try {
    download_file(*http, s);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StorePackageDownloadFailed);
    EXPECT_EQ(e.text(), "HTTP 429: the server asks to wait 120 s");
  }
  EXPECT_EQ(maker.requests_to("/f.zip").size(), 1u);
  EXPECT_TRUE(waited.empty());
}

// Data that comes in bursts shorter than the progress interval is still shown: the count of a burst
// goes out when the data stops (also when the line drops after it), and while nothing comes the speed
// shown falls.
TEST_F(Download, BurstsAndStallsAreShownAsTheyAre) {
  // Bursts cut off by a drop, each attempt a fraction of the interval: every count that arrived is shown.
  std::atomic<int> n{0};
  maker.route("GET", "/f.zip", [&](const test::MakerRequest&) {
    auto reply = test::MakerReply::bytes(body);
    if (n++ < 2) reply.cut_after = 70000;
    return reply;
  });
  DownloadSpec s = spec();
  s.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  s.events.interval = std::chrono::milliseconds(1000);
  download_file(*http, s);
  ASSERT_EQ(maker.requests_to("/f.zip").size(), 3u);
  auto seen = progress_of(events);
  std::vector<std::uint64_t> counts;
  for (const auto& [done, speed] : seen) counts.push_back(done);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{70000, 140000})) << seen.size();

  // A burst at the start, then nothing for a while: the burst's count goes out, then the same count
  // with a speed that falls. The line stays silent until three events of the burst's count came out
  // (however slowly this machine runs), a minute at most.
  fs::remove(tmp / "f.zip");
  RecordingEventSink stalled;
  const auto at_burst = [&stalled] {
    std::vector<double> speeds;
    for (const auto& [done, speed] : progress_of(stalled))
      if (done == 50000) speeds.push_back(speed);
    return speeds;
  };
  auto reply = test::MakerReply::bytes(body);
  reply.pause_at = 50000;
  reply.pause_for = std::chrono::seconds(60);
  reply.pause_until = [&at_burst] { return at_burst().size() >= 3; };
  maker.route("GET", "/f.zip", reply);
  s.events.sink = &stalled;
  s.events.interval = std::chrono::milliseconds(200);
  s.stall_timeout = std::chrono::seconds(120);
  EXPECT_EQ(download_file(*http, s).sha256, digest_of(body));
  seen = progress_of(stalled);
  EXPECT_TRUE(never_falls(seen));
  const std::vector<double> speeds = at_burst();
  ASSERT_GE(speeds.size(), 3u) << "no events during the stall";
  for (std::size_t i = 1; i < speeds.size(); ++i) EXPECT_LT(speeds[i], speeds[i - 1]) << i;
}

TEST(DownloadProgress, PayloadInBothKeyOrders) {
  EXPECT_EQ(download_progress_json("j", 1, 3, 2.5, 4, ProgressKeys::Sorted),
            R"({"bytesDone":1,"bytesTotal":3,"etaSec":4,"jobId":"j","percent":33.333336,"speedKbps":2.5})");
  EXPECT_EQ(download_progress_json("j", 5, 0, 0, 0, ProgressKeys::JobFirst),
            R"({"jobId":"j","percent":0.0,"bytesDone":5,"bytesTotal":0,"speedKbps":0.0,"etaSec":0})");
  // More bytes than announced never reads above 100 %.
  EXPECT_EQ(nlohmann::json::parse(download_progress_json("j", 9, 3, 0, 0, ProgressKeys::Sorted))["percent"], 100.0);
}

}  // namespace
