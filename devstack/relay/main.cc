// cobble-devstack-relay: the devstack relay on loopback.
//
//   cobble-devstack-relay --cert server.pem --key server-key.pem --registry-ca <state>/ca.pem
//                         [--host 127.0.0.1] [--port 0] [--theres nodekey:...,nodekey:...]
//   cobble-devstack-relay --registry-state <state> [--host ...] [--port ...] [--theres ...]
//
// With --registry-state (the devstack registry's state directory, whose CA must exist) the relay
// issues its own TLS certificate (localhost, 127.0.0.1, ::1; one day) from that CA, writing
// "relay-tls.pem" and "relay-tls.key" there, and trusts "ca.pem" there for relay certificates;
// devices then trust the relay through that same "ca.pem".
//
// Prints "listening <port>" once it accepts connections; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/time.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/files.h"
#include "devstack/relay/relay.h"

using namespace cobble;

namespace {

// Issues the relay's TLS certificate from the devstack registry CA in `dir`; points the file
// flags at what it wrote.
Error IssueOwnTLS(const std::string& dir, std::string* cert, std::string* key, std::string* ca) {
  const std::string ca_file = platform::JoinPath({dir, std::string(devstack::kCACertFile)});
  if (!platform::ReadFile(ca_file).ok()) {
    return Errorf("--registry-state: no registry CA in %s (start the registry first)", dir);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<devstack::CA> registry_ca,
                   devstack::CA::LoadOrCreate(dir, Time::Now()));
  ASSIGN_OR_RETURN(
      devstack::CA::ServerCert issued,
      registry_ca->IssueServerCert({"localhost", "127.0.0.1", "::1"}, Time::Now(), 24 * kHour));
  *cert = platform::JoinPath({dir, "relay-tls.pem"});
  *key = platform::JoinPath({dir, "relay-tls.key"});
  *ca = ca_file;
  RETURN_IF_ERROR(devstack::WriteFileAtomic(*cert, issued.cert_pem + registry_ca->CertPEM(), 0644));
  return devstack::WriteFileAtomic(*key, issued.key_pem, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("cobble-devstack-relay");
  std::string* cert = flags.String("cert", "", "TLS certificate chain (PEM)");
  std::string* key = flags.String("key", "", "TLS private key (PEM)");
  std::string* ca = flags.String("registry-ca", "", "the registry's CA certificate (PEM)");
  std::string* host = flags.String("host", "127.0.0.1", "listening address");
  std::string* port = flags.String("port", "0", "listening port");
  std::string* theres = flags.String("theres", "", "comma-separated node keys of theres");
  std::string* state = flags.String("registry-state", "", "issue TLS from the registry CA here");
  if (!flags.Parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return 2;
  if (!state->empty()) {
    if (Error err = IssueOwnTLS(*state, cert, key, ca); !err.ok()) {
      std::fprintf(stderr, "cobble-devstack-relay: %s\n", err.Text().c_str());
      return 1;
    }
  }

  devrelay::Config cfg;
  cfg.cert_file = *cert;
  cfg.key_file = *key;
  cfg.registry_ca_file = *ca;
  cfg.host = *host;
  Result<uint16_t> listen_port = ParsePort(*port);
  if (!listen_port.ok()) {
    std::fprintf(stderr, "cobble-devstack-relay: --port: %s\n", listen_port.err().Text().c_str());
    return 2;
  }
  cfg.port = *listen_port;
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
