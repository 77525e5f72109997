// Installing a terminal from the vendor's setup program: the catalogue look-up, the download with
// progress events, the checks before anything is started, and the arguments and exit code passed
// through the platform's process starter.
#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "installer/installer.hpp"
#include "commands/terminals/installer_commands.hpp"
#include "util/crypto.hpp"
#include "core/events.hpp"
#include "manifest/cache_file.hpp"
#include "lib/setup.hpp"
#include "support/app_state_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_platform.hpp"
#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"
#include "support/maker_service.hpp"
#include "util/crypto.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr InstallerOptions kNoWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

std::string digest_of(const std::string& bytes) {
  test::TempDir t;
  test::write_file(t / "f", bytes);
  return file_sha256_hex(t / "f");
}

struct Installer : ::testing::Test {
  test::TempDir tmp;
  test::MakerService maker;
  test::FakePlatform fake;
  std::shared_ptr<AppState> state;

  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", tmp / "local");
    maker.start();
    state = test::make_app_state(tmp / "state");
    state->http_client = test::test_http_client();
    state->platform = fake.platform();
  }
  void store_catalogue(std::vector<InstallerEntry> entries) {
    Manifest m;
    m.manifest_version = 1;
    m.generated_at = "2026-01-01T00:00:00Z";
    m.etag = "e1";
    m.mt4_installers = std::move(entries);
    write_manifest_cache("2026-01-01T00:00:00Z", "e1", false, m);
  }
  InstallerEntry entry(Platform p, std::string path, std::optional<std::string> sha, std::string silent_args = "") {
    InstallerEntry e;
    e.platform = p;
    e.name = "setup";
    e.url = maker.url(path);
    e.sha256 = std::move(sha);
    e.silent_install_args = std::move(silent_args);
    return e;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    return static_cast<RecordingEventSink&>(*state->events).events();
  }
  fs::path installers() { return data_root_dir() / "installers"; }
};

TEST(InstallerNames, FileNameFromTheAddress) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://h/download/mt5setup.exe?utm=x", "mt5setup.exe_utm_x"},
      {"https://h/download/mt4setup.exe", "mt4setup.exe"},
      {"https://h/files/mt5/", "mt5"},
      {"https://h/files/mt5\\setup.exe", "setup.exe"},
      {"https://h/files/./", "files"},
      {"https://h/files/..", "mtsetup.exe"},
      {"https://h/a/...", "mtsetup.exe"},
      {"https://h/a/.setup.exe.", "setup.exe"},
      {"https://h/a/\xc3\xa9t\xc3\xa9.exe", "_t_.exe"},
      {"", "mtsetup.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
  EXPECT_EQ(installer_job_id(Platform::MT5, 1700000000), "installer-MT5-1700000000");
}

TEST(InstallerNames, ArgumentsSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_installer_args("/S  /D=x"), (std::vector<std::string>{"/S", "/D=x"}));
  EXPECT_EQ(split_installer_args(" \t/a\xe3\x80\x80/b\n"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(split_installer_args("\"C:\\Program Files\""), (std::vector<std::string>{"\"C:\\Program", "Files\""}));
  EXPECT_TRUE(split_installer_args("   ").empty());
}

TEST_F(Installer, NoCatalogueMeansNoEntryAndNoRequest) {
  try {
    install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
    EXPECT_EQ(e.text(), "No installer entry for MT4");
  }
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of("x"))});
  EXPECT_THROW(install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits), AppError);
  EXPECT_EQ(maker.request_count(), 0u);
  EXPECT_TRUE(fake.processes->started().empty());
}

// A catalogue cache that cannot be read is the reply, not a missing entry that would send the user
// looking for the wrong thing; the file stays where it is.
TEST_F(Installer, AnUnusableCatalogueCacheIsTheReply) {
  const struct {
    std::string content, code, message;
  } cases[] = {
      {"{\"fetchedAt\": ", "MANIFEST.PARSE_ERROR",
       "MANIFEST.PARSE_ERROR: EOF while parsing a value at line 1 column 14"},
      {"{\"fetchedAt\": \"\xC4\xE3\"}", "SYSTEM.IO", "SYSTEM.IO: stream did not contain valid UTF-8"},
  };
  Dispatcher d(state);
  fs::create_directories(data_root_dir());
  for (const auto& c : cases) {
    test::write_file(data_root_dir() / "manifest.json", c.content);
    auto r = test::call_and_wait(d, "zrv_install_metaquotes_terminal", {{"platform", "MT4"}});
    EXPECT_FALSE(r.ok);
    const json j = json::parse(r.json);
    EXPECT_EQ(j["code"], c.code) << r.json;
    EXPECT_EQ(j["message"], c.message) << r.json;
    EXPECT_EQ(test::read_file(data_root_dir() / "manifest.json"), c.content);
  }
  EXPECT_EQ(maker.request_count(), 0u);
  EXPECT_TRUE(fake.processes->started().empty());
}

// The installers folder as a link (moved to another drive by the user): the setup program is downloaded
// where it leads and started from there.
TEST_F(Installer, ALinkedInstallersFolderIsFollowed) {
  maker.route("GET", "/mt5setup.exe", test::MakerReply::bytes("x"));
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of("x"))});
  fs::create_directories(tmp / "elsewhere");
  if (!test::try_make_symlink(tmp / "elsewhere", installers(), true)) GTEST_SKIP() << test::kNoSymlinks;
  install_metaquotes_terminal(*state, Platform::MT5, true, kNoWaits);
  EXPECT_EQ(maker.requests().size(), 1u);
  EXPECT_FALSE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(fake.processes->started().size(), 1u);
}

TEST_F(Installer, DownloadsWithProgressChecksTheDigestAndPassesTheExitCode) {
  std::string body(64 * 1024, 'z');
  auto reply = test::MakerReply::bytes(body);
  reply.chunk_size = 8 * 1024;
  reply.chunk_delay = std::chrono::milliseconds(80);
  maker.route("GET", "/download/mt5setup.exe", reply);
  maker.route("GET", "/other.exe", test::MakerReply::bytes("other"));
  std::string upper = digest_of(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first entry for the platform wins; the digest compares without regard to case.
  store_catalogue({entry(Platform::MT4, "/other.exe", digest_of("other")),
                   entry(Platform::MT5, "/download/mt5setup.exe?utm=x", upper, "/S  /D=x"),
                   entry(Platform::MT5, "/other.exe", digest_of("other"))});
  fake.processes->exit_code = 1;

  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT5, true, kNoWaits), 1);

  ASSERT_EQ(maker.requests().size(), 1u);
  EXPECT_EQ(maker.requests()[0].path, "/download/mt5setup.exe");
  fs::path file = installers() / "mt5setup.exe_utm_x";
  EXPECT_EQ(test::read_file(file), body);
  // Only the finished file is left: this call's own partial file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(installers()), fs::directory_iterator()), 1);

  auto started = fake.processes->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, file);
  EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"/S", "/D=x"}));
  EXPECT_TRUE(started[0].wait);

  auto evs = events();
  ASSERT_FALSE(evs.empty());
  std::uint64_t last_done = 0;
  for (const auto& [name, payload] : evs) {
    EXPECT_EQ(name, "zarvio://download/progress");
    auto j = json::parse(payload);
    EXPECT_EQ(payload.substr(0, 12), "{\"bytesDone\"");  // keys in byte order
    EXPECT_EQ(j["bytesTotal"], body.size());
    EXPECT_TRUE(j["jobId"].get<std::string>().starts_with("installer-MT5-"));
    EXPECT_GT(j["bytesDone"].get<std::uint64_t>(), last_done);
    last_done = j["bytesDone"];
    EXPECT_LE(last_done, body.size());
    EXPECT_NEAR(j["percent"].get<double>(), 100.0 * last_done / body.size(), 0.01);
    EXPECT_GT(j["speedKbps"].get<double>(), 0.0);
    EXPECT_TRUE(j["etaSec"].is_number_unsigned());
  }
}

// The percent is worked out as a 32-bit float and written as the 64-bit value of that float: 2000
// of 10007 bytes is 19.986009597778320 (what a reader of the float's shortest digits, 19.98601, gets
// is another number).
TEST_F(Installer, PercentIsTheWidenedSinglePrecisionValue) {
  const std::string body(10007, 'q');
  auto reply = test::MakerReply::bytes(body);
  reply.chunk_size = 1000;
  reply.chunk_delay = std::chrono::milliseconds(70);
  maker.route("GET", "/mt4setup.exe", reply);
  store_catalogue({entry(Platform::MT4, "/mt4setup.exe", digest_of(body))});
  Dispatcher d(state);
  auto r = test::call_and_wait(d, "zrv_install_metaquotes_terminal", {{"platform", "MT4"}});
  ASSERT_TRUE(r.ok) << r.json;
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  for (const auto& [name, payload] : evs) {
    const json j = json::parse(payload);
    const std::uint64_t done = j["bytesDone"];
    const float percent = static_cast<float>(done) / static_cast<float>(body.size()) * 100.0f;
    EXPECT_EQ(j["percent"].get<double>(), static_cast<double>(percent)) << payload;
  }
}

TEST_F(Installer, CompressedDownloadHasNoKnownTotal) {
  // The announced length is that of the compressed body, not of the bytes written: no total then.
  std::string body(64 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  auto reply = test::MakerReply::bytes(body);
  reply.gzip = true;
  reply.chunk_size = 8 * 1024;
  reply.chunk_delay = std::chrono::milliseconds(80);
  maker.route("GET", "/download/mt4setup.exe", reply);
  store_catalogue({entry(Platform::MT4, "/download/mt4setup.exe", digest_of(body))});

  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT4, true, kNoWaits), 0);
  EXPECT_EQ(test::read_file(installers() / "mt4setup.exe"), body);
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  for (const auto& [name, payload] : evs) EXPECT_EQ(json::parse(payload)["bytesTotal"], 0u) << payload;
}

TEST_F(Installer, ArgumentsForSilentAndInteractiveInstalls) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes("mt4"));
  struct Case {
    std::string silent_args;
    bool silent;
    std::vector<std::string> expected;
    int exit_code;
  } cases[] = {
      {"", true, {"/auto"}, 0},
      {"/S", false, {}, 0},
      {"/S /D=x", true, {"/S", "/D=x"}, -1073741819},
  };
  for (const auto& c : cases) {
    store_catalogue({entry(Platform::MT4, "/mt4setup.exe", "  " + digest_of("mt4") + "\n", c.silent_args)});
    fake.processes = std::make_shared<test::FakeProcesses>();
    fake.processes->exit_code = c.exit_code;
    state->platform = fake.platform();
    // Surrounding white space in the catalogue's digest is no digest match; exact text is compared.
    EXPECT_THROW(install_metaquotes_terminal(*state, Platform::MT4, c.silent, kNoWaits), AppError);
    store_catalogue({entry(Platform::MT4, "/mt4setup.exe", digest_of("mt4"), c.silent_args)});
    EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT4, c.silent, kNoWaits), c.exit_code);
    auto started = fake.processes->started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].arguments, c.expected) << c.silent_args;
  }
}

// Records what each started program file held at the moment it was started.
struct ContentRecordingProcesses : platform::Processes {
  std::mutex mu;
  std::vector<std::string> contents;
  std::vector<platform::ProcessEntry> list() const override { return {}; }
  std::optional<int> start(const platform::ProcessStart& request) override {
    auto content = test::read_file(request.program);
    std::lock_guard lk(mu);
    contents.push_back(content);
    return 0;
  }
};

TEST_F(Installer, TwoCallsForOnePlatformEachStartACompleteFile) {
  std::string body(48 * 1024, 'q');
  auto reply = test::MakerReply::bytes(body);
  reply.chunk_size = 4 * 1024;
  reply.chunk_delay = std::chrono::milliseconds(15);
  maker.route("GET", "/mt5setup.exe", reply);
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of(body))});
  auto processes = std::make_shared<ContentRecordingProcesses>();
  state->platform->processes = processes;

  auto a = std::async(std::launch::async,
                      [&] { return install_metaquotes_terminal(*state, Platform::MT5, false, kNoWaits); });
  auto b = std::async(std::launch::async,
                      [&] { return install_metaquotes_terminal(*state, Platform::MT5, false, kNoWaits); });
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  ASSERT_EQ(processes->contents.size(), 2u);
  for (const auto& c : processes->contents) EXPECT_EQ(c, body);
  EXPECT_EQ(test::read_file(installers() / "mt5setup.exe"), body);
  EXPECT_EQ(std::distance(fs::directory_iterator(installers()), fs::directory_iterator()), 1);
}

TEST_F(Installer, DigestMismatchIsRefusedBeforeAnythingStarts) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes("tampered"));
  std::string expected = digest_of("genuine") + " ";
  store_catalogue({entry(Platform::MT4, "/mt4setup.exe", expected)});
  try {
    install_metaquotes_terminal(*state, Platform::MT4, true, kNoWaits);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StoreSha256Mismatch);
    EXPECT_EQ(e.first(), expected);
    EXPECT_EQ(e.second(), digest_of("tampered"));
  }
  EXPECT_EQ(maker.request_count(), 1u);  // not retried
  EXPECT_TRUE(fake.processes->started().empty());
  EXPECT_TRUE(fs::is_empty(installers()));
}

TEST_F(Installer, EntryWithoutDigestIsRefusedOnThisSystem) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes("unsigned"));
  for (std::optional<std::string> sha : {std::optional<std::string>{}, std::optional<std::string>{" \t"}}) {
    store_catalogue({entry(Platform::MT4, "/mt4setup.exe", sha)});
    try {
      install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits);
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
#ifdef _WIN32
      // Windows vouches for such a file by its Authenticode signature, which an unsigned one lacks.
      EXPECT_NE(e.text().find("the setup program's signature does not verify"), std::string::npos) << e.text();
#else
      EXPECT_NE(e.text().find("no SHA-256 digest"), std::string::npos) << e.text();
#endif
    }
  }
  EXPECT_TRUE(fake.processes->started().empty());
#ifdef _WIN32
  EXPECT_EQ(maker.request_count(), 2u);  // downloaded to check its signature
#else
  EXPECT_EQ(maker.request_count(), 0u);
#endif
}

TEST_F(Installer, ThreeFailedAttemptsGiveTheLastError) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::status_only(503));
  store_catalogue({entry(Platform::MT4, "/mt4setup.exe", digest_of("x"))});
  std::ostringstream log;
  reset_logging();
  ASSERT_TRUE(
      init_logging(LogFilter::from_env_value("warn"), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  try {
    install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
    EXPECT_EQ(e.text(), "HTTP 503");
  }
  reset_logging();
  EXPECT_EQ(maker.request_count(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(log.str().find("WARN zarvio_shell_lib::installer: [ZRV] installer download attempt " + std::to_string(n) +
                             " failed"),
              std::string::npos)
        << log.str();
  }
  EXPECT_TRUE(fake.processes->started().empty());
  EXPECT_TRUE(fs::is_empty(installers()));
}

std::string setup_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) % 253);
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A setup program that takes longer than the client's whole-request limit still arrives, and a drop
// part way is resumed from what arrived; the progress shown never falls.
TEST_F(Installer, ASlowSetupProgramArrivesAndADropIsResumed) {
  // The limit also bounds the wait for the answer's head, which on a busy machine under the sanitizers
  // has taken over a second.
  HttpClient::Options options;
  options.total_timeout = std::chrono::seconds(3);
  state->http_client = test::test_http_client(options);
  const std::string body = setup_bytes(120000);
  std::atomic<int> n{0};
  maker.route("GET", "/mt5setup.exe", [&](const test::MakerRequest&) {
    auto reply = test::MakerReply::bytes(body);
    reply.chunk_size = 10000;
    reply.chunk_delay = std::chrono::milliseconds(600);  // 3.6 s for each half
    if (n++ == 0) reply.cut_after = 60000;
    return reply;
  });
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of(body))});
  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT5, true, kNoWaits), 0);
  const auto reqs = maker.requests_to("/mt5setup.exe");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].headers.contains("Range"));
  EXPECT_EQ(reqs[1].headers.get("Range"), "bytes=60000-");
  EXPECT_EQ(test::read_file(installers() / "mt5setup.exe"), body);
  std::uint64_t shown = 0;
  for (const auto& [name, payload] : events()) {
    const std::uint64_t done = json::parse(payload)["bytesDone"];
    EXPECT_GE(done, shown) << payload;
    shown = done;
  }
  EXPECT_GE(shown, 60000u);
}

// A setup program has one partial file: what an ended call left is resumed by the next call for the
// same name (or fetched anew when it turns out to belong to another version), and the randomly named
// partial files of earlier versions are swept.
TEST_F(Installer, OnePartialFilePerSetupProgramResumedByTheNextCall) {
  const std::string body = setup_bytes(90000);
  maker.route("GET", "/mt5setup.exe", test::MakerReply::bytes(body));
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of(body))});
  test::write_file(installers() / "mt5setup.exe.part", body.substr(0, 40000));
  for (const char* old : {"mt5setup.exe.3f9a01c2d4e5b6a70.part", "mt5setup.exe.00112233445566778a.part"})
    test::write_file(installers() / old, std::string(2000, 'o'));
  test::write_file(installers() / "mt4setup.exe.part", "another program's");
  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT5, false, kNoWaits), 0);
  auto reqs = maker.requests_to("/mt5setup.exe");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.get("Range"), "bytes=40000-");
  EXPECT_EQ(test::read_file(installers() / "mt5setup.exe"), body);
  EXPECT_EQ(names_in(installers()), (std::vector<std::string>{"mt4setup.exe.part", "mt5setup.exe"}));

  std::string other_version = body.substr(0, 40000);
  other_version[10] ^= 1;
  test::write_file(installers() / "mt5setup.exe.part", other_version);
  maker.clear_requests();
  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT5, false, kNoWaits), 0);
  reqs = maker.requests_to("/mt5setup.exe");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].headers.contains("Range"));
  EXPECT_FALSE(reqs[1].headers.contains("Range"));
  EXPECT_EQ(test::read_file(installers() / "mt5setup.exe"), body);
  EXPECT_EQ(names_in(installers()), (std::vector<std::string>{"mt4setup.exe.part", "mt5setup.exe"}));
}

// Quitting during a stalled download ends the work at once: the download is cut, the call answers,
// and the bytes that arrived stay for the next try.
TEST_F(Installer, TheProgramsEndCutsAStalledDownloadAndKeepsWhatArrived) {
  const std::string body = setup_bytes(200000);
  auto stalled = test::MakerReply::bytes(body);
  stalled.pause_at = 100000;
  stalled.pause_for = std::chrono::seconds(60);
  maker.route("GET", "/mt5setup.exe", stalled);
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of(body))});
  Dispatcher d(state);
  std::promise<test::CallResult> answer;
  d.dispatch_or_reject(
      CommandCall{"zrv_install_metaquotes_terminal", json{{"platform", "MT5"}}, [&](bool ok, std::string json) {
                    answer.set_value({ok, std::move(json)});
                  }});
  // The page is shown the count of the burst once the data stops.
  const auto arrived = [&] {
    for (const auto& [name, payload] : events())
      if (json::parse(payload)["bytesDone"] == 100000) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!arrived()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the first 100000 bytes never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(end_running_work(*state));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(2));
  auto result = answer.get_future().get();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.json.find("the program is ending"), std::string::npos) << result.json;
  EXPECT_EQ(test::read_file(installers() / "mt5setup.exe.part"), body.substr(0, 100000));
  EXPECT_EQ(maker.request_count(), 1u);
}

TEST_F(Installer, SetupProgramThatCannotStart) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes("mt4"));
  store_catalogue({entry(Platform::MT4, "/mt4setup.exe", digest_of("mt4"))});
  fake.processes->start_error = std::error_code(EACCES, std::generic_category());
  try {
    install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InstallerSilentFailed);
  }
  try {
    run_installer(*fake.processes, tmp / "missing.exe", "");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InstallerSilentFailed);
    EXPECT_EQ(e.text(), (tmp / "missing.exe").string() + " not found");
  }
}

// A setup program whose manifest asks for administrator rights cannot be started directly: it is started
// again with the system's prompt, waited for as before; the user saying no is an error of its own.
TEST_F(Installer, SetupProgramThatNeedsAdministratorRights) {
  const fs::path program = tmp / "mt4setup.exe";
  test::write_file(program, "setup");
  const std::error_code needs_rights(platform::kElevationRequiredCode, std::system_category());
  const std::error_code declined(platform::kDeclinedByUserCode, std::system_category());
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    const char* what;
    std::optional<std::error_code> direct, elevated;  // what each start gives
    std::optional<ErrorKind> error;                   // else the exit code comes back
    int attempts;
  } cases[] = {
      {"started with the prompt", needs_rights, std::nullopt, std::nullopt, 2},
      {"the prompt declined", needs_rights, declined, ErrorKind::InstallerElevationDeclined, 2},
      {"the elevated start fails otherwise", needs_rights, missing, ErrorKind::InstallerSilentFailed, 2},
      {"another failure of the direct start", missing, std::nullopt, ErrorKind::InstallerSilentFailed, 1},
      {"no rights needed", std::nullopt, declined, std::nullopt, 1},
  };
  fake.processes->exit_code = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<platform::ProcessStart> attempts;
    fake.processes->refuse = [&](const platform::ProcessStart& r) {
      attempts.push_back(r);
      return r.elevated ? c.elevated : c.direct;
    };
    try {
      EXPECT_EQ(run_installer(*fake.processes, program, "/auto"), 5);
      EXPECT_FALSE(c.error.has_value());
    } catch (const AppError& e) {
      ASSERT_TRUE(c.error.has_value()) << e.message();
      EXPECT_EQ(e.kind(), *c.error);
      if (*c.error == ErrorKind::InstallerElevationDeclined) {
        EXPECT_EQ(
            e.message(),
            "INSTALLER.ELEVATION_DECLINED: the setup program needs administrator rights and the prompt was declined");
      }
    }
    ASSERT_EQ(static_cast<int>(attempts.size()), c.attempts);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].elevated, i == 1);
      EXPECT_EQ(attempts[i].program, program);
      EXPECT_EQ(attempts[i].arguments, std::vector<std::string>{"/auto"});
      EXPECT_TRUE(attempts[i].wait);
    }
  }
}

// When the setup program cannot take its place (a program of the user's runs from the file there), the
// checked download is started under a name of its own that still ends in ".exe": the start with the
// administrator prompt goes through the shell, which found nothing to start a ".part" file with.
TEST_F(Installer, ASetupProgramStartedBesideItsPlaceStillGetsThePrompt) {
  maker.route("GET", "/mt4setup.exe", test::MakerReply::bytes("mt4"));
  store_catalogue({entry(Platform::MT4, "/mt4setup.exe", digest_of("mt4"))});
  // The place is taken by something the download cannot replace, on every system: a folder with a file.
  test::write_file(installers() / "mt4setup.exe" / "in use", "x");
  const std::error_code needs_rights(platform::kElevationRequiredCode, std::system_category());
  std::vector<platform::ProcessStart> attempts;
  std::vector<std::string> contents;
  fake.processes->refuse = [&](const platform::ProcessStart& r) -> std::optional<std::error_code> {
    attempts.push_back(r);
    contents.push_back(test::read_file(r.program));
    if (!r.elevated) return needs_rights;
    return std::nullopt;
  };
  fake.processes->exit_code = 7;
  EXPECT_EQ(install_metaquotes_terminal(*state, Platform::MT4, false, kNoWaits), 7);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_TRUE(attempts[1].elevated);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].program, attempts[0].program);
    EXPECT_EQ(contents[i], "mt4");
  }
  const fs::path started = attempts[0].program;
  EXPECT_EQ(started.parent_path(), installers());
  EXPECT_EQ(started.extension(), ".exe");
  EXPECT_NE(started.filename(), "mt4setup.exe");
  // Removed afterwards; the taken place is left as it was.
  EXPECT_FALSE(fs::exists(started));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(installers())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"mt4setup.exe"});
  EXPECT_TRUE(fs::is_directory(installers() / "mt4setup.exe"));
}

TEST_F(Installer, CommandReadsBothPlatformFormsAndRepliesTheCode) {
  json bad[] = {json{{"platform", "mt4"}}, json{{"platform", json{{"MT4", 1}}}}, json{{"platform", 4}}};
  for (const auto& a : bad) {
    ArgReader r("zrv_install_metaquotes_terminal", a);
    EXPECT_ANY_THROW(read_platform_arg(r, "platform")) << a.dump();
  }
  json obj{{"platform", json{{"MT5", nullptr}}}};
  EXPECT_EQ(read_platform_arg(ArgReader("x", obj), "platform"), Platform::MT5);

  maker.route("GET", "/mt5setup.exe", test::MakerReply::bytes("mt5"));
  store_catalogue({entry(Platform::MT5, "/mt5setup.exe", digest_of("mt5"))});
  fake.processes->exit_code = 3;
  // Registered with the dispatcher: the reply is the exit code as a JSON number.
  Dispatcher d(state);
  auto r = test::call_and_wait(d, "zrv_install_metaquotes_terminal", {{"platform", "MT5"}});
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "3");
  r = test::call_and_wait(d, "zrv_install_metaquotes_terminal", {{"platform", "MT4"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("No installer entry for MT4"), std::string::npos) << r.json;
  json args{{"platform", "MT5"}, {"silent", nullptr}};
  EXPECT_EQ(zrv_install_metaquotes_terminal(*state, ArgReader("zrv_install_metaquotes_terminal", args)), "3");
  ASSERT_EQ(fake.processes->started().size(), 2u);
  for (const auto& st : fake.processes->started()) EXPECT_TRUE(st.arguments.empty());
}

}  // namespace
