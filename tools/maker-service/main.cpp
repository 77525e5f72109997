// The maker-service double as a program. Serves, on 127.0.0.1 over HTTPS with the test certificate
// authority's server certificate, one of two worlds:
//
//   zarvio_maker_service [--items N] [--demo]
//       a fixture catalogue signed with the test Ed25519 key (GET /api/manifest, /api/manifest.sig,
//       /api/indicator/<id>) on a free port;
//   zarvio_maker_service --world [--port N] [--wait-port SECONDS]
//       the demo world's service (catalogue, packages, pictures, setup programs, account, self-update,
//       telemetry) on the port of this build's manifest address (a build configured with ZRV_DEMO=ON),
//       or on --port; waits up to --wait-port seconds for a port that another demo still holds;
//   zarvio_maker_service --world --computer DIR
//       lays the demo's sample computer out under DIR, prints it as one JSON line and exits.
//
// A serving program prints "port <N>", the manifest address, the CA file and the public key on
// standard output, then serves until standard input closes or the process is told to stop.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "build_config.hpp"
#include "manifest/manifest_json.hpp"
#include "support/demo_world.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: zarvio_maker_service [--items N] [--demo]\n"
               "       zarvio_maker_service --world [--port N] [--wait-port SECONDS] [--computer DIR]\n";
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

}  // namespace

int main(int argc, char** argv) {
  int items = 12;
  bool demo = false, world = false;
  int port = -1, wait_port = 0;
  std::string computer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) items = std::atoi(argv[++i]);
    else if (a == "--demo") demo = true;
    else if (a == "--world") world = true;
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--wait-port" && i + 1 < argc) wait_port = std::atoi(argv[++i]);
    else if (a == "--computer" && i + 1 < argc) computer = argv[++i];
    else return usage();
  }
  if (!world && (port >= 0 || !computer.empty())) return usage();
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
      std::cout << zrv::test::demo_computer_json(zrv::test::make_demo_computer(computer, catalogue)) << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "zarvio_maker_service: cannot lay out the sample computer: " << e.what() << "\n";
      return 1;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // server threads inherit the mask; main waits below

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
  std::cout << "port " << maker.port() << "\n"
            << "manifest " << endpoint << "\n"
            << "ca " << zrv::test::test_ca_file().string() << "\n"
            << "public-key " << zrv::test::test_signing_public_key_b64() << std::endl;

  // Stop on SIGTERM/SIGINT, or when standard input reaches its end (the parent went away).
  std::thread stdin_watch([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    kill(getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  maker.stop();
  return 0;
}
