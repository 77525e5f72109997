// The maker-service double as a program. Serves, on 127.0.0.1 over HTTPS with the test certificate
// authority's server certificate:
//   GET /api/manifest, /api/manifest.sig   a fixture catalogue signed with the test Ed25519 key (ETag, 304)
//   GET /api/indicator/<id>                 the catalogue's record of each item
// Prints "port <N>" and the manifest address on standard output, then serves until standard input
// closes or the process is told to stop.
//
//   zarvio_maker_service [--items N] [--demo]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "manifest/manifest_json.hpp"
#include "support/maker_catalogue.hpp"
#include "support/maker_service.hpp"

int main(int argc, char** argv) {
  int items = 12;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) items = std::atoi(argv[++i]);
    else if (a == "--demo") demo = true;
    else {
      std::cerr << "usage: zarvio_maker_service [--items N] [--demo]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // server threads inherit the mask; main waits below

  zrv::test::MakerService maker;
  zrv::test::CatalogueRoutes catalogue(maker);
  const std::string body = zrv::test::catalogue_fixture_json(items, demo, "fixture-1");
  catalogue.set_manifest(body, "fixture-1");
  for (const auto& item : zrv::manifest_from_text(body).indicators) {
    catalogue.set_item_detail(item.id, zrv::indicator_summary_to_json(item));
  }
  maker.start();
  std::cout << "port " << maker.port() << "\n"
            << "manifest " << catalogue.endpoint() << "\n"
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
