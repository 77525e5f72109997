// Application configuration: content policy, page grants, window, and the embedded assets.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "build_config.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/window_placement.hpp"
#include "support/temp_dir.hpp"

namespace cfg = zrv::config;
namespace fs = std::filesystem;

namespace {

// Returns the value of the first header whose name matches exactly, letter case included. A header
// that is absent gives an empty string, which is how the asset test below asserts that no policy
// was sent.
std::string header(const cfg::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// Hashes the bytes with SHA-256 and encodes the raw digest, not its hex form, in base64: the form
// a content policy expects inside 'sha256-...'. The policy tests use it to work out the script
// hashes independently of the configuration code.
std::string sha256_b64(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes four characters for every three bytes or part of them, and then a NUL.
  // A digest of 32 bytes gives 44 characters plus the NUL, so 64 is room enough; the returned
  // length leaves the NUL out, and the resize drops it.
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, n)));
  return out;
}

// Binary mode keeps Windows from translating line ends, which would spoil a byte-for-byte
// comparison. A file that cannot be opened reads as empty, so a caller that must tell the two
// apart checks that the file exists first.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts one directive out of a policy, its name included and its semicolon left out. From
// "default-src 'self'; script-src 'self'" the name script-src gives "script-src 'self'": being
// last it has no semicolon, so the cut runs to the end. The blank added to the name keeps a longer
// name that merely begins the same from matching.
std::string directive(const std::string& policy, const std::string& name) {
  std::size_t at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  std::size_t end = policy.find(';', at);
  return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// Compares the whole text, so a changed order, blank or source fails here. The hosts come from the
// build configuration, and the test follows a build that sets others.
TEST(ContentPolicy, FiveDirectivesInOrder) {
  const std::string web = std::string("https://*.") + zrv::build::kWebDomain;
  const std::string dl = std::string("https://") + zrv::build::kDownloadHost;
  EXPECT_EQ(cfg::content_security_policy(), "default-src 'self'; img-src 'self' data: " + web + " " + dl +
                                                "; connect-src 'self' ipc: " + zrv::build::kIpcOrigin + " " + web +
                                                " " + dl + " https://" + zrv::build::kVendorDownloadHost +
                                                "; style-src 'self' 'unsafe-inline'; script-src 'self'");
}

// The page's policy has to begin with the general one unchanged. As script-src is the last
// directive there, the two script hashes can simply follow it at the end of the text.
TEST(ContentPolicy, PagePolicyAllowsExactlyTheTwoInlineScripts) {
  const std::string page = cfg::page_content_security_policy();
  // A reverse search from position 0 can match only at position 0, which makes this a test for a
  // prefix.
  EXPECT_EQ(page.rfind(cfg::content_security_policy(), 0), 0u);
  const std::string script_src = directive(page, "script-src");
  EXPECT_EQ(script_src, "script-src 'self' " + cfg::native_bridge_script_hash() + " " + cfg::theme_script_hash());
  // The bridge's hash is worked out from the script text itself: a script edited without its hash
  // would be refused by the policy.
  EXPECT_EQ(cfg::native_bridge_script_hash(), "'sha256-" + sha256_b64(std::string(cfg::native_bridge_script())) + "'");
  EXPECT_EQ(directive(page, "connect-src"), directive(cfg::content_security_policy(), "connect-src"));
}

TEST(ContentPolicy, ThemeHashMatchesTheEmbeddedDocument) {
  const auto doc = cfg::serve_asset("/index.html");
  // [\s\S] also matches line breaks, which a dot does not, and the lazy *? stops at the first
  // closing tag. Only a bare script tag matches, so scripts loaded through a src attribute are not
  // counted.
  const std::regex inline_script("<script>([\\s\\S]*?)</script>");
  std::vector<std::string> scripts;
  for (auto it = std::sregex_iterator(doc.body.begin(), doc.body.end(), inline_script); it != std::sregex_iterator();
       ++it)
    scripts.push_back((*it)[1].str());
  // A second inline script would have no hash in the policy and would not run; the assertion also
  // guards the index below.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(cfg::theme_script_hash(), "'sha256-" + sha256_b64(scripts[0]) + "'");
  EXPECT_NE(header(doc, "Content-Security-Policy").find(cfg::theme_script_hash()), std::string::npos);
}

TEST(ShellGrants, PageCommandsGrantedOthersRefused) {
  for (auto name : cfg::page_shell_commands()) EXPECT_TRUE(cfg::shell_command_granted(name)) << name;
  for (const char* name :
       {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|hide", "plugin:window|show",
        "plugin:window|is_maximized", "plugin:store|get", "plugin:notification|notify", "plugin:shell|open",
        "plugin:dialog|save", "plugin:log|log", "plugin:app|version", "plugin:tray|set_tooltip"})
    EXPECT_TRUE(cfg::shell_command_granted(name)) << name;
  // Besides commands that are not granted, the list holds near misses of a granted one: another
  // letter case, a trailing blank, a missing prefix and the empty name. The match has to be exact.
  for (const char* name : {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_fullscreen",
                           "plugin:window|set_decorations", "plugin:window|set_position", "plugin:updater|check",
                           "plugin:updater|download_and_install", "plugin:autostart|enable",
                           "plugin:autostart|is_enabled", "plugin:shell|execute", "plugin:window|Minimize",
                           "plugin:window|minimize ", "window|minimize", "minimize", "zrv_ping", ""})
    EXPECT_FALSE(cfg::shell_command_granted(name)) << name;
}

// The command is one that is granted, so each refusal comes from the window label or from the page
// not being the local one. Both conditions must hold.
TEST(ShellGrants, OnlyTheMainWindowWithTheLocalPage) {
  EXPECT_TRUE(cfg::shell_command_granted("main", true, "plugin:window|close"));
  EXPECT_FALSE(cfg::shell_command_granted("main", false, "plugin:window|close"));
  EXPECT_FALSE(cfg::shell_command_granted("other", true, "plugin:window|close"));
}

TEST(ShellGrants, TableHoldsTheGrantedCommandsOnceEach) {
  const auto all = cfg::granted_shell_commands();
  ASSERT_FALSE(all.empty());
  // Sorted with no name twice: each neighbour strictly greater.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), std::greater_equal<>()), all.end());
  for (auto n : all) {
    EXPECT_EQ(n.rfind("plugin:", 0), 0u) << n;
    EXPECT_NE(n.find('|'), std::string_view::npos) << n;
    // Any result but 0 passes, npos included: the name must not begin with this prefix.
    EXPECT_NE(n.rfind("plugin:updater|", 0), 0u) << n;
    EXPECT_NE(n.rfind("plugin:autostart|", 0), 0u) << n;
  }
  // Every shell command the page's own code calls is granted to the page.
  for (auto n : cfg::page_shell_commands()) {
    // The binary search is valid only because the order of the table was checked above.
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), n)) << n;
    EXPECT_TRUE(cfg::shell_command_granted("main", true, n)) << n;
  }
}

// The steps build on one another in one folder, and the answer changes only when the render node
// appears, with the display device still there. Empty ordinary files stand in for the devices, so
// the decision cannot depend on opening a real one.
TEST(AppConfig, WebEngineOnTheCpuWhereNoGraphicsDeviceRenders) {
  zrv::test::TempDir dev;
  EXPECT_TRUE(cfg::web_engine_paints_on_cpu(dev / "dri"));  // no device folder at all
  fs::create_directories(dev / "dri");
  EXPECT_TRUE(cfg::web_engine_paints_on_cpu(dev / "dri"));
  // A display device alone (a virtual machine's frame buffer) renders nothing.
  zrv::test::write_file(dev / "dri" / "card0", "");
  fs::create_directory(dev / "dri" / "by-path");
  EXPECT_TRUE(cfg::web_engine_paints_on_cpu(dev / "dri"));
  zrv::test::write_file(dev / "dri" / "renderD128", "");
  EXPECT_FALSE(cfg::web_engine_paints_on_cpu(dev / "dri"));
}

TEST(AppConfig, MainWindowAndIdentity) {
  const auto& w = cfg::main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kelvra工具箱");
  // Pairs are compared so that a failure shows width and height together.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 640));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.centered && w.visible && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_EQ(cfg::app_identity().version, "1.0.6");
  EXPECT_EQ(cfg::app_identity().identifier, "com.norvalix.zarvio");
  EXPECT_FALSE(cfg::updater_config().active);
  // The updater is inactive but still carries its one endpoint; the size is asserted first because
  // the next lines index it.
  ASSERT_EQ(cfg::updater_config().endpoints.size(), 1u);
  EXPECT_TRUE(cfg::updater_config().endpoints[0].ends_with("/self-update"));
  EXPECT_EQ(cfg::updater_config().endpoints[0].find("/manifest"), std::string::npos);
}

// Work areas of common screens in logical pixels: 1366 x 768 at 125 % and 1920 x 1080 at 150 % less a
// taskbar of 40 at the bottom, a full-HD screen at 100 %, and a taskbar of 48 at the left or the top.
TEST(AppConfig, MainWindowFitsTheWorkAreaItOpensOn) {
  const auto& w = cfg::main_window_config();
  struct Case {
    const char* screen;
    cfg::ScreenRect area;
    int border_width, border_height;
    cfg::WindowPlacement expected;
  };
  // A window that fits is centred in the work area, offset by the area's own origin: with the
  // taskbar at the left, x = 48 + (1872 - 1280) / 2 = 344 and y = (1080 - 800) / 2 = 140. One that
  // does not fit takes the area's size, and the minimum shrinks with the page: a frame of 16 in a
  // height of 614 leaves a page of 598, below the configured 640, so the minimum becomes 598. An
  // empty area yields the configured size at the origin.
  const Case cases[] = {
      {"1366x768 at 125 %, taskbar at the bottom", {0, 0, 1093, 614}, 0, 0, {{0, 0, 1093, 614}, 1093, 614, 1024, 614}},
      {"1920x1080 at 150 %, taskbar of 40 at the bottom",
       {0, 0, 1280, 680},
       0,
       0,
       {{0, 0, 1280, 680}, 1280, 680, 1024, 640}},
      {"1920x1080 at 150 %, a taller taskbar at the bottom",
       {0, 0, 1280, 640},
       0,
       0,
       {{0, 0, 1280, 640}, 1280, 640, 1024, 640}},
      {"1920x1080, taskbar at the bottom", {0, 0, 1920, 1040}, 0, 0, {{320, 120, 1280, 800}, 1280, 800, 1024, 640}},
      {"1366x768 at 125 %, taskbar at the left", {48, 0, 1045, 614}, 0, 0, {{48, 0, 1045, 614}, 1045, 614, 1024, 614}},
      {"1920x1080, taskbar at the left", {48, 0, 1872, 1080}, 0, 0, {{344, 140, 1280, 800}, 1280, 800, 1024, 640}},
      {"1920x1080, taskbar at the top", {0, 48, 1920, 1032}, 0, 0, {{320, 164, 1280, 800}, 1280, 800, 1024, 640}},
      {"a small screen, taskbar at the left", {48, 0, 1000, 600}, 0, 0, {{48, 0, 1000, 600}, 1000, 600, 1000, 600}},
      // A system frame of 8 on each side: the whole window fits, the page shrinks by the frame.
      {"1366x768 at 125 %, with a frame", {0, 0, 1093, 614}, 16, 16, {{0, 0, 1093, 614}, 1077, 598, 1024, 598}},
      {"1920x1080, with a frame", {0, 0, 1920, 1040}, 16, 16, {{312, 112, 1296, 816}, 1280, 800, 1024, 640}},
      // A second display left of the first one: its coordinates are negative.
      {"a display at the left", {-1093, 0, 1093, 614}, 0, 0, {{-1093, 0, 1093, 614}, 1093, 614, 1024, 614}},
      {"a display that reports no work area", {0, 0, 0, 0}, 0, 0, {{0, 0, 1280, 800}, 1280, 800, 1024, 640}},
  };
  for (const auto& c : cases) {
    const cfg::WindowPlacement p = cfg::place_main_window(w, c.area, c.border_width, c.border_height);
    EXPECT_EQ(p, c.expected) << c.screen << ": " << p.frame.x << "," << p.frame.y << " " << p.frame.width << "x"
                             << p.frame.height << ", page " << p.client_width << "x" << p.client_height << ", at least "
                             << p.min_client_width << "x" << p.min_client_height;
    // With no work area the configured size is used, and that cannot lie inside an area of zero
    // size.
    if (c.area.width == 0) continue;
    // Always inside the work area, with the minimum no larger than what opens.
    EXPECT_GE(p.frame.x, c.area.x) << c.screen;
    EXPECT_GE(p.frame.y, c.area.y) << c.screen;
    // The frame includes the system border, so the right and bottom edges are checked for the
    // whole window and not just for the page.
    EXPECT_LE(p.frame.x + p.frame.width, c.area.x + c.area.width) << c.screen;
    EXPECT_LE(p.frame.y + p.frame.height, c.area.y + c.area.height) << c.screen;
    EXPECT_LE(p.min_client_width, p.client_width) << c.screen;
    EXPECT_LE(p.min_client_height, p.client_height) << c.screen;
  }
}

TEST(AppConfig, WindowIconIsSixteenSquareRgba) {
  const auto icon = cfg::default_window_icon_rgba();
  // 16 x 16 pixels of four bytes each make 1024.
  ASSERT_EQ(icon.size(), 1024u);
  int opaque = 0;
  // The fourth byte of each pixel is its alpha, hence the start at 3 and the step of 4; each
  // comparison adds 1 for a fully opaque pixel.
  for (std::size_t i = 3; i < icon.size(); i += 4) opaque += icon[i] == 255;
  EXPECT_GT(opaque, 64);  // a drawn image, not an empty one
  EXPECT_EQ(icon[3], 0);  // with transparent corners
  ASSERT_EQ(cfg::bundle_icons().size(), 5u);
  EXPECT_EQ(cfg::bundle_icons()[3], "icons/icon.ico");
}

TEST(Assets, EveryUnknownPathGetsTheDocument) {
  const auto doc = cfg::serve_asset("/index.html");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(header(doc, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(doc, "Content-Security-Policy"), cfg::page_content_security_policy());
  EXPECT_NE(doc.body.find("<html"), std::string::npos);
  // The page's own routes have no file behind them, so a reload of one must still bring the
  // document with status 200. The same holds for a missing script or image, a query, and a path
  // that climbs upwards: the body is the embedded document and no file of the system.
  for (const char* path : {"", "/", "index.html", "/index", "/store", "/store/abc", "/upgrades", "/settings?x=1",
                           "/assets/index-00000000.js", "/nope.png", "//", "/../etc/passwd"}) {
    const auto r = cfg::serve_asset(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, doc.body) << path;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), cfg::page_content_security_policy()) << path;
  }
}

// Gives the text of the first bare script tag, or nothing when there is none. The 8 is the length
// of the opening tag; without a closing tag the rest of the document is returned.
std::string inline_script(const std::string& html) {
  const auto open = html.find("<script>");
  if (open == std::string::npos) return {};
  return html.substr(open + 8, html.find("</script>", open) - open - 8);
}

TEST(Assets, TheDocumentAsTheWindowOpensItComesWithTheFirstScreenOfTheSettingsLanguage) {
  if (cfg::placeholder_page()) GTEST_SKIP() << "built without the page";
  const std::string blank = *cfg::asset_bytes("/index.html");
  struct Case {
    const char* language;
    int hour;
    const char* part;
  };
  // The hours sit on both sides of each change of the day's part: 11 is still morning and 12
  // afternoon, 17 still afternoon and 18 evening.
  for (const Case& c : {Case{"zh-CN", 0, "morning"}, Case{"zh-CN", 11, "morning"}, Case{"zh-CN", 12, "afternoon"},
                        Case{"en-US", 17, "afternoon"}, Case{"en-US", 18, "evening"}, Case{"en-US", 23, "evening"}}) {
    const cfg::FirstScreen first{c.language, c.hour};
    // For zh-CN at hour 12 this is /first-screen/zh-CN-afternoon.html.
    const auto painted = cfg::asset_bytes(std::string("/first-screen/") + c.language + "-" + c.part + ".html");
    ASSERT_TRUE(painted.has_value()) << c.language << " " << c.part;
    EXPECT_NE(painted->find(std::string("data-first-screen=\"") + c.language + "\""), std::string::npos);
    EXPECT_NE(painted->find("data-testid=\"dashboard\""), std::string::npos);
    // Its one inline script is the document's, whose hash the content policy admits.
    EXPECT_EQ(inline_script(*painted), inline_script(blank));
    for (const char* path : {"", "/", "/index.html", "/dashboard", "/dashboard/", "/?token=abc"}) {
      const auto r = cfg::serve_asset(path, &first);
      EXPECT_EQ(r.body, *painted) << path << " at " << c.hour;
      EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << path;
      EXPECT_EQ(header(r, "Content-Security-Policy"), cfg::page_content_security_policy()) << path;
    }
    // Another screen's address, reloaded, gets the blank document: its own screen is drawn by the page.
    for (const char* path : {"/store", "/settings", "/dashboardx", "/store/dashboard"})
      EXPECT_EQ(cfg::serve_asset(path, &first).body, blank) << path;
  }
  // A language the build painted no screen in (a stored "fr"; no settings yet) gets the blank one.
  for (const char* language : {"fr", "en", "", "zh-CN/../en-US"}) {
    // Only an exact language name selects a painted screen: "en" is not taken for "en-US", and a
    // name that spells a path is not resolved to another language's screen.
    const cfg::FirstScreen first{language, 9};
    EXPECT_EQ(cfg::serve_asset("/", &first).body, blank) << language;
  }
  // The hour comes from the clock, so only its range can be checked.
  const int hour = cfg::first_screen_now("zh-CN").hour;
  EXPECT_TRUE(hour >= 0 && hour <= 23);
}

TEST(Assets, EachAssetServedWithItsTypeAndNoPolicy) {
  for (const auto& a : cfg::embedded_assets()) {
    const auto r = cfg::serve_asset(a.path);
    EXPECT_EQ(r.status, 200);
    // The listed size is that of the served content; what the program stores may differ, as
    // stored_size does in the test below.
    EXPECT_EQ(r.body.size(), a.size) << a.path;
    EXPECT_EQ(header(r, "Content-Type"), cfg::content_type_for(a.path)) << a.path;
    if (!a.path.ends_with(".html")) {
      EXPECT_EQ(header(r, "Content-Security-Policy"), "") << a.path;
    }
  }
  EXPECT_EQ(cfg::content_type_for("/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(cfg::content_type_for("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(cfg::content_type_for("/a.png"), "image/png");
  EXPECT_EQ(cfg::content_type_for("/favicon.ico"), "image/x-icon");
  // A name without an extension falls back to plain bytes.
  EXPECT_EQ(cfg::content_type_for("/LICENSE"), "application/octet-stream");
}

TEST(Assets, TheBuiltPageIsEmbeddedByteForByte) {
  const fs::path dist = ZRV_UI_DIST_DIR;
  if (cfg::placeholder_page()) {
    EXPECT_EQ(cfg::embedded_assets().size(), 1u);
    GTEST_SKIP() << "built without the page (" << dist << " missing): placeholder document embedded";
  }
  std::set<std::string> paths;
  for (const auto& a : cfg::embedded_assets()) {
    paths.insert(a.path);
    // The leading slash is dropped because joining an absolute path would replace the build folder
    // instead of extending it.
    const fs::path file = dist / a.path.substr(1);
    // Without this stop a missing file would read as empty and be reported as a difference in
    // content.
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(cfg::asset_bytes(a.path), read(file)) << a.path;
    // The stored form may be larger than the content, but by fewer than 16 bytes.
    EXPECT_LT(a.stored_size, a.size + 16) << a.path;
  }
  // The document, its first script and stylesheet, three images, and the scripts of the screens that
  // load later (under /assets/, each named after its piece and a hash).
  for (const char* p : {"/index.html", "/app-logo.png", "/favicon.ico", "/wechat-tovrin.png"})
    EXPECT_TRUE(paths.count(p)) << p;
  const std::string doc = *cfg::asset_bytes("/index.html");
  const std::regex bundle_name("^/assets/index-[A-Za-z0-9_-]{8}\\.(js|css)$");
  const std::regex chunk_name("^/assets/[A-Za-z0-9_-]+-[A-Za-z0-9_-]{8}\\.js$");
  int bundles = 0, chunks = 0;
  for (const auto& p : paths) {
    // A file counts as a bundle only when its name fits and the document quotes it. Anything else
    // under /assets/ must be a later-loaded script, so a stylesheet the document does not name
    // fails the pattern for those.
    if (std::regex_match(p, bundle_name) && doc.find("\"" + p + "\"") != std::string::npos) {
      ++bundles;
    } else if (p.rfind("/assets/", 0) == 0) {
      ++chunks;
      EXPECT_TRUE(std::regex_match(p, chunk_name)) << p;
    }
  }
  EXPECT_EQ(bundles, 2) << "the document names one script and one stylesheet";
  EXPECT_GT(chunks, 0) << "every screen but the dashboard loads a script of its own";
  // Whatever else the document names under /assets/ (module preloads) is embedded too.
  for (std::size_t at = doc.find("\"/assets/"); at != std::string::npos; at = doc.find("\"/assets/", at + 1)) {
    // The position is that of the opening quote: with quotes at 10 and 30 the name starts at 11
    // and has 30 - 10 - 1 = 19 characters.
    const std::string named = doc.substr(at + 1, doc.find('"', at + 1) - at - 1);
    EXPECT_TRUE(paths.count(named)) << "document refers to " << named << ", which is not embedded";
  }
  // Asking for the bytes directly has no fallback to the document, unlike serving a path.
  EXPECT_FALSE(cfg::asset_bytes("/missing").has_value());
}
