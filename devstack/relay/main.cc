// cobble-devstack-relay: the devstack relay on loopback.
//
//   cobble-devstack-relay --cert server.pem --key server-key.pem --registry-ca <state>/ca.pem
//                         [--host 127.0.0.1] [--port 0] [--theres nodekey:...,nodekey:...]
//
// Prints "listening <port>" once it accepts connections; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "devstack/relay/relay.h"

using namespace cobble;

int main(int argc, char** argv) {
  FlagSet flags("cobble-devstack-relay");
  std::string* cert = flags.String("cert", "", "TLS certificate chain (PEM)");
  std::string* key = flags.String("key", "", "TLS private key (PEM)");
  std::string* ca = flags.String("registry-ca", "", "the registry's CA certificate (PEM)");
  std::string* host = flags.String("host", "127.0.0.1", "listening address");
  std::string* port = flags.String("port", "0", "listening port");
  std::string* theres = flags.String("theres", "", "comma-separated node keys of theres");
  if (!flags.Parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return 2;

  devrelay::Config cfg;
  cfg.cert_file = *cert;
  cfg.key_file = *key;
  cfg.registry_ca_file = *ca;
  cfg.host = *host;
  cfg.port = static_cast<uint16_t>(std::stoi(*port));
  std::stringstream list(*theres);
  for (std::string k; std::getline(list, k, ',');) {
    if (k.empty()) continue;
    Result<tunneladdr::Key> parsed = tunneladdr::ParsePublicKey(k);
    if (!parsed.ok()) {
      std::fprintf(stderr, "cobble-devstack-relay: --theres: %s\n", parsed.err().Text().c_str());
      return 2;
    }
    cfg.there_keys.push_back(*parsed);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Result<std::unique_ptr<devrelay::Relay>> relay = devrelay::Relay::Start(std::move(cfg));
  if (!relay.ok()) {
    std::fprintf(stderr, "cobble-devstack-relay: %s\n", relay.err().Text().c_str());
    return 1;
  }
  std::printf("listening %u\n", (*relay)->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->Stop();
  return 0;
}
