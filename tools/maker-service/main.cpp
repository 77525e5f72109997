// The maker-service double as a program. Serves, on 127.0.0.1 over HTTPS with the test certificate
// authority's server certificate, one of two worlds:
//
//   zarvio_maker_service [--items N] [--demo]
//       a fixture catalogue signed with the test Ed25519 key (GET /api/manifest, /api/manifest.sig,
//       /api/indicator/<id>) on a free port;
//   zarvio_maker_service --world [--port N] [--wait-port SECONDS] [--catalogue-items N | --catalogue FILE]
//       the demo world's service (catalogue, packages, pictures, setup programs, account, self-update,
//       telemetry) on the port of this build's manifest address (a build configured with ZRV_DEMO=ON),
//       or on --port; waits up to --wait-port seconds for a port that another demo still holds. With
//       --catalogue-items the catalogue holds N items (the demo's own first, then made-up ones in their
//       likeness, for measuring a large catalogue); with --catalogue it is the document in FILE, served
//       byte for byte. Either is signed with the test key, like the demo's own;
//   zarvio_maker_service --world --computer DIR [--system-folders]
//       lays the demo's sample computer out under DIR, prints it as one JSON line and exits. With
//       --system-folders the terminals go where a Windows computer keeps them (Program Files, the
//       user's AppData; DIR holds only the installations elsewhere) and, on Windows, are registered
//       in the registry as their setup programs do it.
//
// A serving program prints "port <N>", the manifest address, the CA file and the public key on
// standard output, then serves until standard input closes or the process is told to stop. Meanwhile a
// line "catalogue-items N" on standard input publishes, in a world with --catalogue-items, a new signed
// catalogue of N items in its place (fewer items withdraw the last ones), answered by a line
// "published <etag>" once it is served (or "refused <why>").
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "build_config.hpp"
#include "manifest/manifest_json.hpp"
#include "support/demo_world.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"
#include "util/text.hpp"

namespace {

int usage() {
  std::cerr << "usage: zarvio_maker_service [--items N] [--demo]\n"
               "       zarvio_maker_service --world [--port N] [--wait-port SECONDS]\n"
               "                            [--catalogue-items N | --catalogue FILE]\n"
               "       zarvio_maker_service --world --computer DIR [--system-folders]\n";
  return 2;
}

// The port of this build's manifest address when it names the local demo service, else 0.
int build_demo_port() {
  static const std::regex local(R"(^https://127\.0\.0\.1:(\d+)/)");
  std::cmatch m;
  const std::string endpoint = zrv::build::kDefaultManifestEndpoint;
  if (!std::regex_search(endpoint.c_str(), m, local)) return 0;
  return std::atoi(m[1].str().c_str());
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
  const std::u16string u = zrv::text::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// Sets text values of a registry key, creating the key when missing.
void set_registry_texts(HKEY root, const std::wstring& key,
                        const std::vector<std::pair<const wchar_t*, std::wstring>>& values) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot create a registry key (error " + std::to_string(rc) + ")");
  for (const auto& [name, value] : values) {
    rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set a registry value (error " + std::to_string(rc) + ")");
}

// What the terminals' setup programs leave in the registry: an uninstall entry for every installed
// (not portable) terminal, under the 32-bit view for MetaTrader 4; and the terminal's own key naming
// its installation under the name of its data folder. The terminal whose data folder is found only by
// the name hashed from its path gets no terminal key, which would name that folder too.
void register_demo_terminals(const zrv::test::DemoComputer& pc) {
  for (const auto& t : pc.terminals) {
    if (t.portable) continue;
    const std::wstring install = wide(zrv::text::path_text(t.install_path));
    const bool mt5 = t.platform == "MT5";
    const std::wstring uninstall = mt5 ? L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                       : L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    set_registry_texts(HKEY_LOCAL_MACHINE, uninstall + wide(zrv::text::path_text(t.install_path.filename())),
                       {{L"DisplayName", wide(zrv::text::path_text(t.install_path.filename()))},
                        {L"DisplayIcon", install + (mt5 ? L"\\terminal64.exe" : L"\\terminal.exe")},
                        {L"InstallLocation", install},
                        {L"UninstallString", L"\"" + install + L"\\uninstall.exe\""},
                        {L"Publisher", L"MetaQuotes Ltd."}});
    if (t.hashed_only) continue;
    set_registry_texts(HKEY_CURRENT_USER,
                       L"Software\\MetaQuotes\\Terminal\\" + wide(zrv::text::path_text(t.data_dir.filename())),
                       {{L"Path", install}});
  }
}
#endif

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// A catalogue of the grown kind published in place of the one served: the tests announce a new catalogue
// to a program that holds the old one.
void publish_grown_catalogue(zrv::test::CatalogueRoutes& catalogue, const zrv::test::DemoCatalogue& demo, int items) {
  const std::string body = zrv::test::grown_catalogue_json(demo, items);
  const zrv::Manifest m = zrv::manifest_from_text(body);
  for (const auto& item : m.indicators) catalogue.set_item_detail(item.id, zrv::indicator_summary_to_json(item));
  catalogue.set_manifest(body, m.etag);
  std::cout << "published " << m.etag << std::endl;
}

// Reads standard input to its end, carrying out the lines it gives.
void read_commands(zrv::test::CatalogueRoutes* grown, const zrv::test::DemoService* demo) {
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("catalogue-items ")) continue;
    const int items = std::atoi(line.c_str() + std::string_view("catalogue-items ").size());
    if (!grown || !demo || items < 0) {
      std::cout << "refused the service was not started with --world --catalogue-items" << std::endl;
      continue;
    }
    try {
      publish_grown_catalogue(*grown, demo->catalogue(), items);
    } catch (const std::exception& e) {
      std::cout << "refused " << e.what() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int items = 12;
  bool demo = false, world = false;
  int port = -1, wait_port = 0;
  std::string computer;
  bool system_folders = false;
  int catalogue_items = -1;
  std::string catalogue_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) items = std::atoi(argv[++i]);
    else if (a == "--demo") demo = true;
    else if (a == "--world") world = true;
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--wait-port" && i + 1 < argc) wait_port = std::atoi(argv[++i]);
    else if (a == "--computer" && i + 1 < argc) computer = argv[++i];
    else if (a == "--system-folders") system_folders = true;
    else if (a == "--catalogue-items" && i + 1 < argc) catalogue_items = std::atoi(argv[++i]);
    else if (a == "--catalogue" && i + 1 < argc) catalogue_file = argv[++i];
    else return usage();
  }
  if (!world && (port >= 0 || !computer.empty())) return usage();
  if (system_folders && computer.empty()) return usage();
  const bool own_catalogue = catalogue_items >= 0 || !catalogue_file.empty();
  if (own_catalogue && (!world || !computer.empty() || (catalogue_items >= 0 && !catalogue_file.empty()))) {
    return usage();
  }
  if (world && port < 0) {
    port = build_demo_port();
    if (port == 0) {
      std::cerr << "zarvio_maker_service: this build does not talk to the demo service (its manifest address is "
                << zrv::build::kDefaultManifestEndpoint << "): configure it with -DZRV_DEMO=ON\n";
      return 3;
    }
  }

  if (world && !computer.empty()) {
    try {
      // The packages and their addresses depend only on the service address, not on a running server.
      zrv::test::DemoCatalogue catalogue("https://127.0.0.1:" + std::to_string(port));
      const auto pc = zrv::test::make_demo_computer(
          computer, catalogue,
          system_folders ? zrv::test::DemoLayout::SystemFolders : zrv::test::DemoLayout::UnderRoot);
#ifdef _WIN32
      if (system_folders) register_demo_terminals(pc);
#endif
      std::cout << zrv::test::demo_computer_json(pc) << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "zarvio_maker_service: cannot lay out the sample computer: " << e.what() << "\n";
      return 1;
    }
  }

#ifndef _WIN32
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // server threads inherit the mask; main waits below
#endif

  zrv::test::MakerServiceOptions options;
  if (world) options.port = static_cast<std::uint16_t>(port);
  zrv::test::MakerService maker(options);
  std::unique_ptr<zrv::test::CatalogueRoutes> catalogue;
  std::unique_ptr<zrv::test::DemoService> demo_service;
  std::string endpoint;
  if (world) {
    // The port is fixed by the build, so another demo world may still hold it for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_port);
    for (bool said = false;;) {
      try {
        maker.start();
        break;
      } catch (const std::exception& e) {
        if (std::chrono::steady_clock::now() >= deadline) {
          std::cerr << "zarvio_maker_service: cannot serve on 127.0.0.1:" << port << ": " << e.what() << "\n";
          return 1;
        }
        if (!said) std::cerr << "zarvio_maker_service: port " << port << " is busy, waiting for it\n";
        said = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    demo_service = std::make_unique<zrv::test::DemoService>(maker);
    endpoint = demo_service->endpoint();
    if (own_catalogue) {
      // Routes on the same paths replace the demo's manifest, signature and item-detail routes.
      try {
        const std::string body = catalogue_file.empty()
                                     ? zrv::test::grown_catalogue_json(demo_service->catalogue(), catalogue_items)
                                     : read_file_bytes(catalogue_file);
        const zrv::Manifest m = zrv::manifest_from_text(body);
        catalogue = std::make_unique<zrv::test::CatalogueRoutes>(maker, std::string(zrv::test::kDemoServicePrefix));
        catalogue->set_manifest(body, m.etag.empty() ? "given" : m.etag);
        for (const auto& item : m.indicators) catalogue->set_item_detail(item.id, zrv::indicator_summary_to_json(item));
      } catch (const std::exception& e) {
        std::cerr << "zarvio_maker_service: cannot serve the catalogue: " << e.what() << "\n";
        return 1;
      }
    }
  } else {
    catalogue = std::make_unique<zrv::test::CatalogueRoutes>(maker);
    const std::string body = zrv::test::catalogue_fixture_json(items, demo, "fixture-1");
    catalogue->set_manifest(body, "fixture-1");
    for (const auto& item : zrv::manifest_from_text(body).indicators) {
      catalogue->set_item_detail(item.id, zrv::indicator_summary_to_json(item));
    }
    maker.start();
    endpoint = catalogue->endpoint();
  }
  // Only a grown catalogue can be published anew.
  zrv::test::CatalogueRoutes* grown = world && catalogue_items >= 0 ? catalogue.get() : nullptr;
  std::cout << "port " << maker.port() << "\n"
            << "manifest " << endpoint << "\n"
            << "ca " << zrv::test::test_ca_file().string() << "\n"
            << "public-key " << zrv::test::test_signing_public_key_b64() << std::endl;

#ifdef _WIN32
  // Stop when standard input reaches its end (the parent went away); Ctrl+C ends the process as usual.
  read_commands(grown, demo_service.get());
  maker.stop();
  return 0;
#else
  // Stop on SIGTERM/SIGINT, or when standard input reaches its end (the parent went away).
  std::thread stdin_watch([grown, demo = demo_service.get()] {
    read_commands(grown, demo);
    kill(getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  maker.stop();
  return 0;
#endif
}
