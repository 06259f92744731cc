// A there for tests: a WireGuard responder on 127.0.0.1 with an lwIP TCP echo service on its
// in-tunnel address, run as a child process so that the device under test and this there have
// separate lwIP stacks and every byte between them really crosses the tunnel.
//
//   peertunnel_test_there --key privkey:... --peer nodekey:... [--psk <64 hex>] [--echo 7]
//                         [--banner 22] [--relay host:port --relay-ca ca.pem [--relay-region 1]]
//
// With --banner it also serves a port that writes one line ("banner\n") and ends its sending
// side first, as an SSH server opens a connection; the there's end of such a connection then
// waits out TIME_WAIT.
//
// With --relay it also registers its node key at that relay and answers through it as well as
// on its UDP port.
//
// Prints "ready <udp port>" on standard output once it listens; exits when standard input
// reaches its end (the test closed it or died).
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/flags.h"
#include "platform-components/peertunnel/link.h"
#include "platform-components/peertunnel/stream.h"
#include "platform-components/tunneladdr/nodekey.h"

using namespace cobble;

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "peertunnel_test_there: %s\n", what.c_str());
  return 1;
}

// Echoes until the end of the stream, then ends its own sending side.
void Echo(ConnPtr c) {
  Copy(*c, *c).err().Ignore();  // until the end of the stream or the first failure
  c->CloseWrite().Ignore();
  c->Close().Ignore();
}

// Writes the banner, ends its sending side, and closes once the device has ended its own.
void Banner(ConnPtr c) {
  static constexpr char kLine[] = "banner\n";
  if (c->Write(kLine, sizeof kLine - 1).ok() && c->CloseWrite().ok()) {
    char buf[256];
    for (;;) {
      Result<size_t> n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  }
  c->Close().Ignore();
}

// Accepts until the listener is closed, each connection on a thread of its own.
void Serve(peertunnel::StreamListener* l, void (*handle)(ConnPtr)) {
  for (;;) {
    Result<ConnPtr> c = l->Accept();
    if (!c.ok()) return;
    std::thread(handle, *c).detach();
  }
}

bool ParseHexKey(const std::string& hex, tunneladdr::Key* out) {
  Result<tunneladdr::Key> k = tunneladdr::ParsePrivateKey("privkey:" + hex);
  if (!k.ok()) return false;
  *out = *k;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("peertunnel_test_there");
  std::string* key = flags.String("key", "", "this there's private key");
  std::string* peer = flags.String("peer", "", "the device's public key");
  std::string* psk = flags.String("psk", "", "pre-shared key, 64 hex digits");
  std::string* echo = flags.String("echo", "7", "TCP echo port");
  std::string* banner = flags.String("banner", "", "TCP port that writes a line and closes");
  std::string* relay = flags.String("relay", "", "relay host:port to register at");
  std::string* relay_ca = flags.String("relay-ca", "", "CA file for the relay's TLS");
  std::string* relay_region = flags.String("relay-region", "1", "the relay's region number");
  if (!flags.Parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return 2;

  peertunnel::LinkConfig cfg;
  cfg.listen_host = "127.0.0.1";
  Result<tunneladdr::Key> k = tunneladdr::ParsePrivateKey(*key);
  Result<tunneladdr::Key> p = tunneladdr::ParsePublicKey(*peer);
  if (!k.ok() || !p.ok()) return Die("bad --key or --peer");
  cfg.private_key = *k;
  cfg.peer_public_key = *p;
  if (!psk->empty()) {
    tunneladdr::Key psk_key;
    if (!ParseHexKey(*psk, &psk_key)) return Die("bad --psk");
    cfg.preshared_key = psk_key;
  }
  if (!relay->empty()) {
    const size_t colon = relay->rfind(':');
    if (colon == std::string::npos) return Die("bad --relay");
    peertunnel::RelayTarget t;
    t.host = relay->substr(0, colon);
    t.port = static_cast<uint16_t>(std::stoi(relay->substr(colon + 1)));
    t.region = std::stoi(*relay_region);
    t.ca_file = *relay_ca;
    cfg.relays.push_back(t);
  }
  Result<std::unique_ptr<peertunnel::Link>> link = peertunnel::Link::Start(std::move(cfg));
  if (!link.ok()) return Die(link.err().Text());
  Result<std::unique_ptr<peertunnel::StreamListener>> listener = peertunnel::StreamListener::Listen(
      (*link)->local_address(), static_cast<uint16_t>(std::stoi(*echo)));
  if (!listener.ok()) return Die(listener.err().Text());

  std::thread(Serve, listener->get(), Echo).detach();
  std::unique_ptr<peertunnel::StreamListener> banner_listener;
  if (!banner->empty()) {
    Result<std::unique_ptr<peertunnel::StreamListener>> bl = peertunnel::StreamListener::Listen(
        (*link)->local_address(), static_cast<uint16_t>(std::stoi(*banner)));
    if (!bl.ok()) return Die(bl.err().Text());
    banner_listener = std::move(*bl);
    std::thread(Serve, banner_listener.get(), Banner).detach();
  }

  std::printf("ready %u\n", (*link)->udp_port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // echo threads may be mid-stream; the test is done with them
}
