// The there's WireGuard responder: one static key, one UDP socket and any number of device
// peers, joined to the process's lwIP stack. The there's tunnel address (derived from its
// public key) is put on the stack's interface; each admitted device gets a route from that
// address to the device's own tunnel address, so streams accepted on the there's address are
// carried to the right peer.
//
// Peers are learnt from their first handshake initiation: the initiation names the device's
// static key, and the device is added as a peer when the allowlist holds that key, or for any
// key when the allowlist is empty ("open", the demo's default). A device may only send from
// its own tunnel address (its allowed IP is that /128), so the source address of a stream
// identifies the device's key; PeerKey answers that lookup.
//
// With relay nodes configured, the responder also registers its node key at the first relay that
// answers (relay_client.h) and serves devices that reach it through there: a device may first
// appear through the relay, and each peer follows the path of its latest authenticated message,
// so a device that moves between its direct path and the relay keeps its tunnel.
//
// Its socket, worker and batches are the peer tunnel's datagram pump (pump.h), as under the
// client link; the responder is the pump's policy for many peers, adding each from its first
// initiation. What the relay client's thread receives is handled on that thread, at once.
//
// Thread-safety: every method may be called from any thread.
#ifndef COBBLE_DEVSTACK_THERE_RESPONDER_H_
#define COBBLE_DEVSTACK_THERE_RESPONDER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform-components/peertunnel/link.h"
#include "platform-components/peertunnel/pump.h"
#include "platform-components/peertunnel/relay_client.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "platform-components/wireguard/device.h"
#include "platform-components/wireguard/noise.h"

namespace cobble::devstack {

struct ResponderConfig {
  tunneladdr::Key private_key{};
  // Local UDP address, an IP literal ("127.0.0.1" when empty); port 0 picks a free port.
  std::string listen_host{};
  uint16_t listen_port = 0;
  // Device public keys allowed to make a tunnel; empty: any key (open).
  std::set<tunneladdr::Key> allowed{};
  // Relay nodes to register at and answer devices through as well, in order of preference;
  // empty: the UDP socket only.
  std::vector<peertunnel::RelayTarget> relays{};
  // Zero fields take the protocol's values.
  wg::TimerConfig timers{};
  // One line per notable event; null discards. Never given secrets.
  peertunnel::LogSink log{};
};

class Responder : private peertunnel::PumpPolicy {
 public:
  // Opens the socket, puts the there's address on the stack and starts the worker. Fails with
  // the key's error, the socket's SysError or the stack's ErrTooManyAddresses.
  static Result<std::unique_ptr<Responder>> Start(ResponderConfig cfg);
  ~Responder();  // Close

  // Stops the worker and leaves the stack; streams on the there's address stop moving.
  // Idempotent.
  void Close();

  const tunneladdr::Key& public_key() const { return public_key_; }
  const peertunnel::IPv6& address() const { return local_; }
  uint16_t udp_port() const { return pump_->port(); }
  // The node key of the device whose tunnel address is `device_address`, when it is a peer.
  std::optional<tunneladdr::Key> PeerKey(const peertunnel::IPv6& device_address) const;

 private:
  Responder(ResponderConfig cfg, std::unique_ptr<wg::Device> device, wg::StaticIdentity id);
  Error Open();
  // The pump's policy, on the worker.
  void Received(std::span<const uint8_t> datagram, const std::string& source,
                MonoTime now) override;
  void Take(std::deque<peertunnel::Handed>& packets, MonoTime now) override;  // encrypts them
  void Send(const wg::Datagram& d) override { SendTo(d); }
  void MaybeAddPeer(const uint8_t* data, size_t len);
  // A datagram the relay carried from node `source` (on the relay client's thread).
  void FromRelay(const tunneladdr::Key& source, std::span<const uint8_t> datagram);
  void Handle(wg::Output out) { pump_->Handle(std::move(out)); }
  void SendTo(const wg::Datagram& d);
  void Log(const std::string& line) const;

  // Constant after Start.
  const ResponderConfig cfg_;
  const std::unique_ptr<wg::Device> device_;
  const wg::StaticIdentity identity_;
  tunneladdr::Key public_key_{};
  peertunnel::IPv6 local_{};
  bool joined_ = false;
  std::string relay_text_;  // endpoint text of the relay path; empty without relays
  std::unique_ptr<peertunnel::RelayClient> relay_;  // null without relays
  std::unique_ptr<peertunnel::Pump> pump_;

  // Serialises adding peers, which both the worker and the relay client's thread do.
  Mutex add_mu_;

  // Written under add_mu_; read by PeerKey from any thread. Not taken under queue_mu_.
  mutable Mutex peers_mu_;
  std::map<peertunnel::IPv6, tunneladdr::Key> peers_ GUARDED_BY(peers_mu_);
  bool closed_ GUARDED_BY(peers_mu_) = false;
};

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_THERE_RESPONDER_H_
