// The peer tunnel client: one tunnel from this device to one there, made from the there's
// tunnel address, carried by WireGuard over UDP on the direct endpoints the address names or
// through a relay server of its "r" regions, with TCP streams through the process's lwIP stack.
//
// A client is made idle. The first Dial or Ping starts it (UDP socket, worker, the device
// address on the stack), brings the tunnel up and waits until the there answers; after that the
// tunnel stays up (WireGuard's own timers keep and renew the session) until Close.
//
// Paths: the direct endpoints ("e") are tried first, each for one handshake retry interval; the
// relay path (the first node of the address's regions that answers, reached over verified TLS,
// see relay_proto.h) comes after them, and is the only path when "e" is absent. While relayed, a
// direct handshake is tried now and then and takes over when answered; a direct path that stops
// answering moves back to the relay. An address with neither fails with ErrNoDirectPath.
//
// Thread-safety: Dial, Ping and Close may be called from several threads at once; start and
// stop are serialised inside.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform-components/peertunnel/link.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::peertunnel {

inline const Error ErrNoDirectPath =
    Error::New("peertunnel: the tunnel address names no direct endpoint or relay");
// In the chain of a Dial or Ping that ended before any handshake with the there completed (the
// context's error follows it): the tunnel never carried a packet for it.
inline const Error ErrTunnelNotUp = Error::New("tunnel not up");

struct Config {
  // The there's tunnel address text ("tc..."). A credential: never logged or put into errors.
  std::string address;
  // The device's node private key; unset: a fresh key made when the client is made.
  std::optional<tunneladdr::Key> node_key;
  // Receives one line per notable event; null discards.
  LogSink log;
  // PEM file of the CAs trusted for relay TLS; empty: the system trust store. Relay
  // certificates are verified in every case (the address's "x" flag does not change that).
  std::string relay_ca_file;
  // How often a relayed tunnel tries the direct path again; zero: 30 seconds.
  Duration direct_retry{};
  // Zero fields take the protocol's values (tests shorten them).
  wg::TimerConfig timers;
};

// The relay nodes of `address`, in order, each reached by its host name (else its IPv4, else
// its IPv6 address) on its relay port (443 when absent); nodes with no address are skipped.
std::vector<RelayTarget> RelayTargets(const tunneladdr::Address& address,
                                      const std::string& ca_file);

struct PingResult {
  double latency_seconds = 0;
  std::string endpoint;    // the there's UDP endpoint on a direct path; empty when relayed
  std::string peer_relay;  // on a relayed path the relay's endpoint text (RelayTarget::Text)
  int relay_region = 0;    // the relay's region number; 0: not through a relay server
};

class Client {
 public:
  // Parses the address (its "tunneladdr: " error on failure) and takes the key (its error for
  // an unusable key). No I/O.
  static Result<std::shared_ptr<Client>> Make(Config cfg);
  ~Client();  // Close

  // A TCP stream to `port` on the there. Blocks until connected; fails when `ctx` ends
  // (ErrCanceled or ErrDeadlineExceeded in the chain, after ErrTunnelNotUp when no handshake
  // had completed), when the there refuses the port (a
  // SysError with ECONNREFUSED in the chain) or after Close, also one that ran during the dial
  // (ErrClosed in the chain). A connect that lwIP aborts while the tunnel stays open is made
  // again from the next local port, up to four connects in all; the last one's error is
  // returned (a SysError with ECONNABORTED in the chain).
  Result<ConnPtr> Dial(const Context& ctx, uint16_t port);

  // An ICMPv6 echo to the there through the tunnel. Fails as Dial.
  Result<PingResult> Ping(const Context& ctx);

  // Stops the tunnel and closes every stream it made. Also on a client never started; a second
  // Close does nothing.
  Error Close();

  // The device's public key and in-tunnel address.
  const tunneladdr::Key& public_key() const { return public_key_; }

 private:
  Client(Config cfg, tunneladdr::Address address, tunneladdr::Key private_key,
         tunneladdr::Key public_key);
  // The started link, starting it on first use.
  Result<std::shared_ptr<Link>> Started();
  void Track(const ConnPtr& conn);
  bool closed();

  // Constant after Make.
  const Config cfg_;
  const tunneladdr::Address address_;
  const tunneladdr::Key private_key_;
  const tunneladdr::Key public_key_;

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Conn>> streams_ GUARDED_BY(mu_);
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_H_
