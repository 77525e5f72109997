// The self-update check, download and installation against the local maker-service double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "self_update/self_update.hpp"
#include "commands/system/self_update_commands.hpp"
#include "util/crypto.hpp"
#include "error/app_error.hpp"
#include "core/data_root.hpp"
#include "core/events.hpp"
#include "core/shell_handle.hpp"
#include "http/download.hpp"
#include "util/text.hpp"
#include "support/app_state_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_platform.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_self_update.hpp"
#include "support/maker_service.hpp"
#include "support/temp_dir.hpp"

using namespace zrv;
using zrv::text::path_from_text;
using zrv::text::path_text;
using zrv::text::utf16_to_utf8_lossy;
namespace fs = std::filesystem;

namespace {

const nlohmann::json kNoArgs = nlohmann::json::object();

std::string installer_bytes(std::size_t n = 200000) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", tmp.path());
    maker.start();
    routes = std::make_unique<test::SelfUpdateRoutes>(maker);
    make_state(routes->endpoint());
  }

  void make_state(std::string endpoint) {
    Settings s;
    s.advanced.manifest_endpoint = std::move(endpoint);
    state = test::make_app_state(tmp.path() / "settings", s);
    state->http_client = test::test_http_client();
    state->signing_public_key = test::test_signing_public_key_b64();
    state->platform = fake.platform();
  }

  nlohmann::json check() { return nlohmann::json::parse(zrv_check_self_update(*state, ArgReader("c", kNoArgs))); }
  nlohmann::json download() { return nlohmann::json::parse(zrv_download_self_update(*state, ArgReader("d", kNoArgs))); }
  std::string install(const fs::path& p) {
    nlohmann::json args = {{"installerPath", path_text(p)}};
    return zrv_install_self_update(*state, ArgReader("i", args));
  }
  AppError check_error() {
    try {
      check();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return AppError(ErrorKind::Internal);
  }
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> out;
    for (auto& e : static_cast<RecordingEventSink&>(*state->events).events()) {
      if (e.first == "zarvio://download/progress") out.push_back(nlohmann::json::parse(e.second));
    }
    return out;
  }
  fs::path updates_dir() const { return data_root_dir() / "self-updates"; }

  test::TempDir tmp;
  test::MakerService maker;
  std::unique_ptr<test::SelfUpdateRoutes> routes;
  test::FakePlatform fake;
  std::shared_ptr<AppState> state;
};

// ---------------------------------------------------------------------------------------------------
// Versions and metadata.

TEST(SelfUpdateVersion, OrderAndParsing) {
  auto v = [](std::string_view s) { return *parse_version(s); };
  std::vector<std::string> ordered = {
      "1.0.7-alpha", "1.0.7-alpha.1", "1.0.7-alpha.beta", "1.0.7-beta.2", "1.0.7-beta.11", "1.0.7-rc.1", "1.0.7"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_EQ(compare_versions(v(ordered[i]), v(ordered[i + 1])), std::strong_ordering::less) << ordered[i];
  }
  EXPECT_EQ(compare_versions(v("1.0.7-RC.1"), v("1.0.7-rc.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(v(" vV1.0.6+b5 "), v("1.0.6")), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(v("1.0"), v("1.0.0.0")), std::strong_ordering::equal);
  for (auto bad : {"1.0.x", "1..6", "-1.0.7", "", "v", "4294967296.0.0"}) EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(SelfUpdateVersion, MetadataReading) {
  auto m = parse_self_update_metadata(R"({"version":"1.0.7","url":"u","notes":"n","pub_date":"d","x":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes_md, "n");
  EXPECT_EQ(m->pub_date, "d");
  auto a = parse_self_update_metadata(R"(["1.0.7", null, "u", 5])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size_bytes, 5u);
  for (auto bad : {R"({"version":"1","url":"u","notes":"a","notesMd":"b"})", R"({"version":"1","url":"u","url":"v"})",
                   R"({"version":"1"})", R"({"version":"1","url":"u","sizeBytes":-1})",
                   R"({"version":"1","url":"u","sizeBytes":1.5})", R"({"version":1,"url":"u"})",
                   "\xEF\xBB\xBF{\"version\":\"1\",\"url\":\"u\"}", R"({"version":"1","url":"u"} x)", "not json"}) {
    EXPECT_FALSE(parse_self_update_metadata(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------------------------------
// The check.

TEST_F(SelfUpdate, NoUpdateFor204AndOlderOrEqualVersions) {
  routes->set_metadata_status(204);
  EXPECT_EQ(check().dump(), R"({"hasUpdate":false})");

  routes->set_metadata_status(200);
  for (auto version : {"1.0.5", "1.0.6", "1.0.6-beta", "1.0.6+build5", "1.0.6.0"}) {
    auto doc = routes->publish(version, "x");
    doc["sha256"] = "abc";  // an older or equal version may carry an unusable digest
    routes->set_metadata(doc);
    auto r = check();
    EXPECT_FALSE(r["hasUpdate"]) << version;
    EXPECT_EQ(r["latestVersion"], version);
    EXPECT_FALSE(r.contains("sha256"));
  }
  routes->set_metadata_body(R"({"version":"1.0.x","url":"https://h/a.exe","sizeBytes":3})");
  EXPECT_EQ(zrv_check_self_update(*state, ArgReader("c", kNoArgs)),
            R"({"hasUpdate":false,"sizeBytes":3,"latestVersion":"1.0.x","url":"https://h/a.exe"})");
  routes->set_metadata_body("\xEF\xBB\xBF{}");
  EXPECT_EQ(check().dump(), R"({"hasUpdate":false})");
}

TEST_F(SelfUpdate, NewerSignedVersion) {
  for (auto version : {"1.0.7", "v1.0.7", "1.0.6.1", "1.1", "1.0.7-beta"}) {
    auto doc = routes->publish(version, "abc");
    auto r = check();
    EXPECT_TRUE(r["hasUpdate"]) << version;
    EXPECT_EQ(r["sha256"], doc["sha256"]);
  }
  auto doc0 = routes->publish("1.0.7", "abc");
  EXPECT_EQ(zrv_check_self_update(*state, ArgReader("c", kNoArgs)),
            R"({"hasUpdate":true,"pubDate":"2026-12-01T00:00:00Z","sizeBytes":3,"notesMd":"- fixes",)"
            R"("latestVersion":"1.0.7","url":")" +
                routes->installer_url() + R"(","sha256":")" + doc0["sha256"].get<std::string>() + R"("})");
  // The signature may come as a JSON object or string.
  auto doc = routes->publish("1.0.7", "abc");
  routes->set_signature_body(nlohmann::json{{"signature", test::sign_ed25519_b64(doc.dump())}}.dump());
  EXPECT_TRUE(check()["hasUpdate"]);
}

TEST_F(SelfUpdate, NewerVersionWithoutValidDigestFails) {
  for (nlohmann::json sha : {nlohmann::json(nullptr), nlohmann::json("abc"), nlohmann::json(std::string(63, 'a'))}) {
    auto doc = routes->publish("1.0.7", "abc");
    doc["sha256"] = sha;
    routes->set_metadata(doc);
    auto e = check_error();
    EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
    EXPECT_EQ(e.text(), "self-update metadata is missing a valid sha256");
  }
}

TEST_F(SelfUpdate, BadSignatureAndMissingSignature) {
  routes->publish("1.0.7", "abc");
  // The signature of another body: the metadata changed after signing.
  routes->set_signature_body(test::sign_ed25519_b64("{}"));
  auto e = check_error();
  EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
  EXPECT_TRUE(e.text().starts_with("MANIFEST.PARSE_ERROR: signature verify failed: ")) << e.text();

  routes->set_signature_body("   ");
  EXPECT_EQ(check_error().text(), "self-update signature response is empty");

  routes->set_signature_body(std::nullopt);
  routes->set_signature_status(404);
  e = check_error();
  EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
  EXPECT_EQ(e.text(), "self-update signature not found: HTTP 404");
}

// An error page counts by its status alone, however large: reading stops at the reply's limit and the
// status is the answer.
TEST_F(SelfUpdate, ALargeErrorPageCountsByItsStatus) {
  routes->publish("1.0.7", "abc");
  routes->set_signature_body("<html>" + std::string(1u << 20, ' ') + "</html>");
  routes->set_signature_status(404);
  Dispatcher d(state);
  auto r = test::call_and_wait(d, "zrv_check_self_update", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(nlohmann::json::parse(r.json)["message"],
            "INSTALLER.DOWNLOAD_FAILED: self-update signature not found: HTTP 404")
      << r.json;

  routes->set_metadata_body("<html>" + std::string(2u << 20, ' ') + "</html>");
  routes->set_metadata_status(503);
  r = test::call_and_wait(d, "zrv_check_self_update", nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(r.json)["message"], "NETWORK.HTTP: self-update check failed: HTTP 503") << r.json;
}

TEST_F(SelfUpdate, PlaceholderKeyRefusesTheCheck) {
  routes->publish("1.0.7", "abc");
  state->signing_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto e = check_error();
  EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
  EXPECT_EQ(e.text(), "self-update signature verification enabled but public key is placeholder");
  EXPECT_TRUE(maker.requests_to(routes->signature_path()).empty());
}

TEST_F(SelfUpdate, FailedMetadataRequestIsANetworkError) {
  for (int status : {304, 404, 500}) {
    routes->set_metadata_status(status);
    auto e = check_error();
    EXPECT_EQ(e.kind(), ErrorKind::NetworkHttp) << status;
  }
  // Offline: nothing listens on the port any more.
  auto endpoint = routes->endpoint();
  maker.stop();
  make_state(endpoint);
  auto e = check_error();
  EXPECT_EQ(e.kind(), ErrorKind::NetworkOffline) << e.text();
  // The download is refused with the same error, not "already up to date".
  EXPECT_THROW(download(), AppError);
}

// The metadata is a small record: a body past a mebibyte ends the request as a network error, even
// with a valid signature, and its version is never looked at.
TEST_F(SelfUpdate, MetadataPastItsLimitIsANetworkError) {
  routes->set_metadata_body(R"({"version":"1.0.7","url":"https://h/x.exe","sha256":")" + std::string(64, 'a') +
                            R"("})" + std::string(1u << 20, ' '));
  auto e = check_error();
  EXPECT_EQ(e.kind(), ErrorKind::NetworkHttp);
  EXPECT_NE(e.text().find("response body larger than 1048576 bytes"), std::string::npos) << e.text();
}

// ---------------------------------------------------------------------------------------------------
// The download.

TEST(SelfUpdateNames, InstallerFileName) {
  struct Case {
    const char* url;
    const char* version;
    const char* name;
  } cases[] = {
      {"https://h/d/setup.exe?x=1/y", "1", "setup.exe"},
      {"https://h/d/My Setup (1).exe", "1", "My_Setup__1_.exe"},
      {"https://h/d/\xE5\xB7\xA5\xE5\x85\xB7.exe", "1", "__.exe"},
      {"https://h/d/", "1", "kelvra-toolbox-setup.exe"},
      {"https://h/d/.hidden.", "1", "hidden"},
      {"https://h/d/...", "1.0.7", "kelvra-toolbox-1.0.7-setup.exe"},
      {"https://h/d/..%2F..%2Fevil.exe", "1", "_2F.._2Fevil.exe"},
  };
  for (auto& c : cases) EXPECT_EQ(installer_file_name(c.url, c.version), c.name) << c.url;
}

TEST_F(SelfUpdate, DownloadChecksAndReusesTheInstaller) {
  auto bytes = installer_bytes();
  auto doc = routes->publish("1.0.7", bytes);
  auto r = download();
  fs::path file = updates_dir() / "kelvra-setup.exe";
  EXPECT_TRUE(r["jobId"].get<std::string>().starts_with("self-update-"));
  EXPECT_EQ(r["latestVersion"], "1.0.7");
  EXPECT_EQ(r["installerPath"], path_text(file));
  EXPECT_EQ(r["sizeBytes"], bytes.size());
  EXPECT_EQ(r["sha256"], doc["sha256"]);
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["bytesDone"], 0);
  EXPECT_EQ(events.back()["bytesDone"], bytes.size());
  EXPECT_EQ(events.back()["percent"], 100.0);
  EXPECT_EQ(maker.requests_to(routes->installer_path()).size(), 1u);

  // A second call reuses the matching file: one event at 100 %, no request for the installer.
  auto before = progress().size();
  auto again = download();
  EXPECT_EQ(maker.requests_to(routes->installer_path()).size(), 1u);
  EXPECT_NE(again["jobId"], r["jobId"]);
  EXPECT_EQ(again["sha256"], r["sha256"]);
  ASSERT_EQ(progress().size(), before + 1);
  EXPECT_EQ(progress().back()["percent"], 100.0);

  // An empty leftover is replaced by a fresh download.
  write_file(file, "");
  download();
  EXPECT_EQ(maker.requests_to(routes->installer_path()).size(), 2u);
  EXPECT_EQ(fs::file_size(file), bytes.size());
}

// sizeBytes 0 is a known size of nothing: no size check, and the progress total is 0 until the end,
// whatever length the answer announces.
TEST_F(SelfUpdate, SizeBytesZeroGivesATotalOfZero) {
  auto bytes = installer_bytes();
  auto doc = routes->publish("1.0.7", bytes);
  doc["sizeBytes"] = 0;
  routes->set_metadata(doc);
  Dispatcher d(state);
  auto r = test::call_and_wait(d, "zrv_download_self_update", nlohmann::json::object());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(nlohmann::json::parse(r.json)["sizeBytes"], bytes.size());
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["bytesTotal"], 0) << events[i];
    EXPECT_EQ(events[i]["percent"], 0.0) << events[i];
  }
  EXPECT_EQ(events.back()["bytesTotal"], bytes.size());
  EXPECT_EQ(events.back()["percent"], 100.0);
}

TEST_F(SelfUpdate, DigestOrSizeMismatchDeletesTheFile) {
  auto doc = routes->publish("1.0.7", "good installer");
  routes->set_installer("evil installer");  // same size, other bytes
  fs::path file = updates_dir() / "kelvra-setup.exe";
  try {
    download();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StoreSha256Mismatch);
    EXPECT_EQ(e.first(), doc["sha256"]);
  }
  EXPECT_FALSE(fs::exists(file));

  routes->set_installer("short");
  try {
    download();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
    EXPECT_EQ(e.text(), "size mismatch: expected 14, actual 5");
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SelfUpdate, DownloadEndsOncePastTheDeclaredSize) {
  // The signed metadata declares 1,000 bytes; the server announces four megabytes, or sends a stream
  // without end and without a length.
  routes->publish("1.0.7", installer_bytes(1000));
  for (const auto& reply :
       {test::MakerReply::bytes(std::string(4u << 20, 'x')), test::gzip_zeros_reply(std::uint64_t{1} << 30)}) {
    maker.route("GET", routes->installer_path(), reply);
    try {
      download();
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InstallerDownloadFailed);
      EXPECT_EQ(e.text(), "body larger than the declared 1000 bytes");
    }
    for (const auto& p : progress()) EXPECT_LE(p["bytesDone"].get<std::uint64_t>(), 1000 + kDownloadSizeAllowance);
    EXPECT_TRUE(fs::is_empty(updates_dir()));
  }
}

TEST_F(SelfUpdate, UpperCaseDigestWithLineBreakMatches) {
  auto doc = routes->publish("1.0.7", "payload");
  std::string upper = doc["sha256"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  doc["sha256"] = upper + "\n";
  doc.erase("sizeBytes");
  routes->set_metadata(doc);
  auto r = download();
  EXPECT_EQ(r["sha256"], text::ascii_lower(upper));
  EXPECT_EQ(progress().back()["bytesTotal"], 7);
}

// ---------------------------------------------------------------------------------------------------
// The installation.

TEST_F(SelfUpdate, InstallChecksContainmentAndDigest) {
  auto doc = routes->publish("1.0.7", "payload");
  const auto published = doc;
  auto r = download();
  fs::path file = r["installerPath"].get<std::string>();

  // Outside the folder, directly or through a link.
  auto expect_outside = [&](const fs::path& p) {
    try {
      install(p);
      ADD_FAILURE() << p;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InstallerSilentFailed);
      EXPECT_EQ(e.text(), "installer path is outside update cache");
    }
  };
  write_file(tmp.path() / "outside.exe", "payload");
  expect_outside(tmp.path() / "outside.exe");

#ifdef _WIN32
  // Inside (through ".."), matching: PowerShell from the system folder runs the installer, and the
  // program quits to make way for it.
  install(updates_dir() / ".." / "self-updates" / "kelvra-setup.exe");
  ASSERT_EQ(fake.processes->started().size(), 1u);
  EXPECT_TRUE(text::ascii_lower(text::path_text(fake.processes->started()[0].program)).ends_with("\\powershell.exe"));
  EXPECT_EQ(static_cast<HeadlessShell&>(*state->shell).quit_code, 0);
  const std::size_t started_before = 1;
#else
  // Inside (through ".."), matching: this build does not run a Windows installer.
  try {
    install(updates_dir() / ".." / "self-updates" / "kelvra-setup.exe");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SystemUnsupportedOs);
  }
  EXPECT_EQ(static_cast<HeadlessShell&>(*state->shell).quit_code, -1);
  const std::size_t started_before = 0;
#endif

  // Replaced after the download.
  write_file(file, "changed");
  try {
    install(file);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StoreSha256Mismatch);
  }
  EXPECT_EQ(fake.processes->started().size(), started_before);

  // No valid digest in the signed metadata.
  doc["version"] = "1.0.5";
  doc["sha256"] = "abc";
  routes->set_metadata(doc);
  try {
    install(file);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "signed update metadata is missing a valid sha256");
  }

  // Through a link, with the metadata as published again, so that only the link can be the reason.
  routes->set_metadata(published);
  if (!test::try_make_symlink(tmp.path() / "outside.exe", updates_dir() / "link.exe", false))
    GTEST_SKIP() << test::kNoSymlinks;
  expect_outside(updates_dir() / "link.exe");
}

// The self-updates folder as a link (moved to another drive by the user): the installer is downloaded
// where it leads and taken from there.
TEST_F(SelfUpdate, ALinkedUpdateFolderIsFollowed) {
  routes->publish("1.0.7", "payload");
  fs::create_directories(data_root_dir());
  fs::create_directories(tmp.path() / "elsewhere");
  if (!test::try_make_symlink(tmp.path() / "elsewhere", updates_dir(), true)) GTEST_SKIP() << test::kNoSymlinks;
  const fs::path file = download()["installerPath"].get<std::string>();
  EXPECT_EQ(test::read_file(tmp.path() / "elsewhere" / file.filename()), "payload");
  // Trusted as the program's own (a build that cannot start one says so after the checks).
  try {
    install(file);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SystemUnsupportedOs) << e.message();
  }
}

// Old metadata keeps its valid signature: replayed with the digest of an installer in the cache, it
// must not take the program back (or reinstall the same version). Nothing is started either way.
TEST_F(SelfUpdate, InstallRefusesAVersionThatIsNotNewer) {
  auto doc = routes->publish("1.0.7", "payload");
  const fs::path file = download()["installerPath"].get<std::string>();
  for (const char* version : {"1.0.5", "1.0.6", "v1.0.6+build9"}) {
    doc["version"] = version;
    routes->set_metadata(doc);
    try {
      install(file);
      ADD_FAILURE() << version;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InstallerNotNewer) << version << ": " << e.message();
      EXPECT_EQ(e.message(), "INSTALLER.NOT_NEWER: version " + std::string(version) +
                                 " is not newer than the running version 1.0.6");
    }
  }
  EXPECT_TRUE(fake.processes->started().empty());
  EXPECT_EQ(static_cast<HeadlessShell&>(*state->shell).quit_code, -1);
}

TEST(SelfUpdateScript, TypographicSingleQuotesAreDoubledToo) {
  // PowerShell ends a single-quoted string at any of U+2018 to U+201B as well as at "'".
  const struct {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"C:\\Users\\O\u2019Brien\\a.exe", "'C:\\Users\\O\u2019\u2019Brien\\a.exe'"},
      {"\u2018x\u201b\u201a'", "'\u2018\u2018x\u201b\u201b\u201a\u201a'''"},
      {"\u2017\u201c plain", "'\u2017\u201c plain'"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(path_from_text(c.path)), c.quoted) << c.path;
}

// The script outside its quoted literals: what PowerShell parses as code.
std::string outside_literals(std::string_view script) {
  std::string code;
  bool quoted = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\'') {
      if (!quoted) code.push_back(script[i]);
      continue;
    }
    if (quoted && i + 1 < script.size() && script[i + 1] == '\'') {
      ++i;  // a doubled quote inside a literal
      continue;
    }
    if (!quoted) code.push_back('_');
    quoted = !quoted;
  }
  EXPECT_FALSE(quoted) << script;
  return code;
}

TEST(SelfUpdateScript, ScriptAndEncodedCommand) {
  fs::path installer = path_from_text("C:\\Users\\O'Brien Zoë\\AppData\\Local\\Zarvio\\self-updates\\工具 setup.exe");
  fs::path app = path_from_text("C:\\Program Files\\Kelvra's [x64]\\app.exe");
  // The program's own process is waited for (bounded) before the installer starts; the installer alone
  // is waited for; the program's path is taken literally (it may hold "[x64]").
  std::string script = installer_script(installer, app, 4242);
  EXPECT_EQ(script,
            "Wait-Process -Id 4242 -Timeout 30 -ErrorAction SilentlyContinue; Start-Process -FilePath "
            "'C:\\Users\\O''Brien Zoë\\AppData\\Local\\Zarvio\\self-updates\\工具 setup.exe' -PassThru | "
            "Wait-Process; if (Test-Path -LiteralPath 'C:\\Program Files\\Kelvra''s [x64]\\app.exe') { Invoke-Item "
            "-LiteralPath 'C:\\Program Files\\Kelvra''s [x64]\\app.exe' }");
  // A managed PC runs it in the constrained language mode, which refuses .NET method calls, member
  // access and type literals ([Diagnostics.Process]::Start quit the program and started nothing): outside
  // its literals the script holds cmdlets, parameters and the pipeline, nothing else.
  const std::string code = outside_literals(script);
  EXPECT_EQ(code,
            "Wait-Process -Id 4242 -Timeout 30 -ErrorAction SilentlyContinue; Start-Process -FilePath _ -PassThru | "
            "Wait-Process; if (Test-Path -LiteralPath _) { Invoke-Item -LiteralPath _ }");
  for (std::string_view refused : {"[", "]", "::", ".", "$"})
    EXPECT_EQ(code.find(refused), std::string::npos) << refused;
  std::string encoded = powershell_encoded_command(script);
  auto raw = base64_decode_strict(encoded);
  ASSERT_EQ(raw.size() % 2, 0u);
  std::u16string units;
  for (std::size_t i = 0; i < raw.size(); i += 2) units.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
  EXPECT_EQ(utf16_to_utf8_lossy(units), script);
  EXPECT_EQ(raw[0], 'W');
  EXPECT_EQ(raw[1], 0);

  test::FakeProcesses processes;
  const fs::path powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  start_installer_script(processes, powershell, installer, app, 4242);
  auto started = processes.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, powershell);
  EXPECT_EQ(started[0].arguments,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encoded}));
  EXPECT_TRUE(started[0].hidden);
  EXPECT_FALSE(started[0].wait);
  // Not the program's current folder, which may hold "[" or "]".
  EXPECT_EQ(started[0].working_dir, powershell.parent_path());

  processes.start_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_THROW(start_installer_script(processes, powershell, installer, app, 4242), AppError);
}

}  // namespace
