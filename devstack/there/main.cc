// cobble-devstack-there: a there for the devstack, on loopback.
//
//   cobble-devstack-there --name box [--listen 127.0.0.1:0] [--registry-state DIR]
//       [--forward 22=127.0.0.1:2222]... [--echo-port 7] [--sink-port 9] [--no-admission]
//       [--key privkey:...] [--peer nodekey:...]... [--ca-file FILE] [--org ORG]
//       [--services ssh,tcp:8080] [--ssh-host-key FILE] [--state-file FILE]
//       [--relay HOST:PORT]... [--relay-ca FILE] [--relay-region 1] [--no-direct]
//
// Serves a WireGuard responder on the UDP address of --listen (port 0: any free port) with the
// services of there.h on its tunnel address. --key gives the there's node private key (a
// fresh one otherwise). Devices with any node key may make a tunnel unless --peer names the
// allowed ones. The admission service checks certificates against --ca-file, by default
// DIR/ca.pem of the registry; --no-admission leaves port 7446 closed.
//
// With --registry-state, the there writes its entry (name, node key, endpoint, services, and
// --org when given) into DIR/registry.json once it listens, so the registry hands out its
// tunnel address. --services replaces the service list derived from the ports. --ssh-host-key
// names a public key file (an sshd's host key, "type base64 [comment]"), whose type and key the
// registry then reports as the there's SSH host key. Once it serves
// it writes the state file (default DIR/there-NAME.json with a registry, else none) and prints
// "ready <udp port> <node key>" on standard output. Runs until SIGINT or SIGTERM.
//
// With --relay the there also registers its node key at that devstack relay (the relay must
// list the key among its theres) and answers devices through it as well as on its UDP port;
// the relay's TLS certificate is checked against --relay-ca (default: the system trust store).
// The registry entry and the state file's tunnel address then name the relays in region
// --relay-region, and with --no-direct no UDP endpoint at all, so devices reach the there
// through a relay only.
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/flags.h"
#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/ca.h"
#include "devstack/there/registration.h"
#include "devstack/there/there.h"

namespace cobble::devstack {
namespace {

using platform::JoinPath;

// Takes every value of the repeatable flag `name` out of args ("--name V", "--name=V", and
// the single-dash forms).
std::vector<std::string> TakeRepeated(std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> values, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    bool matched = false;
    for (const std::string& p : {"--" + name, "-" + name}) {
      if (a == p && i + 1 < args.size()) {
        values.push_back(args[++i]);
        matched = true;
      } else if (a.rfind(p + "=", 0) == 0) {
        values.push_back(a.substr(p.size() + 1));
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) rest.push_back(a);
  }
  args = std::move(rest);
  return values;
}

bool TakeSwitch(std::vector<std::string>& args, const std::string& name) {
  size_t before = args.size();
  std::erase_if(args, [&](const std::string& a) { return a == "--" + name || a == "-" + name; });
  return args.size() != before;
}

Result<uint16_t> PortFlag(const std::string& flag, const std::string& text) {
  Result<uint16_t> port = ParsePort(text);
  if (!port.ok()) return Errorf("bad --%s %q: want a port number", flag, text);
  return *port;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Options {
  ThereConfig there;
  bool no_direct = false;
  std::string registry_dir;
  std::string state_file;
  std::string org;
  std::vector<std::string> services;
  std::string ssh_host_key;  // "type base64", or empty
};

// The first two fields of the first line of a public key file.
Result<std::string> ReadHostKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path));
  std::istringstream line(text.substr(0, text.find('\n')));
  std::string type, key;
  if (!(line >> type >> key)) return Errorf("--ssh-host-key %s: not a public key file", path);
  return type + " " + key;
}

Error ParseListen(const std::string& listen, ThereConfig& cfg) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("bad --listen %q: want host:port", listen);
  ASSIGN_OR_RETURN(uint16_t port, PortFlag("listen", listen.substr(colon + 1)));
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  cfg.listen_host = host;
  cfg.listen_port = port;
  return Error();
}

Error ParseKeys(const std::string& key, const std::vector<std::string>& peers, ThereConfig& cfg) {
  if (key.empty()) {
    ASSIGN_OR_RETURN(cfg.private_key, tunneladdr::NewPrivateKey());
  } else {
    Result<tunneladdr::Key> k = tunneladdr::ParsePrivateKey(key);
    if (!k.ok()) return Errorf("bad --key: %w", k.err());  // never echo the key itself
    cfg.private_key = *k;
  }
  for (const std::string& p : peers) {
    Result<tunneladdr::Key> k = tunneladdr::ParsePublicKey(p);
    if (!k.ok()) return Errorf("bad --peer %q: %w", p, k.err());
    cfg.allowed.insert(*k);
  }
  return Error();
}

Error ParseRelays(const std::vector<std::string>& relays, const std::string& ca,
                  const std::string& region_text, ThereConfig& cfg) {
  int region = 0;
  if (region_text.empty() || region_text.size() > 9 ||
      region_text.find_first_not_of("0123456789") != std::string::npos ||
      (region = std::stoi(region_text)) < 1) {
    return Errorf("bad --relay-region %q: want a region number from 1", region_text);
  }
  for (const std::string& r : relays) {
    const size_t colon = r.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return Errorf("bad --relay %q: want host:port", r);
    ASSIGN_OR_RETURN(uint16_t port, PortFlag("relay", r.substr(colon + 1)));
    peertunnel::RelayTarget t;
    t.host = r.substr(0, colon);
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = port;
    t.region = region;
    t.ca_file = ca;
    cfg.relays.push_back(std::move(t));
  }
  return Error();
}

Result<Options> ParseOptions(std::vector<std::string> args) {
  Options o;
  std::vector<std::string> forwards = TakeRepeated(args, "forward");
  std::vector<std::string> peers = TakeRepeated(args, "peer");
  std::vector<std::string> relays = TakeRepeated(args, "relay");
  o.there.admission = !TakeSwitch(args, "no-admission");
  o.no_direct = TakeSwitch(args, "no-direct");
  FlagSet flags("cobble-devstack-there");
  std::string* name = flags.String("name", "", "the there's name");
  std::string* listen = flags.String("listen", "127.0.0.1:0", "UDP `host:port` of the tunnel");
  std::string* reg = flags.String("registry-state", "", "the devstack registry's state `dir`");
  std::string* key = flags.String("key", "", "node private key, \"privkey:\" and 64 hex digits");
  std::string* echo = flags.String("echo-port", "7", "tunnel `port` of the echo service, 0 off");
  std::string* sink = flags.String("sink-port", "9", "tunnel `port` of the sink service, 0 off");
  std::string* ca = flags.String("ca-file", "", "trusted CA `file` (default DIR/ca.pem)");
  std::string* org = flags.String("org", "", "organisation of the registry entry");
  std::string* services = flags.String("services", "", "comma-separated services to register");
  std::string* state = flags.String("state-file", "", "state `file` written once serving");
  std::string* host_key =
      flags.String("ssh-host-key", "", "public key `file` the registry reports as SSH host key");
  std::string* relay_ca = flags.String("relay-ca", "", "CA `file` for the relays' TLS");
  std::string* relay_region = flags.String("relay-region", "1", "region `number` of the relays");
  RETURN_IF_ERROR(flags.Parse(args));
  if (name->empty() || name->find('/') != std::string::npos) {
    return Errorf("--name is required and may not contain \"/\"");
  }
  o.there.name = *name;
  RETURN_IF_ERROR(ParseListen(*listen, o.there));
  RETURN_IF_ERROR(ParseKeys(*key, peers, o.there));
  for (const std::string& f : forwards) {
    ASSIGN_OR_RETURN(Forward fw, ParseForward(f));
    o.there.forwards.push_back(fw);
  }
  RETURN_IF_ERROR(ParseRelays(relays, *relay_ca, *relay_region, o.there));
  if (o.no_direct && o.there.relays.empty()) return Errorf("--no-direct needs --relay");
  ASSIGN_OR_RETURN(uint16_t e, PortFlag("echo-port", *echo));
  ASSIGN_OR_RETURN(uint16_t s, PortFlag("sink-port", *sink));
  o.there.echo_port = e;
  o.there.sink_port = s;
  o.registry_dir = *reg;
  o.there.ca_file = !ca->empty()   ? *ca
                    : reg->empty() ? std::string()
                                   : JoinPath({*reg, kCACertFile});
  if (o.there.admission && o.there.ca_file.empty()) {
    return Errorf("the admission service needs --registry-state or --ca-file");
  }
  o.state_file = !state->empty() ? *state
                 : reg->empty()  ? std::string()
                                 : JoinPath({*reg, "there-" + *name + ".json"});
  o.org = *org;
  o.services = services->empty() ? ServicesFor(o.there) : SplitComma(*services);
  if (!host_key->empty()) {
    ASSIGN_OR_RETURN(o.ssh_host_key, ReadHostKey(*host_key));
  }
  return o;
}

int Run(std::vector<std::string> args) {
  Result<Options> opts = ParseOptions(std::move(args));
  if (!opts.ok()) {
    if (Is(opts.err(), ErrHelp)) {
      std::fprintf(stderr,
                   "  -forward PORT=HOST:PORT\n    \tcarry tunnel PORT to a local TCP service "
                   "(repeatable)\n"
                   "  -peer nodekey:...\n    \tallow only these device keys (repeatable; none: "
                   "any key)\n"
                   "  -no-admission\n    \tno admission service: port 7446 refuses "
                   "connections\n"
                   "  -relay HOST:PORT\n    \talso answer devices through this relay "
                   "(repeatable)\n"
                   "  -no-direct\n    \tregister no UDP endpoint: devices come through a "
                   "relay\n");
      return 0;
    }
    std::fprintf(stderr, "cobble-devstack-there: %s\n", opts.err().Text().c_str());
    return 2;
  }
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  opts->there.log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  Result<std::unique_ptr<There>> there = There::Start(opts->there);
  if (!there.ok()) {
    std::fprintf(stderr, "cobble-devstack-there: %s\n", there.err().Text().c_str());
    return 1;
  }
  const std::string node_key = tunneladdr::FormatPublicKey((*there)->public_key());
  // What devices are told: the UDP endpoint unless --no-direct, and the relays.
  std::vector<std::string> endpoints;
  if (!opts->no_direct) endpoints.push_back((*there)->endpoint());
  const std::vector<peertunnel::RelayTarget>& relays = opts->there.relays;
  if (!opts->registry_dir.empty()) {
    ThereEntry entry;
    entry.name = opts->there.name;
    entry.org_id = opts->org;
    entry.node_key = node_key;
    entry.endpoints = endpoints;
    entry.relays = RelayEntries(relays);
    entry.relay_region = relays.empty() ? 0 : relays.front().region;
    entry.services = opts->services;
    entry.ssh_host_key = opts->ssh_host_key;
    if (Error err = RegisterThere(opts->registry_dir, entry); !err.ok()) {
      std::fprintf(stderr, "cobble-devstack-there: register: %s\n", err.Text().c_str());
      return 1;
    }
  }
  if (!opts->state_file.empty()) {
    ThereState st;
    st.name = opts->there.name;
    st.node_key = node_key;
    st.udp_port = (*there)->udp_port();
    st.endpoint = (*there)->endpoint();
    st.tunnel_address = TunnelAddress((*there)->public_key(), endpoints, relays);
    st.tunnel_ip = tunneladdr::TunnelIPv6Text((*there)->public_key());
    st.admission = opts->there.admission;
    st.services = opts->services;
    if (Error err = WriteThereState(opts->state_file, st); !err.ok()) {
      std::fprintf(stderr, "cobble-devstack-there: state file: %s\n", err.Text().c_str());
      return 1;
    }
  }
  std::printf("ready %u %s\n", (*there)->udp_port(), node_key.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*there)->Close();
  return 0;
}

}  // namespace
}  // namespace cobble::devstack

int main(int argc, char** argv) {
  return cobble::devstack::Run(std::vector<std::string>(argv + 1, argv + argc));
}
