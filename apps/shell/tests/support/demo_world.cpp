/*
 * Builds the fixed content that tests run the program against: a catalogue of demo items with zip
 * packages and PNG pictures, a web service that hands it out, and a folder tree laid out like a
 * computer with four trading terminals. A static item table drives it: the definitions become
 * manifest entries, and the files behind their URLs go into one map from path to bytes, which the
 * service then publishes. The catalogue comes first, because the service registers its routes from
 * it and the computer installs an old package taken from it. Program bytes and pictures come from
 * seeded generators, so they repeat between runs, while the time of the sample install is counted
 * back from the current clock.
 */
#include "support/demo_world.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "core/data_root.hpp"
#include "deploy/deploy.hpp"
#include "deploy/terminal_journal.hpp"
#include "deploy/unpack.hpp"
#include "manifest/manifest_json.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "sniffer/data_dir.hpp"
#include "sniffer/discovery.hpp"
#include "support/maker_account_routes.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_self_update.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace zrv::test {
namespace fs = std::filesystem;

namespace {

// Decides the MQL subfolder, the deploy type and its text through the three switches below. Expert
// also adds a preset file to the package and a downloadable preset to the catalogue entry.
enum class Kind { Indicator, Expert, Script };

struct Release {
  std::string version;
  std::string date;
  std::vector<std::string> changes;
};

// One row of the item table. The code below relies on two things: id is at least three characters
// long, since make_item cuts off its first three for the slug, and releases is not empty, since
// its front gives the current version and date.
struct DemoItemDef {
  std::string id, name_zh, name_en;
  Kind kind;
  ItemTier tier;
  bool mt4, mt5;
  std::string category;
  float rating;
  std::uint64_t downloads;
  std::string lead_zh, lead_en;
  std::vector<std::pair<std::string, std::string>> features;  // {zh, en}
  std::vector<std::string> tags;
  // The order matters: front() becomes the version the catalogue offers, and back() is the oldest
  // file that make_demo_computer puts on disk before its install.
  std::vector<Release> releases;  // newest first
  // When false, the releases still appear as text in the Markdown description, but the entry's
  // changelog list stays empty.
  bool changelog_entries;         // the releases also as the catalogue's changelog records
};

#include "support/demo_items.inc"

// Searches the table from the start and returns a reference into it, so no copy is made. An
// unknown id throws instead of returning a default, so a misspelt id stops the test at once.
const DemoItemDef& item_def(std::string_view id) {
  for (const auto& d : kDemoItems)
    if (d.id == id) return d;
  throw std::invalid_argument("no demo item " + std::string(id));
}

// ---- bytes ----------------------------------------------------------------------------------------

std::uint32_t seed_of(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  // Taking the bytes as unsigned keeps UTF-8 bytes above 127 from being sign-extended before the
  // xor, which would change the hash. The multiplication wraps modulo 2^32, as the hash expects.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// A xorshift generator with 32 bits of state. A state of zero would yield zero for ever, which is
// why the callers start it with seed | 1u. As a result, seeds 6 and 7 give the same sequence.
struct Rng {
  std::uint32_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // Uses the low 24 bits divided by 2^24, so the result lies in [0, 1) and never reaches 1.
  double unit() { return (next() & 0xFFFFFF) / double(0x1000000); }
};

// A stand-in for a compiled MetaTrader program: a readable head, then bytes that do not compress.
std::string program_bytes(std::string_view head, std::size_t size, std::uint32_t seed) {
  // The head and its newline are kept whole even when they are longer than size; the loop then
  // adds nothing. Otherwise the result is exactly size bytes long.
  std::string out(head);
  out += "\n";
  Rng r{seed | 1u};
  while (out.size() < size) out.push_back(static_cast<char>(r.next() & 0xFF));
  return out;
}

// Writes the highest byte first, the order PNG uses for its lengths, sizes and checksums. For
// example 320 (0x140) becomes 00 00 01 40.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, whereas
// the CRC covers the type and the data, so the two are joined in body before crc32 runs. The type
// must have four characters, as exactly four are read from it.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// ---- the catalogue ----------------------------------------------------------------------------------

std::string folder_of(Kind k) {
  switch (k) {
    case Kind::Indicator: return "Indicators";
    case Kind::Expert: return "Experts";
    case Kind::Script: return "Scripts";
  }
  // Reached only by a value outside the three enumerators, since the switch returns for each of
  // them. The two functions below fall back to the indicator in the same way, so the three stay
  // consistent.
  return "Indicators";
}
DeployType deploy_type_of(Kind k) {
  switch (k) {
    case Kind::Indicator: return DeployType::Indicator;
    case Kind::Expert: return DeployType::Expert;
    case Kind::Script: return DeployType::Script;
  }
  return DeployType::Indicator;
}
const char* deploy_type_text(Kind k) {
  switch (k) {
    case Kind::Indicator: return "indicator";
    case Kind::Expert: return "expert";
    case Kind::Script: return "script";
  }
  return "indicator";
}

std::string mql_root(Platform p) { return p == Platform::MT4 ? "MQL4" : "MQL5"; }

// The files one package deploys below its MQL folder, with their bytes.
std::vector<std::pair<std::string, std::string>> package_files(const DemoItemDef& d, Platform p,
                                                               std::string_view version) {
  const std::string ext = p == Platform::MT4 ? ".ex4" : ".ex5";
  // The file name holds no version, so another release of the same item lands on the same path and
  // replaces the earlier file. make_demo_computer depends on this to give its install something to
  // back up.
  const std::string name = "Kelvra " + d.name_en;
  // The tag mixes id, version and platform and seeds the bytes, so two releases, or the two
  // platforms of one release, get different contents and therefore different hashes.
  const std::string tag = d.id + " " + std::string(version) + " " + std::string(platform_text(p));
  std::vector<std::pair<std::string, std::string>> files;
  // The size hangs on the id alone, so it does not change between releases or platforms. A hash
  // with remainder 5 gives 45 KiB, and the largest remainder, 199, gives 239 KiB.
  const std::size_t size = 40 * 1024 + (seed_of(d.id) % 200) * 1024;  // 40-240 KiB
  files.emplace_back(folder_of(d.kind) + "/" + name + ext,
                     program_bytes("Kelvra demo program " + tag, size, seed_of(tag)));
  // Experts get a second file, in the Presets folder. Its magic number is derived from the id and
  // stays between 10000 and 99999, so it is the same in each release of the item.
  if (d.kind == Kind::Expert) {
    files.emplace_back("Presets/" + name + ".set", "; " + d.name_zh + " / " + d.name_en + " " + std::string(version) +
                                                       "\nRiskPercent=1.0\nMaxSpread=25\nMagicNumber=" +
                                                       std::to_string(seed_of(d.id) % 90000 + 10000) + "\n");
  }
  return files;
}

// Packs the files of one release together with an inner manifest that lists their paths, hashes
// and sizes. The archive is written to a temporary folder and read back as bytes while that folder
// object is still in scope.
std::string make_package_zip(const DemoItemDef& d, Platform p, std::string_view version) {
  auto files = package_files(d, p, version);
  nlohmann::ordered_json inner;
  inner["packageVersion"] = 1;
  inner["indicatorId"] = d.id;
  inner["version"] = std::string(version);
  inner["files"] = nlohmann::json::array();
  // The hashes and sizes must be taken here, before the second loop moves the bytes out into the
  // zip entries; afterwards the strings no longer hold the contents.
  for (const auto& [path, bytes] : files)
    inner["files"].push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
  inner["deployTypes"] = {deploy_type_text(d.kind)};
  std::vector<ZipEntry> entries;
  entries.push_back({std::string(kInnerManifestName), inner.dump(2)});
  for (auto& [path, bytes] : files) entries.push_back({path, std::move(bytes)});
  TempDir tmp;
  write_zip(tmp / "p.zip", entries);
  return read_file(tmp / "p.zip");
}

// Composes the item's page text: both leads, the features, two pictures, an installation hint, the
// releases and an article link. The picture paths must match the keys that make_item adds to the
// file map, or the description would point at nothing.
std::string description_md(const DemoItemDef& d, const std::string& base) {
  std::ostringstream o;
  o << d.lead_zh << "\n" << d.lead_en << "\n\n## 📈 功能介绍\n";
  for (const auto& [zh, en] : d.features) o << "- " << zh << "（" << en << "）\n";
  o << "\n![" << d.name_zh << " 主图效果](" << base << "/img/" << d.id << "-shot-1.png)\n";
  o << "![" << d.name_zh << " 参数设置](" << base << "/img/" << d.id << "-shot-2.png)\n";
  // An item for both platforms gets the MQL4 folder in its hint; MQL5 appears when mt4 is false.
  o << "\n## 📂 安装提示\n下载的程序文件放在 " << (d.mt4 ? "MQL4" : "MQL5") << "/" << folder_of(d.kind)
    << " 目录，在终端的导航器里刷新即可看到。\n";
  o << "\n## 🛠️ 更新日志\n";
  for (const auto& r : d.releases) {
    o << "### Version " << r.version << " " << r.date << "\n";
    for (const auto& c : r.changes) o << "- " << c << "\n";
  }
  o << "\n## 相关文章阅读\n- [如何把" << d.name_zh << "用进交易计划](" << base << "/blog/" << d.id << "/)\n";
  return o.str();
}

// Turns one table row into its manifest entry and, as a side effect, puts every file the entry's
// URLs name into files. URLs are base plus path while the map is keyed by the path alone, so both
// sides have to be changed together.
IndicatorSummary make_item(const DemoItemDef& d, const std::string& base,
                           std::map<std::string, DemoCatalogue::File>& files) {
  IndicatorSummary s;
  s.id = d.id;
  // Drops a three-character prefix: "kv-trend-ribbon" gives the slug "trend-ribbon".
  s.slug = d.id.substr(3);
  s.name_zh = d.name_zh;
  s.name_en = d.name_en;
  s.version = d.releases.front().version;
  s.version_code = demo_version_code(s.version);
  if (d.mt4) s.platforms.push_back(Platform::MT4);
  if (d.mt5) s.platforms.push_back(Platform::MT5);
  s.category = d.category;
  s.tier = d.tier;
  s.rating = d.rating;
  s.download_count = d.downloads;
  s.publish_date = d.releases.front().date;
  s.author = "Kelvra 工作室";
  s.thumbnail_url = base + "/img/" + d.id + "-thumb.png";
  s.description_md = description_md(d, base);
  s.page_url = base + "/indicators/" + s.slug + "/";
  s.tags = d.tags;
  nlohmann::json packages = nlohmann::json::object();
  for (Platform p : s.platforms) {
    // Every release is served, so any version can be installed by hand; the catalogue names the newest.
    for (const auto& r : d.releases) {
      std::string zip = make_package_zip(d, p, r.version);
      const std::string path = DemoCatalogue::package_path(d.id, p, r.version);
      // Comparing addresses finds the first element itself, so the newest release alone is
      // described in packages. The older ones are reachable by path only, through
      // DemoCatalogue::package_path.
      if (&r == &d.releases.front()) {
        packages[std::string(platform_text(p))] = {{"url", base + path},
                                                   {"sizeBytes", zip.size()},
                                                   {"sha256", sha256_hex(zip)},
                                                   {"extractTo", mql_root(p)},
                                                   {"minBuild", p == Platform::MT4 ? 1400 : 3800},
                                                   {"deployTypes", {deploy_type_text(d.kind)}}};
      }
      // The archive is moved into the map last, because the size and hash in the block above are
      // read from it.
      files[path] = {std::move(zip), "application/zip"};
    }
  }
  s.packages = packages;
  s.deploy_types = {deploy_type_of(d.kind)};
  if (d.changelog_entries) {
    for (const auto& r : d.releases) {
      ChangelogEntry e;
      e.version = r.version;
      e.version_code = demo_version_code(r.version);
      e.date = r.date;
      for (const auto& c : r.changes) e.body_md += "- " + c + "\n";
      // Marks a release as breaking by its ending: "2.0.0" is, and so is a first "1.0.0", but
      // "2.0.1" and "2.1.0" are not.
      e.breaking = r.version.ends_with(".0.0");
      s.changelog.push_back(std::move(e));
    }
  }
  IndicatorI18n i18n;
  i18n.short_description = {d.lead_zh, d.lead_en};
  for (const auto& [zh, en] : d.features) {
    i18n.long_description.zh += "- " + zh + "\n";
    i18n.long_description.en += "- " + en + "\n";
  }
  s.i18n = i18n;
  if (d.kind == Kind::Expert) {
    IndicatorPreset preset;
    preset.id = d.id + "-conservative";
    preset.indicator_id = d.id;
    preset.name_zh = "稳健参数";
    preset.name_en = "Conservative";
    preset.description_md = "每笔风险 0.5%，适合新账户。";
    preset.tags = {"稳健"};
    preset.recommended_timeframe = "H1";
    // The hash, the size and the served file all come from this one string, so a change to the
    // text keeps the three in agreement.
    const std::string bytes = "RiskPercent=0.5\nMaxSpread=20\n";
    preset.file_url = base + "/files/presets/" + preset.id + ".set";
    preset.sha256 = sha256_hex(bytes);
    preset.size_bytes = bytes.size();
    preset.filename = preset.id + ".set";
    preset.rating = 4.5f;
    preset.download_count = d.downloads / 7;
    preset.updated_at = d.releases.front().date;
    files["/files/presets/" + preset.id + ".set"] = {bytes, "text/plain; charset=utf-8"};
    s.presets.push_back(std::move(preset));
  }
  // All three pictures derive from the id's hash. Both xor constants are odd, so they flip the
  // lowest bit, which demo_chart_png reads as the background choice: an item with a light
  // thumbnail gets two dark screenshots, and the other way round.
  const std::uint32_t seed = seed_of(d.id);
  files["/img/" + d.id + "-thumb.png"] = {demo_chart_png(320, 200, seed), "image/png"};
  files["/img/" + d.id + "-shot-1.png"] = {demo_chart_png(640, 400, seed ^ 0x5bd1e995u), "image/png"};
  files["/img/" + d.id + "-shot-2.png"] = {demo_chart_png(640, 400, seed ^ 0x1b873593u), "image/png"};
  return s;
}

std::string setup_program(std::string_view platform) {
  return "#!/bin/sh\n# Stand-in for the MetaTrader " + std::string(platform) +
         " setup program of the demo: it installs nothing and reports success.\nexit 0\n";
}

// About 1 KB of Markdown, as a maker writes an item's description.
std::string made_up_description(const IndicatorSummary& like, int n) {
  std::ostringstream md;
  md << "## " << like.name_en << " #" << n << "\n\n"
     << like.name_zh << "：适用于多个周期的交易辅助工具，提供清晰的信号与提醒。\n\n"
     << "This variant tunes the original for a different market rhythm. It reads the chart on every new bar, "
        "marks the zones where price reacted before and keeps the drawing light enough for older computers.\n\n"
     << "### Features\n\n"
     << "- multi-timeframe confirmation with a configurable higher period\n"
     << "- sound, push and e-mail alerts, each with its own cool-down\n"
     << "- colours and line widths that follow the chart's template\n"
     << "- works on forex, metals, indices and crypto CFDs\n\n"
     << "### Settings\n\n"
     << "| name | default | meaning |\n|---|---|---|\n"
     << "| Period | " << 10 + n % 40 << " | bars looked back |\n"
     << "| AlertMode | 1 | 0 off, 1 on the close, 2 intrabar |\n\n"
     << "> Tested on build 1420 and later. Variant " << n << " of the " << like.category << " family.\n";
  return md.str();
}

}  // namespace

// The demo catalogue grown to `items` entries: the demo's own items first, then copies of them under new
// ids with their own names, descriptions, tags, ratings and dates.
std::string grown_catalogue_json(const DemoCatalogue& demo, int items) {
  Manifest m = demo.manifest();
  const std::vector<IndicatorSummary> own = m.indicators;
  // Without any source items there is nothing to copy, and own.size() would be a zero divisor in
  // the loop below.
  if (own.empty()) return manifest_to_json(m);
  static const char* const kTags[] = {"trend",    "alerts",  "scalping", "swing", "volume", "oscillator",
                                      "breakout", "session", "grid",     "risk",  "news",   "levels"};
  m.indicators.clear();
  for (int i = 0; i < items; ++i) {
    if (i < static_cast<int>(own.size())) {
      m.indicators.push_back(own[i]);
      continue;
    }
    // Starts from a full copy, so whatever is not overwritten below, such as version, packages,
    // presets and thumbnail, is still that of the source item. A copy's download therefore leads
    // to the source item's archive.
    IndicatorSummary s = own[i % own.size()];
    char id[48];
    // The loop index makes the id unique: i = 25 adds "-v0025". snprintf cuts at 47 characters, so
    // with a four-digit index the source id may have up to 41 before the number suffers.
    std::snprintf(id, sizeof id, "%s-v%04d", s.id.c_str(), i);
    s.id = id;
    s.slug = std::string(id) + "-slug";
    s.name_en += " " + std::to_string(i);
    s.name_zh += " " + std::to_string(i);
    s.description_md = made_up_description(s, i);
    // Reads the index like digits in base 12, so neighbouring items differ and the combinations
    // change slowly. For i = 25 the positions are 1, 2 and 5: alerts, scalping and oscillator.
    s.tags = {kTags[i % 12], kTags[(i / 12) % 12], kTags[(i / 144 + 5) % 12]};
    s.platforms = {Platform::MT4, Platform::MT5};
    // Ratings run from 3.0 to 5.0 in steps of 0.1 and then start again; i = 25 gives 3.4.
    s.rating = 3.0f + static_cast<float>(i % 21) / 10.0f;
    char date[16];
    // Days stop at 28, so the date exists in every month, February included. For i = 25 it is
    // 2026-02-26.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + i % 12, 1 + i % 28);
    s.publish_date = date;
    s.download_count = static_cast<std::uint64_t>(37 * i % 5000);
    m.indicators.push_back(std::move(s));
  }
  // The tag carries the size, so catalogues grown to different sizes can be told apart by it.
  m.etag = "grown-" + std::to_string(items);
  return manifest_to_json(m);
}

// Packs up to three numeric parts into one number with two decimal digits for each, so versions
// compare as integers: "1.0.7" gives 10007 and "1.2" gives 10200. Parts must stay below 100, since
// a larger one would run into the part before it.
std::uint32_t demo_version_code(std::string_view version) {
  std::uint32_t code = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    std::uint32_t n = 0;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') n = n * 10 + (version[i++] - '0');
    code = code * 100 + n;
    ++parts;
    if (i < version.size() && version[i] == '.') ++i;
  }
  return code;
}

// Draws a candle chart into an RGB buffer and encodes it as PNG with zlib alone. The same size and
// seed give the same picture. The width must be at least 4, because a narrower image has no candle
// and closes.front() needs one; the height must be positive.
std::string demo_chart_png(int width, int height, std::uint32_t seed) {
  Rng r{seed | 1u};
  // Background and line colour are read from the seed as given, while the generator gets it with
  // the lowest bit set. Seeds 6 and 7 thus draw the same candles on a light and a dark ground,
  // with different line colours.
  const bool dark = (seed & 1) != 0;
  const int hue = static_cast<int>(seed % 3);
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * 3);
  auto set = [&](int x, int y, int cr, int cg, int cb) {
    // Points outside the image are dropped, so the drawing loops need no edge checks of their own.
    // This guards the index below, which counts rows from the top with three bytes per pixel.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    auto* p = &px[(static_cast<std::size_t>(y) * width + x) * 3];
    p[0] = static_cast<unsigned char>(cr);
    p[1] = static_cast<unsigned char>(cg);
    p[2] = static_cast<unsigned char>(cb);
  };
  for (int y = 0; y < height; ++y) {
    // A vertical gradient: from 18 upwards on dark, from 250 downwards on light. With the grid
    // offset and the blue tint added, the values remain between 0 and 255, which the casts in set
    // need.
    const int shade = dark ? 18 + y * 16 / height : 250 - y * 10 / height;
    for (int x = 0; x < width; ++x) {
      const bool grid = (x % 40 == 0) || (y % 40 == 0);
      const int g = grid ? (dark ? 12 : -14) : 0;
      set(x, y, shade + g, shade + g + (dark ? 4 : 0), shade + g + (dark ? 10 : 2));
    }
  }
  // A random walk drawn as candles, with a smoothed line (the "indicator") over it.
  const int candle = std::max(4, width / 64);
  const int count = width / candle;
  std::vector<double> closes;
  double price = 0.5;
  for (int i = 0; i < count; ++i) {
    // Subtracting 0.48 rather than 0.5 lets the walk drift upwards a little: a step lies between
    // -0.0288 and +0.0312.
    price += (r.unit() - 0.48) * 0.06;
    // Prices are fractions of the image height. These limits leave room for the wicks, which reach
    // at most 0.03 further, so the candles stay between 0.09 and 0.91.
    price = std::clamp(price, 0.12, 0.88);
    closes.push_back(price);
  }
  // The first candle opens at its own close, so its body is flat; from then on each candle opens
  // where the one before it closed.
  double open = closes.front();
  for (int i = 0; i < count; ++i) {
    const double close = closes[i];
    const double hi = std::max(open, close) + r.unit() * 0.03, lo = std::min(open, close) - r.unit() * 0.03;
    const bool up = close >= open;
    const int cr = up ? 38 : 230, cg = up ? 166 : 76, cb = up ? 154 : 60;
    // The body leaves a gap between neighbours: a 10-pixel candle at i = 0 fills columns 1 to 8
    // and has its wick in column 5.
    const int x0 = i * candle + 1, x1 = i * candle + candle - 2, xm = i * candle + candle / 2;
    // Prices count from the bottom and rows from the top, hence 1 - price: 0.75 in a 200-pixel
    // image is row 50. The high therefore gives the smaller row and the loop runs downwards.
    for (int y = static_cast<int>((1 - hi) * height); y <= static_cast<int>((1 - lo) * height); ++y)
      set(xm, y, cr, cg, cb);
    for (int y = static_cast<int>((1 - std::max(open, close)) * height);
         y <= static_cast<int>((1 - std::min(open, close)) * height); ++y)
      for (int x = x0; x <= x1; ++x) set(x, y, cr, cg, cb);
    open = close;
  }
  // One array for each colour channel, indexed by hue; hue 0, for instance, is the colour (59,
  // 130, 246).
  const int lr[3] = {59, 168, 234}, lg[3] = {130, 85, 179}, lb[3] = {246, 247, 8};
  double avg = closes.front();
  for (int i = 0; i < count; ++i) {
    const double prev = avg;
    // An exponential average that moves a fifth of the way to each close: from 0.50 with a close
    // of 0.60 it goes to 0.52.
    avg = avg * 0.8 + closes[i] * 0.2;
    for (int x = i * candle; x < (i + 1) * candle; ++x) {
      // Runs from 0 up to just under 1 across the candle, blending from the previous average to
      // the new one. The next candle begins at the value this one was heading for, so the line has
      // no steps between candles.
      const double t = double(x - i * candle) / candle;
      const int y = static_cast<int>((1 - (prev + (avg - prev) * t)) * height);
      for (int w = -1; w <= 1; ++w) set(x, y + w, lr[hue], lg[hue], lb[hue]);
    }
  }
  std::string raw;
  raw.reserve(px.size() + height);
  for (int y = 0; y < height; ++y) {
    // PNG wants a filter byte in front of each row, so the raw data has height bytes more than the
    // pixels: 192200 for an image of 320 by 200.
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(&px[static_cast<std::size_t>(y) * width * 3]),
               static_cast<std::size_t>(width) * 3);
  }
  // zlen first holds the worst-case size that z is allocated with; compress2 then overwrites it
  // with the real length. Without the resize below, the IDAT chunk would carry the unused tail as
  // data.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6) !=
      Z_OK)
    throw std::runtime_error("png: compression failed");
  z.resize(zlen);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the literal contains zero bytes; built from the bare
  // literal, the string would end after two bytes and the header chunk would be too short.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

// The one place that forms a package's path. make_item stores the archive under it and package_zip
// looks it up by it, so the two agree as long as both call this.
std::string DemoCatalogue::package_path(std::string_view item_id, Platform platform, std::string_view version) {
  std::string p(platform_text(platform));
  // Goes through unsigned char because std::tolower is undefined for negative values other than
  // EOF.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "/files/packages/" + std::string(item_id) + "-" + std::string(version) + "-" + p + ".zip";
}

// Finds any stored release, not just the newest. A combination of item, platform and version that
// the table does not have throws, and the message contains the path that was looked for.
std::string DemoCatalogue::package_zip(std::string_view item_id, Platform platform, std::string_view version) const {
  auto it = files_.find(package_path(item_id, platform, version));
  if (it == files_.end()) throw std::invalid_argument("no demo package " + package_path(item_id, platform, version));
  return it->second.bytes;
}

// Fills the manifest and the file map together, and turns the manifest into JSON as its last step.
DemoCatalogue::DemoCatalogue(std::string base_url) : base_(std::move(base_url)) {
  Manifest& m = manifest_;
  m.manifest_version = 1;
  m.generated_at = "2026-12-01T08:00:00+00:00";
  m.etag = "demo-2026-12-01";
  m.min_client_version = "1.0.0";
  for (const auto& d : kDemoItems) m.indicators.push_back(make_item(d, base_, files_));

  auto tool = [&](std::string id, std::string zh, std::string en, std::string path, bool sso) {
    ToolEntry t;
    t.id = std::move(id);
    t.name_zh = std::move(zh);
    t.name_en = std::move(en);
    t.type = ToolType::ExternalUrl;
    // From here on the id is read from t, since the parameter has been moved from. The icon's URL,
    // its key in the file map and its picture seed all derive from t.id.
    t.url = base_ + path;
    t.icon_url = base_ + "/img/tool-" + t.id + ".png";
    files_["/img/tool-" + t.id + ".png"] = {demo_chart_png(64, 64, seed_of(t.id)), "image/png"};
    // A single flag sets both fields, so in this catalogue a tool that needs a login is also one
    // that gets the sign-on.
    t.auth_required = sso;
    t.inject_sso = sso;
    t.open_with = "browser";
    m.tools.push_back(std::move(t));
  };
  tool("economic-calendar", "财经日历", "Economic calendar", "/tools/economic-calendar/", false);
  tool("broker-compare", "经纪商对比", "Broker comparison", "/tools/broker-compare/", false);
  tool("member-center", "会员中心", "Member centre", "/my-account/", true);
  tool("signal-square", "信号广场", "Signal square", "/tools/signals/", true);
  ToolEntry builtin;
  builtin.id = "position-size";
  builtin.name_zh = "仓位计算器";
  builtin.name_en = "Position size calculator";
  builtin.type = ToolType::Builtin;
  builtin.command = "position_size";
  m.tools.push_back(std::move(builtin));

  for (Platform p : {Platform::MT4, Platform::MT5}) {
    const std::string name = p == Platform::MT4 ? "mt4setup.exe" : "mt5setup.exe";
    std::string bytes = setup_program(platform_text(p));
    InstallerEntry e;
    e.platform = p;
    e.name = std::string("MetaTrader ") + (p == Platform::MT4 ? "4" : "5") + " 官方安装程序";
    e.url = base_ + "/files/installers/" + name;
    e.size_bytes = bytes.size();
    e.sha256 = sha256_hex(bytes);
    e.vendor = "MetaQuotes Ltd.";
    e.language = "zh-CN";
    e.silent_install_args = "/auto";
    // Size and hash are taken above, before the bytes are moved into the map.
    files_["/files/installers/" + name] = {std::move(bytes), "application/octet-stream"};
    m.mt4_installers.push_back(std::move(e));
  }

  // The values go in by position, so their order has to follow the field order of the announcement
  // type. Texts without a translation field carry the English in brackets.
  m.announcements = {
      {"2026-12-release", "Kelvra工具箱 1.0.7 已发布：安装更快，日志诊断更清楚 (version 1.0.7 is out)",
       "更新内容见 [更新说明](" + base_ + "/blog/release-1-0-7/)。", "success", "2026-12-01", "2027-01-31"},
      {"2026-12-maintenance", "12 月 6 日 02:00–04:00 服务器维护，期间暂停下载 (download pause during maintenance)",
       "维护期间已安装的指标不受影响。", "warning", "2026-12-03", "2026-12-06"},
      {"2026-11-fake-packages", "请勿从非官方渠道下载 EA：已发现仿冒安装包 (beware of fake packages)",
       "只从工具箱或官网下载，安装前工具箱会校验 SHA-256。", "danger", "2026-11-28", ""},
      {"2026-12-webinar", "本周四晚 8 点直播：用趋势彩带过滤假突破 (live session on Thursday)", "", "info",
       "2026-12-02", "2026-12-05"},
  };

  IndicatorShelf featured;
  featured.id = "featured";
  featured.title = {"编辑精选", "Editor's picks"};
  featured.description = {"本月最受欢迎的工具", "The most popular tools this month"};
  // These ids are plain text, and nothing here compares them with the item table. Renaming an item
  // means changing the shelves as well.
  featured.indicator_ids = {"kv-trend-ribbon", "kv-supply-demand", "kv-trailing-manager", "kv-volume-profile"};
  featured.icon_hint = "star";
  featured.sort_order = 1;
  IndicatorShelf experts;
  experts.id = "expert-advisors";
  experts.title = {"EA 专区", "Expert advisors"};
  experts.indicator_ids = {"kv-trend-rider", "kv-grid-guardian", "kv-breakout-hunter", "kv-risk-guard"};
  experts.icon_hint = "bot";
  experts.sort_order = 2;
  // The other two shelves leave this field at its default.
  experts.visible_to_tier = ItemTier::Pro;
  IndicatorShelf starters;
  starters.id = "getting-started";
  starters.title = {"新手入门", "Getting started"};
  starters.indicator_ids = {"kv-close-all", "kv-lot-calculator", "kv-pivot-levels"};
  starters.icon_hint = "graduation-cap";
  starters.sort_order = 3;
  m.shelves = {featured, experts, starters};

  // No manifest entry names this picture; the demo user's avatarUrl in DemoService points to it.
  files_["/img/avatar.png"] = {demo_chart_png(96, 96, 0xA11CEu), "image/png"};
  // Must stay last: an item, tool or shelf added to m after this would be in manifest() but
  // missing from the JSON that is served.
  manifest_json_ = manifest_to_json(m);
}

// ---- the service ------------------------------------------------------------------------------------

struct DemoService::State {
  // Guards telemetry_events, which the route handler writes and telemetry_events() reads.
  std::mutex mu;
  std::size_t telemetry_events = 0;
  std::unique_ptr<CatalogueRoutes> catalogue;
  std::unique_ptr<MakerAccount> account;
  std::unique_ptr<SelfUpdateRoutes> self_update;
};

namespace {

std::string web_page(std::string_view title, std::string_view path) {
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head><body style=\"font-family:sans-serif;max-width:40em;margin:3em auto\"><h1>" +
         std::string(title) + "</h1><p>Kelvra 演示服务上的页面 <code>" + std::string(path) +
         "</code>。真实的网站在这里显示对应的内容。</p><p>A page of the Kelvra demo service.</p></body></html>";
}

}  // namespace

// Builds the catalogue with the maker's own base URL, so the links in it lead back to the same
// service, and then registers the routes for manifest, files, downloads, account, self-update,
// telemetry and web pages.
DemoService::DemoService(MakerService& maker) : maker_(maker), state_(std::make_shared<State>()) {
  catalogue_ = std::make_unique<DemoCatalogue>(maker_.base_url());
  const std::string prefix(kDemoServicePrefix);
  const DemoCatalogue& cat = *catalogue_;

  state_->catalogue = std::make_unique<CatalogueRoutes>(maker_, prefix);
  state_->catalogue->set_manifest(cat.manifest_json(), cat.manifest().etag);
  for (const auto& item : cat.manifest().indicators)
    state_->catalogue->set_item_detail(item.id, indicator_summary_to_json(item));

  // Publishes all files of the catalogue under their map keys, older packages included.
  for (const auto& [path, file] : cat.files()) {
    MakerReply reply = MakerReply::bytes(file.bytes);
    reply.headers.set("Content-Type", file.content_type);
    reply.headers.add("Cache-Control", "public, max-age=86400");
    maker_.route("GET", path, reply);
  }

  // Download tickets: the same archive the catalogue names, under a signed-looking address.
  const auto* items = &cat.manifest().indicators;
  const std::string base = maker_.base_url();
  maker_.route("GET", prefix + "/download/*", [items, base, prefix](const MakerRequest& r) {
    // 10 is the length of "/download/", so what remains of the path is the item id. If the route
    // text changes, this number must change with it.
    const std::string id = r.path.substr(prefix.size() + 10);
    const std::string platform = r.query_param("platform").value_or("");
    for (const auto& item : *items) {
      if (item.id != id) continue;
      const nlohmann::json packages = item.packages.tree();
      // The platform has to match the key in packages exactly. A missing parameter becomes an
      // empty string, matches nothing and ends in the 404 below, as does an unknown id.
      if (!packages.is_object() || !packages.contains(platform)) continue;
      const auto& pkg = packages[platform];
      nlohmann::json ticket = {{"url", pkg["url"].get<std::string>() + "?ticket=demo-" + id},
                               {"sha256", pkg["sha256"]},
                               {"sizeBytes", pkg["sizeBytes"]}};
      return MakerReply::json(ticket.dump());
    }
    return MakerReply::json(R"({"message":"no such package"})", 404);
  });

  state_->account = std::make_unique<MakerAccount>(maker_, prefix);
  MakerAccount& account = *state_->account;
  account.set_login(std::string(kDemoUsername), std::string(kDemoPassword));
  account.set_web_site(base);
  account.set_user_json(nlohmann::json{{"id", 10086},
                                       {"username", kDemoUsername},
                                       {"email", "demo@kelvra.example"},
                                       {"nickname", "演示交易员"},
                                       {"avatarUrl", base + "/img/avatar.png"},
                                       {"roles", {"customer", "vip"}},
                                       {"vip", true},
                                       {"vipExpiresAt", "2027-06-30T23:59:59+00:00"}}
                            .dump());
  // Two orders are completed and one is pending, and they are not sorted by date: November,
  // October, December. A test that expects an order has to sort them itself.
  account.set_orders_body(nlohmann::json::array({{{"orderId", "KV20261118-0042"},
                                                  {"productName", "供需区 Supply & Demand Zones（年度授权）"},
                                                  {"productCode", "kv-supply-demand-pro-1y"},
                                                  {"amount", 399.0},
                                                  {"currency", "CNY"},
                                                  {"status", "completed"},
                                                  {"createdAt", "2026-11-18T10:24:00+00:00"}},
                                                 {{"orderId", "KV20261003-0117"},
                                                  {"productName", "会员 VIP（12 个月）VIP membership"},
                                                  {"productCode", "vip-12m"},
                                                  {"amount", 1288.0},
                                                  {"currency", "CNY"},
                                                  {"status", "completed"},
                                                  {"createdAt", "2026-10-03T14:02:11+00:00"}},
                                                 {{"orderId", "KV20261201-0008"},
                                                  {"productName", "趋势骑手 EA Trend Rider（终身授权）"},
                                                  {"productCode", "kv-trend-rider-life"},
                                                  {"amount", 899.0},
                                                  {"currency", "CNY"},
                                                  {"status", "pending"},
                                                  {"createdAt", "2026-12-01T09:15:42+00:00"}}})
                              .dump());

  state_->self_update = std::make_unique<SelfUpdateRoutes>(maker_, prefix);
  const std::string setup_name = "kelvra-toolbox-" + std::string(kDemoSelfUpdateVersion) + "-setup.exe";
  // publish returns the release's metadata, which is extended with a date and notes and then set
  // again, so the added fields are served with it.
  nlohmann::json meta = state_->self_update->publish(
      std::string(kDemoSelfUpdateVersion), program_bytes("Kelvra toolbox setup (demo)", 256 * 1024, 1007), setup_name);
  meta["pubDate"] = "2026-12-01T08:00:00+00:00";
  // The version in this heading is literal text and does not follow kDemoSelfUpdateVersion; the
  // release announcement in the catalogue is literal as well.
  meta["notesMd"] =
      "## 1.0.7\n- 新增 安装包断点续传进度显示（resumable downloads show their progress）\n"
      "- 优化 终端识别速度（faster terminal discovery）\n- 修复 日志扫描在超长行上的卡顿（long log lines no longer "
      "stall）\n";
  state_->self_update->set_metadata(meta);

  auto st = state_;
  maker_.route("POST", prefix + "/telemetry/batch", [st](const MakerRequest& r) {
    // With exceptions switched off, a malformed body gives a discarded value instead of a throw.
    // It is not an object, so the batch counts as 0 events and still gets a normal reply.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::size_t n = 0;
    if (body.is_object() && body.contains("events") && body["events"].is_array()) n = body["events"].size();
    std::lock_guard lk(st->mu);
    st->telemetry_events += n;
    // Reports the events of this batch, not the running total, which telemetry_events() gives.
    return MakerReply::json(nlohmann::json{{"accepted", n}}.dump());
  });

  // The web pages the program opens in the browser (tools, account, item pages, articles).
  for (const char* p : {"/tools/*", "/my-account/*", "/indicators/*", "/blog/*", "/sso/enter"}) {
    maker_.route("GET", p, [](const MakerRequest& r) {
      MakerReply reply = MakerReply::text(web_page("Kelvra", r.path));
      reply.headers.set("Content-Type", "text/html; charset=utf-8");
      return reply;
    });
  }
}

DemoService::~DemoService() = default;

std::string DemoService::endpoint() const { return state_->catalogue->endpoint(); }

std::size_t DemoService::telemetry_events() const {
  std::lock_guard lk(state_->mu);
  return state_->telemetry_events;
}

// ---- the sample computer ----------------------------------------------------------------------------

namespace {

// origin.txt as the terminal writes it: UTF-16LE with a byte-order mark.
std::string utf16le_with_bom(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  std::u16string u = text::utf8_to_utf16(utf8);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Lays out the folders of a terminal's data directory. Existing folders are no error, so it can
// also run on a portable terminal's install folder. The later file writes below MQL4 and MQL5 rely
// on these folders being there.
void make_mql_tree(const fs::path& data, const std::string& mql) {
  for (const char* sub :
       {"Indicators", "Experts", "Scripts", "Include", "Libraries", "Files", "Images", "Presets", "Logs"})
    fs::create_directories(data / mql / sub);
  for (const char* sub : {"config", "logs", "templates", "profiles/default", "tester"})
    fs::create_directories(data / sub);
  write_file(data / "config" / "common.ini", "[Common]\nLogin=0\nNewsEnable=1\n");
}

void make_install(const fs::path& dir, bool mt5) {
  fs::create_directories(dir);
  // Stand-ins for the terminal's programs; a test that needs a running terminal starts a copy of a
  // harmless program under the executable's name.
  write_file(dir / (mt5 ? "terminal64.exe" : "terminal.exe"), "MZ demo terminal\n");
  write_file(dir / (mt5 ? "MetaEditor64.exe" : "metaeditor.exe"), "MZ demo editor\n");
  write_file(dir / "uninstall.exe", "MZ demo uninstaller\n");
}

// The second column is 2 on the four lines where a program fails and 0 on the rest. The lost
// connection has a 0 too, so a scan that goes by that column alone would miss it.
std::string log_lines_with_errors() {
  // MetaTrader 5 expert log lines (tab separated), several of them known to the built-in patterns.
  return "CS\t0\t09:00:01.120\tTerminal\tXM Global MT5 x64 build 4620 started for XMGlobal-MT5 3\n"
         "MJ\t0\t09:00:03.441\tExpert\tTrend Rider EA (EURUSD,H1) loaded successfully\n"
         "GN\t2\t09:14:22.905\tTrend Rider EA (EURUSD,H1)\tcannot open file 'TrendRider\\signals.csv' [5004]\n"
         "PK\t2\t09:31:10.017\tTrend Rider EA (EURUSD,H1)\tfailed market buy 1.00 EURUSD [not enough money]\n"
         "QD\t0\t10:02:44.380\tNetwork\t'5012345': no connection with XMGlobal-MT5 3\n"
         "HE\t2\t10:05:12.662\tKelvra Session Boxes (GBPUSD,M15)\tarray out of range in 'Kelvra Session Boxes.mq5' "
         "(212,18)\n"
         "LR\t2\t11:47:09.203\tTrend Rider EA (XAUUSD,M30)\tDLL imports are not allowed\n"
         "NM\t0\t12:00:00.001\tExpert\tTrend Rider EA (EURUSD,H1) removed\n";
}

}  // namespace

// Creates four terminals, each found in a different way or state, lets discovery assign their ids
// and then installs an outdated package into the first. Throws when a system folder is unknown or
// discovery misses a terminal.
DemoComputer make_demo_computer(const fs::path& root_in, const DemoCatalogue& catalogue, DemoLayout layout) {
  // The folder must exist before fs::canonical, which fails on a missing path. All paths below
  // then start from the resolved form of the root.
  fs::create_directories(root_in);
  DemoComputer pc;
  pc.root = fs::canonical(root_in);
  const fs::path& r = pc.root;
  fs::path roaming = r / "AppData/Roaming", program_files = r / "Program Files";
  if (layout == DemoLayout::UnderRoot) {
    pc.env = {{"APPDATA", roaming.string()},
              {"LOCALAPPDATA", (r / "AppData/Local").string()},
              {"ProgramFiles", program_files.string()},
              {"ProgramFiles(x86)", (r / "Program Files (x86)").string()},
              {"ProgramData", (r / "ProgramData").string()},
              {"USERPROFILE", (r / "Users/trader").string()},
              {"PUBLIC", (r / "Users/Public").string()}};
    // The variables are set in this process, so the discovery further down already looks inside
    // the root. They are also kept in pc.env, from which demo_computer_json reports them. In the
    // other layout pc.env stays empty.
    for (const auto& [name, value] : pc.env) {
      fs::create_directories(value);
      set_env(name, value);
    }
    pc.data_dir = r / "AppData/Local/Zarvio";
  } else {
    // This layout uses the system's own application data and program folders; under the root
    // remain just the two terminals in "Trading".
    const auto env = platform::make_process_environment();
    auto known = [&](platform::KnownFolder f, const char* what) {
      auto p = env->known_folder(f);
      if (!p) throw std::runtime_error(std::string("demo computer: this system names no ") + what + " folder");
      return *p;
    };
    roaming = known(platform::KnownFolder::RoamingAppData, "roaming application data");
    program_files = known(platform::KnownFolder::ProgramFiles, "program files");
    pc.data_dir = data_root_dir();
  }
  fs::create_directories(pc.data_dir);
  const fs::path terminals = roaming / "MetaQuotes" / "Terminal";
  fs::create_directories(terminals / "Common/Files");

  // 1. An MT4 terminal in Program Files whose data folder names it in origin.txt: ready, and holding
  //    the older version of the pending item.
  DemoTerminal ready{"mt4-ready", "MT4", program_files / "IC Markets MetaTrader 4",
                     terminals / "2C68BEDA7A3A4D1D8A1E6B9F0C3D5E71"};
  make_install(ready.install_path, false);
  make_mql_tree(ready.data_dir, "MQL4");
  // The install folder, then a broker line as some broker builds add it.
  write_file(ready.data_dir / "origin.txt", utf16le_with_bom(ready.install_path.string() + "\r\nIC Markets Global"));

  // 2. A portable MT4 terminal that keeps its data in its own folder, next to another installation.
  DemoTerminal portable{"mt4-portable", "MT4", r / "Trading" / "MetaTrader 4 Portable", {}};
  // Install and data folder are the same directory, which is what makes this terminal portable. It
  // gets no origin.txt.
  portable.data_dir = portable.install_path;
  portable.portable = true;
  make_install(portable.install_path, false);
  make_mql_tree(portable.data_dir, "MQL4");

  // 3. An MT5 terminal in Program Files whose data folder has no origin.txt: only the folder name
  //    hashed from the installation path leads to it.
  DemoTerminal hashed{"mt5-hashed", "MT5", program_files / "MetaTrader 5", {}};
  hashed.hashed_only = true;
  make_install(hashed.install_path, true);
  // The installation must exist first, since fs::canonical resolves a real path. The folder name
  // is computed from the path's text, so a different spelling of the same folder could lead to
  // another name.
  hashed.data_dir = terminals / computed_data_folder_name(text::path_text(fs::canonical(hashed.install_path)));
  make_mql_tree(hashed.data_dir, "MQL5");

  // 4. An MT5 terminal whose expert logs hold errors the built-in log patterns know.
  DemoTerminal logs{"mt5-logs", "MT5", r / "Trading" / "XM Global MT5", terminals / "8F3A0C2D9B7E41F6A5D0E3C1B2946A7D"};
  logs.log_errors = true;
  make_install(logs.install_path, true);
  make_mql_tree(logs.data_dir, "MQL5");
  write_file(logs.data_dir / "origin.txt", utf16le_with_bom(logs.install_path.string() + "\r\nXM Global"));
  write_file(logs.data_dir / "MQL5/Logs/20261201.log", log_lines_with_errors());
  write_file(logs.data_dir / "MQL5/Logs/20261130.log",
             "CS\t0\t08:00:00.000\tTerminal\tXM Global MT5 x64 build 4620 started\n"
             "PK\t2\t16:20:31.502\tTrend Rider EA (EURUSD,H1)\ttrade context is busy\n");
  write_file(logs.data_dir / "logs/20261201.log", "0\t09:00:01.120\tTerminal\tstarted\n");

  // Stores copies: the ids assigned below go into pc.terminals, and the local variables keep
  // theirs empty. The first entry must remain the MT4 terminal with origin.txt, because it is
  // picked as the install target.
  pc.terminals = {ready, portable, hashed, logs};

  // The ids discovery gives them, from the same environment the program will run in.
  auto platform = platform::make_default_platform();
  // Takes the registry away from this platform object, so discovery here has to do without it and
  // relies on folders and environment.
  platform->registry.reset();
  for (const auto& found : discover_terminals(*platform, {}, {})) {
    for (auto& t : pc.terminals) {
      // Compares the folders themselves and not their spelling, so a different notation of the
      // same path still matches. Terminals that discovery finds beyond these four match none and
      // are ignored.
      if (fs::equivalent(found.install_path, t.install_path)) t.id = found.id;
    }
  }
  for (const auto& t : pc.terminals) {
    // Stops here rather than continuing with an empty id, which would otherwise go into the
    // deployment below as its terminal_id.
    if (t.id.empty()) throw std::runtime_error("demo computer: discovery does not see " + t.key);
  }

  // The older version of the pending item, deployed as an install by the program would have done it.
  // A still older file is there first, so the install's backup holds what it replaced.
  const DemoTerminal& target = pc.terminals.front();
  pc.pending_terminal_key = target.key;
  const std::string id(kDemoPendingItem);
  // For the backup to differ from the install, kDemoPendingOldVersion must not be this oldest
  // release; for an update to be pending, it must not be the newest either.
  const std::string oldest = item_def(id).releases.back().version;
  for (const auto& [path, bytes] : package_files(item_def(id), Platform::MT4, oldest))
    write_file(target.data_dir / "MQL4" / path, bytes);
  // Throws unless the item has an MT4 package of exactly this version. The size and hash passed to
  // the deployment are computed from this same archive.
  const std::string zip = catalogue.package_zip(id, Platform::MT4, kDemoPendingOldVersion);
  TempDir work;
  write_file(work / "package.zip", zip);
  fs::create_directories(work / "stage");
  PackageDeployment d;
  d.stage = work / "stage";
  // The stage is used up by the deployment, so it cannot serve for a second one.
  d.stage_disposable = true;  // as the program's own installs: the files are moved into place
  d.inner = extract_package(work / "package.zip", d.stage);
  d.data_dir = target.data_dir;
  d.extract_to = "MQL4";
  d.indicator_id = id;
  d.terminal_id = target.id;
  d.version = std::string(kDemoPendingOldVersion);
  d.version_code = demo_version_code(kDemoPendingOldVersion);
  d.package_size = zip.size();
  d.package_sha256 = sha256_hex(zip);
  ChangeRecovery recovery;  // the computer is laid out before the program runs
  // Dates the install 288 hours, or 12 days, before now, so its age is the same in each run while
  // the date itself moves.
  deploy_package_with_backup(d, std::chrono::system_clock::now() - std::chrono::hours(24 * 12), recovery);
  return pc;
}

// Describes the computer as JSON, with the top-level keys in the order written here. The installed
// version is the constant that make_demo_computer deployed, not a value read back from disk.
std::string demo_computer_json(const DemoComputer& pc) {
  nlohmann::ordered_json j;
  j["root"] = pc.root.string();
  // Set explicitly so that a computer without variables, as in the layout on the system's own
  // folders, still reports an empty object instead of lacking the key.
  j["env"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : pc.env) j["env"][name] = value;
  j["dataDir"] = pc.data_dir.string();
  j["terminals"] = nlohmann::json::array();
  for (const auto& t : pc.terminals) {
    j["terminals"].push_back(nlohmann::ordered_json{{"key", t.key},
                                                    {"id", t.id},
                                                    {"platform", t.platform},
                                                    {"installPath", t.install_path.string()},
                                                    {"dataDir", t.data_dir.string()},
                                                    {"portable", t.portable},
                                                    {"hashedOnly", t.hashed_only},
                                                    {"logErrors", t.log_errors}});
  }
  j["pendingUpdate"] = {{"indicatorId", kDemoPendingItem},
                        {"terminalKey", pc.pending_terminal_key},
                        {"installedVersion", kDemoPendingOldVersion}};
  return j.dump();
}

}  // namespace zrv::test
