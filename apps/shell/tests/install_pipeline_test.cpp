// Installing and updating catalogue items through the dispatcher against the local maker service:
// package download (with resume and retry), digest check, deployment with backup and library record,
// and the events the page receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#else
#include <windows.h>
#endif
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <limits>

#include "deploy/deploy_job.hpp"
#include "deploy/entry_paths.hpp"
#include "commands/store/update_commands.hpp"
#include "deploy/install_checks.hpp"
#include "deploy/deploy.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/file_copy.hpp"
#include "util/flush.hpp"
#include "util/owned_file.hpp"
#include "deploy/library.hpp"
#include "deploy/terminal_journal.hpp"
#include "core/data_root.hpp"
#include "core/events.hpp"
#include "manifest/catalogue.hpp"
#include "manifest/manifest_json.hpp"
#include "manifest/manifest_loader.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "support/terminal_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "telemetry/telemetry_queue.hpp"

using namespace zrv;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Pkg {
  std::string bytes;
  std::string sha;
};

struct InstallPipeline : ::testing::Test {
  test::TerminalMachine m;
  test::MakerService maker;
  std::unique_ptr<test::CatalogueRoutes> cat;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  fs::path install, data;
  std::string tid;
  std::vector<std::chrono::milliseconds> waits;
  DownloadWaitFn old_wait;

  void SetUp() override {
    test::set_env_path("LOCALAPPDATA", m / "AppData/Local");
    maker.start();
    cat = std::make_unique<test::CatalogueRoutes>(maker);
    install = m.make_install("apps/MT4", true, false);
    const fs::path dir = m.make_data(m / "AppData/Roaming/MetaQuotes/Terminal/ABCDEF", "MQL4");
    Settings s;
    s.custom_terminal_paths = {install.string()};
    s.terminal_data_dir_overrides = {{install.string(), dir.string()}};
    s.advanced.manifest_endpoint = cat->endpoint();
    m.set_settings(s);
    m.state_->events = events;
    m.state_->http_client = test::test_http_client();
    m.state_->signing_public_key = test::test_signing_public_key_b64();
    m.state_->modules.set(std::make_shared<TelemetryQueue>());
    auto list = json::parse(m.call("zrv_list_terminals").json);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    tid = list[0]["id"];
    data = fs::path(list[0]["dataDir"].get<std::string>());
    old_wait = set_download_retry_wait([this](std::chrono::milliseconds ms) { waits.push_back(ms); });
  }
  void TearDown() override { set_download_retry_wait(old_wait); }

  Pkg make_pkg(const std::string& name, const std::vector<test::ZipEntry>& entries) {
    const fs::path p = m / ("zips/" + name);
    fs::create_directories(p.parent_path());
    test::write_zip(p, entries);
    return {read_all(p), file_sha256_hex(p)};
  }

  IndicatorSummary item(const std::string& id, const std::string& version, std::uint32_t code, const std::string& url,
                        const std::string& sha, std::uint64_t size = 0) {
    IndicatorSummary s;
    s.id = id;
    s.slug = id;
    s.name_zh = id;
    s.name_en = id;
    s.version = version;
    s.version_code = code;
    s.platforms = {Platform::MT4};
    s.category = "trend";
    s.publish_date = "2026-11-30";
    s.author = "Kelvra";
    s.packages = json{{"MT4", {{"url", url}, {"sizeBytes", size}, {"sha256", sha}, {"extractTo", "MQL4"}}}};
    s.deploy_types = {DeployType::Indicator};
    return s;
  }

  void set_catalogue(std::vector<IndicatorSummary> items) {
    Manifest mf;
    mf.manifest_version = 1;
    mf.generated_at = "2026-12-01T08:00:00+00:00";
    mf.etag = "e" + std::to_string(++generation);
    mf.indicators = std::move(items);
    cat->set_manifest(manifest_to_json(mf), mf.etag);
    std::error_code ec;
    fs::remove(m / "manifest.json", ec);  // no fresh cached catalogue
  }
  int generation = 0;

  std::vector<std::pair<std::string, json>> named(std::string_view prefix) {
    std::vector<std::pair<std::string, json>> out;
    for (auto& [n, p] : events->events())
      if (n.rfind(prefix, 0) == 0) out.emplace_back(n, json::parse(p));
    return out;
  }
  // The queued telemetry events as "kind data" lines.
  std::vector<std::string> telemetry() const {
    std::vector<std::string> out;
    for (const auto& e : m.state_->modules.get<TelemetryQueue>()->events()) out.push_back(e.kind + " " + e.data);
    return out;
  }
  test::CallResult install_call(const std::string& id, const char* cmd = "zrv_install_indicator") {
    return m.call(cmd, {{"indicatorId", id}, {"targetTerminalId", tid}});
  }
};

TEST_F(InstallPipeline, CleanInstallDeploysRecordsAndReportsEveryStage) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon-v1"}, {"Files/ribbon.csv", "x"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});

  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  json res = json::parse(r.json);
  EXPECT_EQ(r.json.substr(0, 17), "{\"libraryItemId\":");
  EXPECT_EQ(res["libraryItemId"], "ribbon-" + tid + "-1.0.0");
  EXPECT_EQ(res["terminalId"], tid);
  EXPECT_EQ(res["deployedFiles"], 2);
  EXPECT_EQ(res["sizeBytes"], pkg.bytes.size());
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon-v1");
  EXPECT_EQ(read_all(data_root_dir() / "cache/packages" / (pkg.sha + ".zip")), pkg.bytes);

  // The ticket address carries the item id and platform; the 404 falls back to the catalogue's package.
  ASSERT_EQ(maker.requests_to("/api/download/ribbon").size(), 1u);
  EXPECT_EQ(maker.requests_to("/api/download/ribbon")[0].query, "platform=MT4");

  auto lib = load_library_index();
  ASSERT_EQ(lib.items.size(), 1u);
  EXPECT_EQ(lib.items[0].sha256_zip, pkg.sha);
  EXPECT_EQ(lib.items[0].version_code, 100u);

  std::vector<std::string> stages;
  std::string job;
  for (auto& [n, p] : named("zarvio://install/stage")) {
    stages.push_back(p["stage"]);
    if (job.empty()) job = p["jobId"];
    EXPECT_EQ(p["jobId"], job);
    EXPECT_EQ(p["indicatorId"], "ribbon");
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "extracting", "deploying", "done"}));
  EXPECT_EQ(job.size(), 8u + 36u);
  EXPECT_EQ(job.rfind("install-", 0), 0u);
  auto done = named("zarvio://install/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second["version"], "1.0.0");
  EXPECT_EQ(done[0].second["terminalId"], tid);
  // The done event comes after the deploying stage and before the pipeline's "done" stage.
  std::vector<std::string> order;
  for (auto& [n, p] : events->events())
    if (n == "zarvio://install/done" || n == "zarvio://install/stage") order.push_back(n);
  EXPECT_EQ(order[4], "zarvio://install/done");
  EXPECT_EQ(telemetry(),
            (std::vector<std::string>{R"(install_done {"indicatorId":"ribbon","platform":"MT4","version":"1.0.0"})"}));

  // A second install of the same package uses the cache: one progress event at 100 %, no request.
  // With telemetry switched off it queues nothing.
  Settings off = m.settings();
  off.telemetry_enabled = false;
  m.set_settings(off);
  events = std::make_shared<RecordingEventSink>();
  m.state_->events = events;
  ASSERT_TRUE(install_call("ribbon").ok);
  EXPECT_EQ(maker.requests_to("/pkg/a.zip").size(), 1u);
  auto prog = events->events();
  auto it = std::find_if(prog.begin(), prog.end(), [](auto& e) { return e.first == "zarvio://download/progress"; });
  ASSERT_NE(it, prog.end());
  EXPECT_EQ(it->second, "{\"bytesDone\":" + std::to_string(pkg.bytes.size()) +
                            ",\"bytesTotal\":" + std::to_string(pkg.bytes.size()) + ",\"etaSec\":0,\"jobId\":" +
                            json(named("zarvio://install/stage")[0].second["jobId"]).dump() +
                            ",\"percent\":100.0,\"speedKbps\":0.0}");
}

TEST_F(InstallPipeline, CutDownloadResumesWithRangeAfterRetryEvent) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  Pkg pkg = make_pkg("big.zip", {{"Indicators/Big.ex4", big, false}});
  std::atomic<int> n{0};
  maker.route("GET", "/pkg/big.zip", [&](const test::MakerRequest&) {
    auto reply = test::MakerReply::bytes(pkg.bytes);
    if (n++ == 0) reply.cut_after = pkg.bytes.size() / 2;
    return reply;
  });
  set_catalogue({item("big", "2.0", 200, maker.url("/pkg/big.zip"), pkg.sha)});

  auto r = install_call("big");
  ASSERT_TRUE(r.ok) << r.json;
  auto reqs = maker.requests_to("/pkg/big.zip");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].headers.contains("Range"));
  auto range = reqs[1].headers.get("Range");
  ASSERT_TRUE(range.has_value());
  EXPECT_NE(*range, "bytes=0-");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)}));
  auto retry = named("zarvio://download/retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].second["attempt"], 1);
  EXPECT_EQ(retry[0].second["maxRetries"], 3);
  EXPECT_EQ(retry[0].second["waitMs"], 1000);
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Big.ex4"), big);
}

TEST_F(InstallPipeline, DownloadLeftUnfinishedByAnEarlierRunIsResumed) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", std::string(50000, 'r'), false}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});
  const fs::path packages = data_root_dir() / "cache/packages";
  fs::create_directories(packages);
  const std::size_t half = pkg.bytes.size() / 2;
  std::ofstream(packages / (pkg.sha + ".zip.part"), std::ios::binary) << pkg.bytes.substr(0, half);

  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  auto reqs = maker.requests_to("/pkg/a.zip");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.get("Range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(read_all(packages / (pkg.sha + ".zip")), pkg.bytes);
  EXPECT_FALSE(fs::exists(packages / (pkg.sha + ".zip.part")));
}

// A fresh package is flushed while it is unpacked, and takes its cached name only once its bytes are on
// the disk; the cache folder is flushed after the rename.
TEST_F(InstallPipeline, AFreshPackageIsOnTheDiskBeforeItTakesItsCachedName) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", std::string(50000, 'r'), false}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});
  const fs::path packages = (data_root_dir() / "cache/packages").lexically_normal();
  const fs::path part = packages / (pkg.sha + ".zip.part");
  std::mutex mu;
  std::vector<std::string> order;
  set_flush_observer([&](Flushed what, const fs::path& p) {
    std::lock_guard lk(mu);
    if (what == Flushed::FileData && p.lexically_normal() == part) order.push_back("package flushed");
    if (what == Flushed::Folder && p.lexically_normal() == packages) order.push_back("folder flushed");
  });
  set_owned_rename_hook([&](const fs::path& from) {
    std::lock_guard lk(mu);
    if (from.lexically_normal() == part) order.push_back("renamed");
  });
  auto r = install_call("ribbon");
  set_flush_observer(nullptr);
  set_owned_rename_hook(nullptr);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(order, (std::vector<std::string>{"package flushed", "renamed", "folder flushed"}));
  EXPECT_EQ(read_all(packages / (pkg.sha + ".zip")), pkg.bytes);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), std::string(50000, 'r'));
}

// The unpacked files head for the disk while the deploy plans; each is there before it takes its place
// in the terminal, in a folder new to it or not, in a batch of many files or of a few.
TEST_F(InstallPipeline, EveryUnpackedFileIsOnTheDiskBeforeItTakesItsPlace) {
  for (const int count : {3, 40}) {
    SCOPED_TRACE(count);
    std::vector<test::ZipEntry> entries;
    for (int i = 0; i < count; ++i)
      entries.push_back({(i % 2 ? "Indicators/f" : "Indicators/New" + std::to_string(count) + "/f") +
                             std::to_string(count) + "-" + std::to_string(i) + ".ex4",
                         std::string(100 + i, 'f')});
    const std::string id = "many" + std::to_string(count);
    Pkg pkg = make_pkg(id + ".zip", entries);
    maker.route("GET", "/pkg/" + id + ".zip", test::MakerReply::bytes(pkg.bytes));
    set_catalogue({item(id, "1.0.0", 100, maker.url("/pkg/" + id + ".zip"), pkg.sha)});
    fs::create_directories(data / "MQL4/Indicators");
    std::mutex mu;
    std::set<std::string> flushed;  // generic text of each flushed file's path
    std::vector<std::string> placed_unflushed;
    set_flush_observer([&](Flushed what, const fs::path& p) {
      std::lock_guard lk(mu);
      if (what == Flushed::FileData) flushed.insert(p.generic_string());
    });
    set_deploy_file_hook([&](std::string_view rel) {
      std::lock_guard lk(mu);
      const bool found = std::any_of(flushed.begin(), flushed.end(), [&](const std::string& f) {
        return f.ends_with("/" + std::string(rel)) && f.find("/stage-") != std::string::npos;
      });
      if (!found) placed_unflushed.emplace_back(rel);
    });
    auto r = install_call(id);
    set_flush_observer(nullptr);
    set_deploy_file_hook(nullptr);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(placed_unflushed, std::vector<std::string>{});
    for (const auto& e : entries) EXPECT_EQ(read_all(data / "MQL4" / e.name), e.data) << e.name;
  }
}

TEST_F(InstallPipeline, PackageRunningPastItsDeclaredSizeIsCutAndNotKept) {
  // The catalogue declares 1,000 bytes; the server streams without end. A larger partial file left by
  // an earlier run is not resumed either.
  const fs::path packages = data_root_dir() / "cache/packages";
  const std::string sha(64, 'b');
  fs::create_directories(packages);
  std::ofstream(packages / (sha + ".zip.part"), std::ios::binary) << std::string(5000, 'p');
  maker.route("GET", "/pkg/endless.zip", test::gzip_zeros_reply(std::uint64_t{256} << 20));
  set_catalogue({item("endless", "1.0", 1, maker.url("/pkg/endless.zip"), sha, 1000)});

  auto r = install_call("endless");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["message"], "STORE.PACKAGE_DOWNLOAD_FAILED: body larger than the declared 1000 bytes");
  const auto reqs = maker.requests_to("/pkg/endless.zip");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.contains("Range"));
  EXPECT_TRUE(named("zarvio://download/retry").empty());
  EXPECT_TRUE(fs::is_empty(packages));
}

TEST_F(InstallPipeline, DownloadGivesUpAfterFourAttempts) {
  maker.route("GET", "/pkg/gone.zip", test::MakerReply::status_only(404));
  set_catalogue({item("gone", "1.0", 1, maker.url("/pkg/gone.zip"), std::string(64, 'a'))});
  auto r = install_call("gone");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "STORE.PACKAGE_DOWNLOAD_FAILED");
  EXPECT_EQ(json::parse(r.json)["message"], "STORE.PACKAGE_DOWNLOAD_FAILED: HTTP 404");
  EXPECT_EQ(maker.requests_to("/pkg/gone.zip").size(), 4u);
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits.back(), std::chrono::milliseconds(4000));
  EXPECT_EQ(named("zarvio://download/retry").size(), 3u);
  EXPECT_EQ(named("zarvio://install/stage").back().second["stage"], "done");
}

TEST_F(InstallPipeline, DigestMismatchLeavesDataFolderAndLibraryUntouched) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  const std::string wrong(64, 'c');
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), wrong)});

  auto r = install_call("ribbon");
  ASSERT_FALSE(r.ok);
  json e = json::parse(r.json);
  EXPECT_EQ(e["code"], "STORE.SHA256_MISMATCH");
  EXPECT_FALSE(fs::exists(data / "MQL4/Indicators/Ribbon.ex4"));
  EXPECT_FALSE(fs::exists(data_root_dir() / "cache/packages" / (wrong + ".zip")));
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));
  EXPECT_TRUE(named("zarvio://install/done").empty());
  EXPECT_EQ(named("zarvio://install/stage").back().second["stage"], "done");
  EXPECT_EQ(telemetry(),
            (std::vector<std::string>{R"(install_failed {"errorCode":"STORE.SHA256_MISMATCH","indicatorId":"ribbon",)"
                                      R"("platform":"MT4","version":"1.0.0"})"}));
}

// A download that matches its digest but is no archive: the install fails before the terminal is
// touched, and neither the package nor its partial file stays in the cache, so the next try fetches it.
TEST_F(InstallPipeline, APackageThatIsNoArchiveLeavesNothingInTheCache) {
  const std::string bytes(40000, 'z');
  const std::string sha = sha256_hex(bytes);
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), sha)});
  const fs::path packages = data_root_dir() / "cache/packages";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = install_call("ribbon");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.UNZIP_FAILED");
    EXPECT_FALSE(fs::exists(packages / (sha + ".zip")));
    EXPECT_FALSE(fs::exists(packages / (sha + ".zip.part")));
    EXPECT_EQ(maker.requests_to("/pkg/a.zip").size(), static_cast<std::size_t>(attempt));
  }
  EXPECT_FALSE(fs::exists(data / "MQL4/Indicators"));
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));
}

// Names Windows cannot hold (a reserved character, a control character, a device name with or without
// an extension, a trailing dot or blank) are left out of the install, which goes on with the rest and
// names them in its reply as the package names them; a name that would lead out of the stage goes
// unmentioned. Windows refused the whole install at the first of them ("Invalid argument").
TEST_F(InstallPipeline, NamesWindowsCannotHoldAreLeftOutAndNamed) {
  const std::vector<std::string> left_out = {"Indicators/What?.txt",     "Indicators/a|b.txt",   "Indicators/<x>.txt",
                                             "Indicators/q\"uote\".txt", "Indicators/star*.txt", "Indicators/NUL.txt",
                                             "Indicators/com1",          "Indicators/trail.",    "Indicators/blank ",
                                             "Indicators/ctl\t.txt",     "Bad?Folder/inside.ex4"};
  std::vector<test::ZipEntry> entries = {{"Indicators/Ribbon.ex4", "ribbon"}, {"../evil.txt", "evil"}};
  for (const auto& name : left_out) entries.push_back({name, "x"});
  entries.push_back({"Indicators/What?.txt", "again"});  // named once
  Pkg pkg = make_pkg("a.zip", entries);
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});

  for (const char* cmd : {"zrv_install_indicator", "zrv_update_indicator"}) {
    SCOPED_TRACE(cmd);
    auto r = install_call("ribbon", cmd);
    ASSERT_TRUE(r.ok) << r.json;
    const json res = json::parse(r.json);
    EXPECT_EQ(res["deployedFiles"], 1);
    EXPECT_EQ(res["skippedEntries"], json(left_out));
    EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon");
    std::vector<std::string> present;
    for (const auto& e : fs::recursive_directory_iterator(data / "MQL4"))
      present.push_back(e.path().lexically_relative(data / "MQL4").generic_string());
    EXPECT_EQ(present, (std::vector<std::string>{"Indicators", "Indicators/Ribbon.ex4"}));
  }
  // A package with nothing left out says nothing of it.
  Pkg clean = make_pkg("b.zip", {{"Indicators/Ribbon.ex4", "ribbon 2"}});
  maker.route("GET", "/pkg/b.zip", test::MakerReply::bytes(clean.bytes));
  set_catalogue({item("ribbon", "1.0.1", 101, maker.url("/pkg/b.zip"), clean.sha)});
  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(json::parse(r.json).contains("skippedEntries")) << r.json;
}

// Windows without its long-path policy opens no path above 259 characters. The stage and the backup lie
// deeper than the terminal's folder: an entry that fits in the terminal may not fit there. Such an entry
// is refused by its own name and the limit, before any file lands anywhere; the package stays cached.
TEST_F(InstallPipeline, AnEntryTooLongForWindowsIsRefusedByItsNameAndTheLimit) {
  // The file's path in the terminal's folder is exactly at the limit.
  const std::size_t room = kWindowsMaxFilePath - windows_path_length(data / "MQL4" / "Indicators" / "x.ex4") + 1;
  ASSERT_GT(room, 10u);
  const std::string entry = "Indicators/" + std::string(room, 'n') + ".ex4";
  ASSERT_EQ(windows_path_length(data / "MQL4" / text::path_from_text(entry)), kWindowsMaxFilePath);
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Short.ex4", "short"}, {entry, "long"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = install_call("ribbon");
    ASSERT_FALSE(r.ok) << r.json;
    const json e = json::parse(r.json);
    EXPECT_EQ(e["code"], "DEPLOY.INVALID_PATH");
    const std::string message = e["message"];
    EXPECT_NE(message.find("package entry '" + entry + "' is too long"), std::string::npos) << message;
    EXPECT_NE(message.find("limit of 259"), std::string::npos) << message;
    EXPECT_EQ(message.find("cache"), std::string::npos) << message;
    // The page names the entry's place in the terminal, from which the trader can tell where it is.
    std::string in_terminal = entry;  // as the system spells it
#ifdef _WIN32
    std::replace(in_terminal.begin(), in_terminal.end(), '/', '\\');
#endif
    EXPECT_EQ(e["details"], json({{"reason", "too_long"},
                                  {"path", text::path_text(data / "MQL4" / text::path_from_text(in_terminal))}}));
    EXPECT_FALSE(fs::exists(data / "MQL4/Indicators"));
    EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));
    EXPECT_EQ(maker.requests_to("/pkg/a.zip").size(), 1u);  // kept in the cache
  }
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(data_root_dir() / "cache/packages"))
    left.push_back(f.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{pkg.sha + ".zip"});
}

TEST_F(InstallPipeline, UnwritableLibraryRecordPutsTheDataFolderBack) {
  // library.json cannot be reached any more (the program's data folder moves below a file) once the
  // first file is deployed: the record then fails, and the terminal must end up exactly as it was.
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon-new"}, {"Files/ribbon.csv", "new"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});
  fs::create_directories(data / "MQL4/Indicators");
  std::ofstream(data / "MQL4/Indicators/Ribbon.ex4", std::ios::binary) << "mine";
  auto appdata = std::make_unique<test::ScopedEnv>();
  std::ofstream(m / "a-file") << "";
  const DeployFileHook old_hook = set_deploy_file_hook(
      [&](std::string_view) { appdata->set("LOCALAPPDATA", text::path_text(m / "a-file/appdata")); });

  auto r = install_call("ribbon");
  set_deploy_file_hook(old_hook);
  appdata.reset();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "SYSTEM.IO") << r.json;
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "mine");
  EXPECT_FALSE(fs::exists(data / "MQL4/Files/ribbon.csv"));
  EXPECT_FALSE(fs::exists(data / "MQL4/Files"));
  EXPECT_FALSE(fs::exists(data / "MQL4/_backup-meta.json"));
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));
  // The backup describes no deployment: it keeps the overwritten file but no metadata.
  auto backups = json::parse(m.call("zrv_list_backups").json);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["hasMetadata"], false);
  EXPECT_TRUE(named("zarvio://install/done").empty());
  EXPECT_EQ(named("zarvio://install/stage").back().second["stage"], "done");
  ASSERT_EQ(telemetry().size(), 1u);
  EXPECT_EQ(telemetry()[0].rfind(R"(install_failed {"errorCode":"SYSTEM.IO")", 0), 0u) << telemetry()[0];
}

TEST_F(InstallPipeline, RunningTerminalIsRefusedBeforeAnyDownload) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});
  m.fake.processes->entries.push_back({9, install / "terminal.exe", {}});

  auto r = install_call("ribbon");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "DEPLOY.MT4_RUNNING") << r.json;
  EXPECT_TRUE(maker.requests_to("/pkg/a.zip").empty());
  EXPECT_TRUE(named("zarvio://install/").empty());
  EXPECT_TRUE(telemetry().empty());

  r = install_call("Ribbon");
  EXPECT_EQ(json::parse(r.json)["code"], "STORE.INDICATOR_NOT_FOUND");
}

TEST_F(InstallPipeline, UpdateReplacesOlderVersionKeepingABackup) {
  Pkg v1 = make_pkg("v1.zip", {{"Indicators/Ribbon.ex4", "ribbon-v1"}});
  Pkg v2 = make_pkg("v2.zip", {{"Indicators/Ribbon.ex4", "ribbon-v2"}});
  maker.route("GET", "/pkg/v1.zip", test::MakerReply::bytes(v1.bytes));
  maker.route("GET", "/pkg/v2.zip", test::MakerReply::bytes(v2.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/v1.zip"), v1.sha)});
  ASSERT_TRUE(install_call("ribbon").ok);

  // The service's ticket says where the new package lies, and names the catalogue's digest in capitals.
  set_catalogue({item("ribbon", "1.1.0", 110, maker.url("/pkg/elsewhere.zip"), v2.sha)});
  maker.route(
      "GET", "/api/download/ribbon",
      test::MakerReply::json(json{{"url", maker.url("/pkg/v2.zip")}, {"sha256", text::ascii_upper(v2.sha)}}.dump()));
  auto r = install_call("ribbon", "zrv_update_indicator");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json)["version"], "1.1.0");
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon-v2");
  EXPECT_EQ(telemetry().back(), R"(update_done {"indicatorId":"ribbon","platform":"MT4","version":"1.1.0"})");

  auto lib = load_library_index();
  ASSERT_EQ(lib.items.size(), 1u);
  EXPECT_EQ(lib.items[0].version, "1.1.0");
  EXPECT_EQ(lib.items[0].sha256_zip, v2.sha);

  bool found = false;
  for (auto& d : fs::directory_iterator(data_root_dir() / "backups")) {
    const fs::path meta = d.path() / "_backup-meta.json";
    if (!fs::exists(meta)) continue;
    json j = json::parse(read_all(meta));
    if (j["deployedVersion"] != "1.1.0") continue;
    found = true;
    EXPECT_EQ(j["previousVersion"], "1.0.0");
    EXPECT_EQ(read_all(d.path() / "Indicators/Ribbon.ex4"), "ribbon-v1");
  }
  EXPECT_TRUE(found);
}

// An on-access scanner opens every new file at once, sharing reading and writing but not deletion, and
// holds it for a moment: the download's finished part file and the files the update moves into its
// backup take their names while it does (on Windows the rename is refused until it lets go; the backup
// and the download failed with "os error 5"). Wine shows the hold; on Linux the case shows that every
// file the job names goes through the waiting rename.
TEST_F(InstallPipeline, AScannersHoldOnEachNewFileIsWaitedOutDuringAnInstallAndAnUpdate) {
  std::mutex mu;
  std::vector<fs::path> held;
  std::vector<std::future<void>> releases;
  const auto previous = set_owned_rename_hook([&](const fs::path& file) {
    std::lock_guard lk(mu);
    // By the name the system resolves: a change names a file through the folder it holds.
    held.push_back(fs::weakly_canonical(file));
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << text::path_text(file);
    releases.push_back(std::async(std::launch::async, [h] {
      Sleep(200);
      CloseHandle(h);
    }));
#endif
  });
  Pkg v1 = make_pkg("v1.zip", {{"Indicators/Ribbon.ex4", "ribbon-v1"}, {"Include/Ribbon.mqh", "inc-v1"}});
  Pkg v2 = make_pkg("v2.zip", {{"Indicators/Ribbon.ex4", "ribbon-v2"}, {"Include/Ribbon.mqh", "inc-v2"}});
  maker.route("GET", "/pkg/v1.zip", test::MakerReply::bytes(v1.bytes));
  maker.route("GET", "/pkg/v2.zip", test::MakerReply::bytes(v2.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/v1.zip"), v1.sha)});
  const auto first = install_call("ribbon");
  set_catalogue({item("ribbon", "1.1.0", 110, maker.url("/pkg/v2.zip"), v2.sha)});
  const auto second = install_call("ribbon", "zrv_update_indicator");
  set_owned_rename_hook(previous);
  for (auto& r : releases) r.wait();
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(second.ok) << second.json;

  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon-v2");
  EXPECT_EQ(read_all(data / "MQL4/Include/Ribbon.mqh"), "inc-v2");
  EXPECT_EQ(load_library_index().items.at(0).version, "1.1.0");
  // Both downloads' part files, and the update's two replaced files as they moved into its backup, were
  // held when they took their names.
  const auto count_below = [&](const fs::path& root) {
    return std::count_if(held.begin(), held.end(), [&](const fs::path& f) { return path_is_within(f, root); });
  };
  EXPECT_EQ(count_below(data_root_dir() / "cache/packages"), 2) << held.size();
  EXPECT_GE(count_below(data / "MQL4"), 2) << held.size();
  bool kept = false;
  for (auto& d : fs::directory_iterator(data_root_dir() / "backups")) {
    if (fs::exists(d.path() / "Indicators/Ribbon.ex4")) {
      kept = true;
      EXPECT_EQ(read_all(d.path() / "Indicators/Ribbon.ex4"), "ribbon-v1");
      EXPECT_EQ(read_all(d.path() / "Include/Ribbon.mqh"), "inc-v1");
    }
  }
  EXPECT_TRUE(kept);
}

// The package cache follows the catalogue: once a catalogue that no longer names a package is stored,
// the package leaves the cache (a partial download too), while the packages it names and other files
// stay. An update downloading its package meanwhile keeps it until it has read it, and it goes with the
// next catalogue.
TEST_F(InstallPipeline, PackagesTheCatalogueNoLongerNamesLeaveTheCache) {
  // The catalogue is kept in the data folder whose cache holds the packages, as in the program.
  m.state_->settings_path = data_root_dir() / "settings.json";
  fs::create_directories(data_root_dir());
  const fs::path cache = data_root_dir() / "cache/packages";
  const Pkg v1 = make_pkg("v1.zip", {{"Indicators/Ribbon.ex4", "ribbon-v1"}});
  const Pkg v2 = make_pkg("v2.zip", {{"Indicators/Ribbon.ex4", "ribbon-v2"}});
  const Pkg v3 = make_pkg("v3.zip", {{"Indicators/Ribbon.ex4", "ribbon-v3"}});
  const Pkg other = make_pkg("other.zip", {{"Indicators/Other.ex4", "other"}});
  maker.route("GET", "/pkg/v1.zip", test::MakerReply::bytes(v1.bytes));
  maker.route("GET", "/pkg/other.zip", test::MakerReply::bytes(other.bytes));
  const IndicatorSummary other_item = item("other", "1.0.0", 100, maker.url("/pkg/other.zip"), other.sha);
  const auto move_catalogue_on = [&](const std::string& version, const Pkg& pkg, const std::string& url) {
    set_catalogue(
        {item("ribbon", version, 100 * static_cast<std::uint32_t>(version[0] - '0'), url, pkg.sha), other_item});
    load_manifest(*m.state_, true);
  };
  move_catalogue_on("1.0.0", v1, maker.url("/pkg/v1.zip"));
  ASSERT_TRUE(install_call("ribbon").ok);
  ASSERT_TRUE(install_call("other").ok);
  const fs::path gone_part = cache / (sha256_hex("gone") + ".zip.part");
  test::write_file(gone_part, "part");
  test::write_file(cache / "notes.txt", "mine");

  move_catalogue_on("2.0.0", v2, maker.url("/pkg/v2.zip"));
  EXPECT_FALSE(fs::exists(cache / (v1.sha + ".zip")));
  EXPECT_FALSE(fs::exists(gone_part));
  EXPECT_TRUE(fs::exists(cache / (other.sha + ".zip")));
  EXPECT_EQ(read_all(cache / "notes.txt"), "mine");

  test::MakerReply slow = test::MakerReply::bytes(v2.bytes);
  slow.chunk_size = v2.bytes.size() / 2 + 1;
  slow.chunk_delay = std::chrono::milliseconds(1500);
  maker.route("GET", "/pkg/v2.zip", slow);
  auto update = std::async(std::launch::async, [&] { return install_call("ribbon", "zrv_update_indicator"); });
  const fs::path v2_part = cache / (v2.sha + ".zip.part");
  // The partial file is there from the answer's head on; its body takes three seconds.
  for (int i = 0; i < 500 && !fs::exists(v2_part); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(v2_part));
  // A catalogue that names another version arrives while the update downloads its package.
  move_catalogue_on("3.0.0", v3, maker.url("/pkg/v3.zip"));
  const auto updated = update.get();
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon-v2");
  EXPECT_TRUE(fs::exists(cache / (v2.sha + ".zip")));
  move_catalogue_on("3.0.0", v3, maker.url("/pkg/v3.zip"));
  EXPECT_FALSE(fs::exists(cache / (v2.sha + ".zip")));
  EXPECT_TRUE(fs::exists(cache / (other.sha + ".zip")));
}

// A package whose body takes longer than the client's whole-request limit, still arriving steadily,
// comes in one attempt: only a stall ends an attempt, not the package's size over the line's speed.
TEST_F(InstallPipeline, APackageSlowerThanTheWholeRequestLimitArrivesInOneAttempt) {
  // The limit also bounds the catalogue's requests and the wait for each answer's head, which on a busy
  // machine under the sanitizers have taken over a second.
  HttpClient::Options options;
  options.total_timeout = std::chrono::seconds(3);
  m.state_->http_client = test::test_http_client(options);
  Pkg pkg = make_pkg("slow.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  test::MakerReply slow = test::MakerReply::bytes(pkg.bytes);
  slow.chunk_size = pkg.bytes.size() / 4 + 1;
  slow.chunk_delay = std::chrono::milliseconds(1100);  // about 4.4 s in all
  maker.route("GET", "/pkg/slow.zip", slow);
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/slow.zip"), pkg.sha)});
  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(maker.requests_to("/pkg/slow.zip").size(), 1u);
  EXPECT_EQ(read_all(data / "MQL4/Indicators/Ribbon.ex4"), "ribbon");
}

TEST_F(InstallPipeline, PlainHttpTicketIsNotFollowed) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)});
  maker.route(
      "GET", "/api/download/ribbon",
      test::MakerReply::json(json{{"url", "http://127.0.0.1:9/x.zip"}, {"sha256", std::string(64, 'e')}}.dump()));
  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(maker.requests_to("/pkg/a.zip").size(), 1u);
}

TEST_F(InstallPipeline, TicketCannotReplaceTheDigestTheSignedCatalogueNames) {
  Pkg a = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "from the catalogue"}});
  Pkg b = make_pkg("b.zip", {{"Indicators/Ribbon.ex4", "from the ticket"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(a.bytes));
  maker.route("GET", "/pkg/b.zip", test::MakerReply::bytes(b.bytes));
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), a.sha)});
  maker.route("GET", "/api/download/ribbon",
              test::MakerReply::json(json{{"url", maker.url("/pkg/b.zip")}, {"sha256", b.sha}}.dump()));

  auto r = install_call("ribbon");
  ASSERT_FALSE(r.ok) << r.json;
  json e = json::parse(r.json);
  EXPECT_EQ(e["code"], "STORE.SHA256_MISMATCH");
  EXPECT_EQ(e["details"]["expected"], a.sha);
  EXPECT_EQ(e["details"]["actual"], b.sha);
  EXPECT_TRUE(maker.requests_to("/pkg/a.zip").empty());
  EXPECT_TRUE(maker.requests_to("/pkg/b.zip").empty());
  EXPECT_FALSE(fs::exists(data / "MQL4/Indicators/Ribbon.ex4"));
  EXPECT_FALSE(fs::exists(data_root_dir() / "library.json"));
  EXPECT_TRUE(named("zarvio://install/").empty());
}

TEST_F(InstallPipeline, ItemsWhoseIdCannotNameAFolderAreDroppedWhenTheCatalogueIsRead) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  const std::vector<std::string> bad = {"a/b", "..", std::string(240, 'x'), "x\n2026 ERROR forged", "a\\b", "c:d", ""};
  std::vector<IndicatorSummary> items = {item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha)};
  for (const auto& id : bad) items.push_back(item(id, "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha));
  items.push_back(item(std::string(128, 'y'), "1.0.0", 100, maker.url("/pkg/a.zip"), pkg.sha));
  set_catalogue(items);

  test::LogCapture log;
  std::vector<std::string> ids;
  for (const auto& i : load_manifest(*m.state_, true).indicators) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ribbon", std::string(128, 'y')}));
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("ids cannot name a folder: 7 ('a/b', '..', 'xxxx"), std::string::npos) << text;
  // The stored copy holds none of them either.
  EXPECT_EQ(read_all(m / "manifest.json").find("a/b"), std::string::npos);

  for (const auto& id : bad) {
    auto r = install_call(id);
    EXPECT_EQ(json::parse(r.json)["code"], "STORE.INDICATOR_NOT_FOUND") << r.json;
  }
  EXPECT_TRUE(maker.requests_to("/pkg/a.zip").empty());
  EXPECT_TRUE(named("zarvio://install/").empty());
}

TEST_F(InstallPipeline, DigestsAndTicketsTrimUnicodeWhiteSpace) {
  Pkg pkg = make_pkg("a.zip", {{"Indicators/Ribbon.ex4", "ribbon"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(pkg.bytes));
  // A digest padded with a no-break space, and a ticket whose digest is only an ideographic space (no
  // digest at all): the catalogue's digest is used and the package is cached under its plain name.
  set_catalogue({item("ribbon", "1.0.0", 100, maker.url("/pkg/a.zip"), "\u00a0" + pkg.sha + "\u00a0")});
  maker.route("GET", "/api/download/ribbon",
              test::MakerReply::json(json{{"url", maker.url("/pkg/a.zip")}, {"sha256", "\u3000"}}.dump()));
  auto r = install_call("ribbon");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(fs::exists(data_root_dir() / "cache/packages" / (pkg.sha + ".zip")));

  // A 401 for the ticket ends the install, even when its body breaks off.
  auto denied = test::MakerReply::text(std::string(4000, 'x'), 401);
  denied.cut_after = 10;
  maker.route("GET", "/api/download/ribbon", denied);
  r = install_call("ribbon");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["code"], "AUTH.UNAUTHORIZED") << r.json;
}

TEST_F(InstallPipeline, TwoInstallsAtOnceIntoOneTerminalAreBothRecorded) {
  Pkg a = make_pkg("a.zip", {{"Indicators/A.ex4", "a"}});
  Pkg b = make_pkg("b.zip", {{"Indicators/B.ex4", "b"}});
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes(a.bytes));
  maker.route("GET", "/pkg/b.zip", test::MakerReply::bytes(b.bytes));
  set_catalogue({item("alpha", "1.0", 1, maker.url("/pkg/a.zip"), a.sha),
                 item("beta", "1.0", 1, maker.url("/pkg/b.zip"), b.sha)});
  ASSERT_TRUE(m.call("zrv_get_manifest", {{"forceRefresh", true}}).ok);

  auto fa = std::async(std::launch::async, [&] { return install_call("alpha"); });
  auto fb = std::async(std::launch::async, [&] { return install_call("beta"); });
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra.ok) << ra.json;
  ASSERT_TRUE(rb.ok) << rb.json;
  auto lib = load_library_index();
  ASSERT_EQ(lib.items.size(), 2u);
  EXPECT_TRUE(fs::exists(data / "MQL4/Indicators/A.ex4"));
  EXPECT_TRUE(fs::exists(data / "MQL4/Indicators/B.ex4"));
  EXPECT_EQ(named("zarvio://install/done").size(), 2u);
}

LibraryItem rec(std::string ind, std::string term, std::string version, std::uint32_t code,
                std::vector<std::string> files = {}) {
  LibraryItem i;
  i.id = ind + "-" + term + "-" + version;
  i.indicator_id = ind;
  i.version = version;
  i.version_code = code;
  i.terminal_id = term;
  i.deploy_path = "/x";
  i.deployed_files = std::move(files);
  i.installed_at = "2026-01-01T00:00:00+00:00";
  return i;
}

TEST_F(InstallPipeline, CheckUpdatesListsRecordsBehindTheCatalogue) {
  auto a = item("alpha", "2.0", 20, "https://x/a.zip", std::string(64, 'a'));
  a.packages = json{{"MT5", {{"sizeBytes", 10}}}, {"MT4", {{"size_bytes", 20}}}};
  auto b = item("beta", "1.0", 0, "https://x/b.zip", std::string(64, 'a'));
  auto c = item("gamma", "3.0", 30, "https://x/c.zip", std::string(64, 'a'));
  c.packages = json{{"MT4", {{"sizeBytes", "20"}, {"size_bytes", 30}}}};
  auto c2 = item("gamma", "9.0", 90, "https://x/c.zip", std::string(64, 'a'));
  set_catalogue({a, b, c, c2});
  EXPECT_EQ(m.call("zrv_check_updates").json, "[]");

  upsert_library_item(rec("alpha", "t1", "1.0", 10));
  upsert_library_item(rec("beta", "t1", "0.9", 4294967295u));
  upsert_library_item(rec("gamma", "t1", "3.0", 30));  // equal: the later, newer duplicate is not looked at
  upsert_library_item(rec("gone", "t1", "1.0", 1));
  upsert_library_item(rec("alpha", "t2", "1.5", 15));
  auto r = m.call("zrv_check_updates");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json,
      R"([{"indicatorId":"alpha","terminalId":"t1","currentVersion":"1.0","latestVersion":"2.0","sizeBytes":20},)"
      R"({"indicatorId":"alpha","terminalId":"t2","currentVersion":"1.5","latestVersion":"2.0","sizeBytes":20}])");

  // Unusable sizes read as 0.
  for (json pk : {json{{"MT4", {{"sizeBytes", 1.5}}}}, json{{"MT4", {{"sizeBytes", -3}}}}, json(nullptr), json::array(),
                  json::object(), json{{"MT4", {{"sizeBytes", "20"}, {"size_bytes", 30}}}}}) {
    a.packages = pk;
    set_catalogue({a});
    EXPECT_EQ(json::parse(m.call("zrv_check_updates").json)[0]["sizeBytes"], 0) << pk.dump();
  }
}

TEST_F(InstallPipeline, InstallConflictsFollowTheRulesInOrder) {
  auto ribbon = item("ribbon", "2.0", 20, "https://x/a.zip", std::string(64, 'a'));
  ribbon.slug = "Ribbon-Pro";
  auto mt5only = item("five", "1.0", 1, "https://x/a.zip", std::string(64, 'a'));
  mt5only.platforms = {Platform::MT5};
  auto noslug = item("plain", "1.0", 1, "https://x/a.zip", std::string(64, 'a'));
  noslug.slug = "";
  set_catalogue({ribbon, mt5only, noslug});
  auto check = [&](const std::string& id, const std::string& term) {
    return m.call("zrv_check_install_conflicts", {{"indicatorId", id}, {"targetTerminalId", term}});
  };
  EXPECT_EQ(check("ribbon", tid).json,
            R"({"indicatorId":"ribbon","targetTerminalId":")" + tid + R"(","conflicts":[]})");

  upsert_library_item(rec("five", tid, "0.5", 1));
  upsert_library_item(rec("ribbon", tid, "1.0", 10, {"Indicators/ribbon-pro.ex4"}));
  upsert_library_item(rec("other", tid, "3.1", 31, {"Indicators/x.ex4", "RIBBON-PRO/a.mqh", "Files/RiBbOn-pRo.csv"}));
  upsert_library_item(rec("elsewhere", "t9", "1.0", 1, {"Indicators/ribbon-pro.ex4"}));
  upsert_library_item(rec("plainer", tid, "1.0", 1, {"Indicators/plain.ex4"}));

  auto r = check("five", tid);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json.substr(r.json.find("\"conflicts\"")),
      R"("conflicts":[{"kind":"PLATFORM_MISMATCH","severity":"error","i18nKey":"conflicts.platform_mismatch","incomingVersion":"1.0"}]})");

  r = check("ribbon", tid);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json.substr(r.json.find("\"conflicts\"")),
      R"("conflicts":[{"kind":"DUPLICATE_INSTALL","severity":"info","otherIndicatorId":"ribbon","i18nKey":"conflicts.duplicate_install","installedVersion":"1.0","incomingVersion":"2.0"},)"
      R"({"kind":"CROSS_ID_FILENAME","severity":"warn","otherIndicatorId":"other","conflictingFiles":["RIBBON-PRO/a.mqh","Files/RiBbOn-pRo.csv"],"i18nKey":"conflicts.cross_id_filename","installedVersion":"3.1","incomingVersion":"2.0"}]})");

  EXPECT_EQ(json::parse(check("plain", tid).json)["conflicts"], json::array());
  EXPECT_EQ(json::parse(check("nope", tid).json)["code"], "STORE.INDICATOR_NOT_FOUND");
  EXPECT_EQ(json::parse(check("ribbon", "t-missing").json)["code"], "DEPLOY.TERMINAL_NOT_FOUND");
}

#ifndef _WIN32
// Makes `dir` a tmpfs of `size` seen by this process alone; the reason when that cannot be done here.
std::optional<std::string> mount_private_tmpfs(const fs::path& dir, const std::string& size) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return std::nullopt;
}
#endif

TEST(FullDisk, DownloadThatFillsTheDiskIsDiskFullAndGivesTheSpaceBack) {
#ifdef _WIN32
  GTEST_SKIP() << "a full disk is a private tmpfs in a mount namespace of its own, which Windows has not";
#else
  test::TempDir tmp;
  const fs::path appdata = tmp / "appdata";
  const fs::path terminal = tmp / "terminal";
  fs::create_directories(appdata);
  fs::create_directories(terminal / "MQL4");
  test::set_env_path("LOCALAPPDATA", appdata);
  const std::string sha(64, 'a');

  // The program's data folder on a 256 KiB file system, a package of 1 MiB.
  test::ChildProcess child([&] {
    if (auto why = mount_private_tmpfs(appdata, "256k")) {
      std::printf("skip %s\n", why->c_str());
      return 77;
    }
    test::MakerService maker;
    maker.start();
    std::string package(1 << 20, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
    maker.route("GET", "/pkg/big.zip", test::MakerReply::bytes(package));
    AppState state;
    fs::create_directories(data_root_dir());
    state.settings_path = data_root_dir() / "settings.json";
    state.shared_settings = std::make_shared<SettingsStore>(Settings{});
    const auto http = test::test_http_client();
    set_download_retry_wait([](std::chrono::milliseconds) {});
    DeployJob job;
    job.indicator_id = "big";
    job.version = "1.0";
    job.package.url = maker.url("/pkg/big.zip");
    job.package.sha256 = sha;
    job.package.extract_to = "MQL4";
    job.terminal.id = "t1";
    job.terminal.data_dir = terminal;
    job.http = http.get();
    ChangeRecovery recovery;
    try {
      run_deploy_job(job, new_install_job_id(), recovery);
      std::printf("code none\n");
    } catch (const AppError& e) {
      std::printf("code %s\n", std::string(app_error_code(e)).c_str());
    }
    std::printf("requests %zu\n", maker.requests_to("/pkg/big.zip").size());
    const bool kept = fs::exists(data_root_dir() / "cache/packages" / (sha + ".zip.part"));
    std::printf("partial %s\n", kept ? "kept" : "gone");
    try {
      save_settings(state, [](Settings& s) { s.language = "en-US"; });
      std::printf("settings saved\n");
    } catch (const AppError& e) {
      std::printf("settings %s\n", e.message().c_str());
    }
    return 0;
  });
  const std::string out = child.read_rest(60000);
  const int rc = child.wait(60000);
  if (rc == 77) GTEST_SKIP() << "a private tmpfs cannot be mounted here: " << out;
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("code DEPLOY.DISK_FULL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("requests 1\n"), std::string::npos) << out;  // no retry fills the disk again
  EXPECT_NE(out.find("partial gone\n"), std::string::npos) << out;
  EXPECT_NE(out.find("settings saved\n"), std::string::npos) << out;
#endif
}

#ifndef _WIN32
// Runs `body` in a child whose `dir` is a tmpfs of `size`; its output, or nothing when the test was
// skipped because no private tmpfs can be mounted here.
std::optional<std::string> run_on_small_disk(const fs::path& dir, const std::string& size,
                                             const std::function<void()>& body) {
  test::ChildProcess child([&] {
    if (auto why = mount_private_tmpfs(dir, size)) {
      std::printf("skip %s\n", why->c_str());
      return 77;
    }
    body();
    std::fflush(stdout);
    return 0;
  });
  const std::string out = child.read_rest(60000);
  const int rc = child.wait(60000);
  if (rc == 77) return std::nullopt;
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Every file below `dir` with its size, "/"-separated and sorted: what a failed write left behind.
std::string files_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      names.push_back(e.path().lexically_relative(dir).generic_string() + " " + std::to_string(e.file_size()));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + ";";
  return out;
}

// A deployment of one file, `rel` below MQL4, with the given bytes, staged in `stage`.
PackageDeployment one_file_deployment(const fs::path& stage, const fs::path& data_dir, const std::string& rel,
                                      const std::string& bytes) {
  fs::create_directories((stage / rel).parent_path());
  std::ofstream(stage / rel, std::ios::binary) << bytes;
  PackageDeployment d;
  d.stage = stage;
  d.data_dir = data_dir;
  d.extract_to = "MQL4";
  d.indicator_id = "big";
  d.terminal_id = "t1";
  d.version = "2.0";
  d.version_code = 2;
  d.stage_disposable = true;
  return d;
}

void print_code_of(const std::function<void()>& step) {
  try {
    step();
    std::printf("code none\n");
  } catch (const AppError& e) {
    std::printf("code %s\n", e.message().c_str());
  }
}
#endif

// The program's one copy helper on a full file system: the failure says the disk is full (libstdc++'s
// own copy says EIO), no part of the copy stays, and the file it was to replace is untouched.
TEST(FullDisk, ACopyOntoAFullDiskSaysSoAndLeavesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "a full disk is a private tmpfs in a mount namespace of its own, which Windows has not";
#else
  test::TempDir tmp;
  const fs::path small = tmp / "small";
  fs::create_directories(small);
  std::ofstream(tmp / "big.bin", std::ios::binary) << std::string(1 << 20, 'b');
  auto out = run_on_small_disk(small, "256k", [&] {
    std::ofstream(small / "old.txt") << "old";
    std::error_code ec;
    copy_file_replacing(tmp / "big.bin", small / "old.txt", ec);
    std::printf("disk full %s\n", is_disk_full(ec) ? "yes" : ec.message().c_str());
    std::printf("left %s\n", files_below(small).c_str());
    std::ifstream in(small / "old.txt");
    std::printf("old %s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  });
  if (!out) GTEST_SKIP() << "a private tmpfs cannot be mounted here";
  EXPECT_NE(out->find("disk full yes\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("left old.txt 3;\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("old old\n"), std::string::npos) << *out;
#endif
}

// A deployment meets a full disk where the file goes, where its backup goes, and where a roll-back puts
// the old file back: each time DEPLOY.DISK_FULL, and no half-written file anywhere.
TEST(FullDisk, DeployBackupAndRollBackOnAFullDiskAreDiskFull) {
#ifdef _WIN32
  GTEST_SKIP() << "a full disk is a private tmpfs in a mount namespace of its own, which Windows has not";
#else
  test::TempDir tmp;
  const std::string mib(1 << 20, 'n');
  ChangeRecovery recovery;

  // The terminal's data folder is full: the stage lies on another file system, so the file is copied.
  const fs::path terminal = tmp / "terminal";
  fs::create_directories(terminal);
  test::set_env_path("LOCALAPPDATA", tmp / "appdata");
  auto out = run_on_small_disk(terminal, "256k", [&] {
    fs::create_directories(terminal / "MQL4");
    fs::create_directories(data_root_dir());
    print_code_of([&] {
      deploy_package_with_backup(one_file_deployment(tmp / "stage1", terminal, "Indicators/big.ex4", mib),
                                 std::chrono::system_clock::now(), recovery);
    });
    std::printf("terminal %s\n", files_below(terminal).c_str());
  });
  if (!out) GTEST_SKIP() << "a private tmpfs cannot be mounted here";
  EXPECT_NE(out->find("code DEPLOY.DISK_FULL: No space left on device"), std::string::npos) << *out;
  EXPECT_NE(out->find("terminal \n"), std::string::npos) << *out;

  // The program's backups are full: the file it would replace stays as it was.
  const fs::path appdata = tmp / "appdata2";
  fs::create_directories(appdata);
  fs::create_directories(tmp / "terminal2/MQL4/Indicators");
  std::ofstream(tmp / "terminal2/MQL4/Indicators/big.ex4", std::ios::binary) << std::string(1 << 20, 'o');
  test::set_env_path("LOCALAPPDATA", appdata);
  out = run_on_small_disk(appdata, "256k", [&] {
    fs::create_directories(data_root_dir());
    print_code_of([&] {
      deploy_package_with_backup(one_file_deployment(tmp / "stage2", tmp / "terminal2", "Indicators/big.ex4", mib),
                                 std::chrono::system_clock::now(), recovery);
    });
    std::printf("appdata %s\n", files_below(appdata).c_str());
    std::printf("terminal %s\n", files_below(tmp / "terminal2").c_str());
  });
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("code DEPLOY.DISK_FULL: No space left on device"), std::string::npos) << *out;
  EXPECT_NE(out->find("appdata \n"), std::string::npos) << *out;
  EXPECT_NE(out->find("terminal MQL4/Indicators/big.ex4 1048576;\n"), std::string::npos) << *out;
  std::ifstream kept(tmp / "terminal2/MQL4/Indicators/big.ex4", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), std::string(1 << 20, 'o'));

  // A roll-back into a data folder that has filled up since the install: the old file is larger than
  // the one in place, which stays whole.
  const fs::path terminal3 = tmp / "terminal3";
  fs::create_directories(terminal3);
  test::set_env_path("LOCALAPPDATA", tmp / "appdata3");
  out = run_on_small_disk(terminal3, "1m", [&] {
    fs::create_directories(data_root_dir());
    fs::create_directories(terminal3 / "MQL4/Indicators");
    std::ofstream(terminal3 / "MQL4/Indicators/a.ex4", std::ios::binary) << std::string(300 << 10, '0');
    const auto done = deploy_package_with_backup(
        one_file_deployment(tmp / "stage3", terminal3, "Indicators/a.ex4", std::string(10 << 10, '1')),
        std::chrono::system_clock::now(), recovery);
    {
      std::ofstream filler(terminal3 / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    print_code_of([&] {
      rollback_to_backup(
          done.backup.id, [&](const std::string&, const fs::path&) { return terminal3; }, recovery);
    });
    fs::remove(terminal3 / "filler");
    std::printf("terminal %s\n", files_below(terminal3).c_str());
  });
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("code DEPLOY.DISK_FULL: backup 'big-t1-"), std::string::npos) << *out;
  EXPECT_NE(out->find("terminal MQL4/Indicators/a.ex4 10240;\n"), std::string::npos) << *out;
#endif
}

// The program's cache folder as a link (moved to another drive by the user): the package is fetched
// into the folder it leads to.
TEST(ProgramFolders, ALinkedCacheFolderIsFollowed) {
  test::TempDir tmp;
  test::set_env_path("LOCALAPPDATA", tmp / "appdata");
  fs::create_directories(data_root_dir());
  fs::create_directories(tmp / "terminal/MQL4");
  fs::create_directories(tmp / "elsewhere");
  if (!test::try_make_symlink(tmp / "elsewhere", data_root_dir() / "cache", true)) GTEST_SKIP() << test::kNoSymlinks;
  test::MakerService maker;
  maker.start();
  maker.route("GET", "/pkg/a.zip", test::MakerReply::bytes("zip"));
  const auto http = test::test_http_client();
  DeployJob job;
  job.indicator_id = "a";
  job.version = "1.0";
  job.package.url = maker.url("/pkg/a.zip");
  job.package.sha256 = std::string(64, 'a');
  job.package.extract_to = "MQL4";
  job.terminal.id = "t1";
  job.terminal.data_dir = tmp / "terminal";
  job.http = http.get();
  ChangeRecovery recovery;
  try {
    run_deploy_job(job, new_install_job_id(), recovery);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    // Fetched there, and refused for its digest (the double serves no real package).
    EXPECT_NE(e.kind(), ErrorKind::DeployInvalidPath) << e.text();
  }
  EXPECT_EQ(maker.requests_to("/pkg/a.zip").size(), 1u);
  EXPECT_TRUE(fs::is_directory(tmp / "elsewhere" / "packages"));
  EXPECT_TRUE(fs::is_empty(tmp / "terminal/MQL4"));
}

TEST(UnicodeLower, MapsLettersBeyondAscii) {
  EXPECT_EQ(text::unicode_lower("Ribbon-ÄÖÜ-ΣΑ"), "ribbon-äöü-σα");
  EXPECT_EQ(text::unicode_lower("指标ABC"), "指标abc");
}

TEST(F32JsonNumber, ShortestFormWithFraction) {
  EXPECT_EQ(f32_json_number(100.0f), "100.0");
  EXPECT_EQ(f32_json_number(0.0f), "0.0");
  EXPECT_EQ(f32_json_number(100.0f / 3.0f), "33.333332");
  EXPECT_EQ(f32_json_number(std::numeric_limits<float>::infinity()), "null");
}

}  // namespace
