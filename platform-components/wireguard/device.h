// A WireGuard device without I/O: our static key, its peers, their handshakes, sessions and
// timers. The caller moves bytes: it hands in received UDP payloads, IP packets to send and the
// current monotonic time, and gets back datagrams to send and decrypted IP packets to deliver.
// Endpoints are opaque text the caller chooses ("192.0.2.1:51820", a relay name, ...); the
// device only stores them, uses them as the cookie's address, and follows a peer to the source
// of its latest authenticated message.
//
// Thread-safety: every method may be called from any thread; one mutex serialises them and is
// never held across a callback (there are none).
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_DEVICE_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_DEVICE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/wireguard/crypto.h"
#include "platform-components/wireguard/noise.h"
#include "platform-components/wireguard/session.h"
#include "platform-components/wireguard/timers.h"

namespace cobble::wg {

// AddPeer was given a public key that is already a peer, or our own.
inline const Error ErrDuplicatePeer = Error::New("wireguard: duplicate peer public key");

// An address prefix: IPv4 when v4, IPv6 otherwise (for IPv4 only addr[0..3] count).
struct IPPrefix {
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool v4 = false;
  bool Contains(Bytes address) const;  // `address` is 4 or 16 bytes
};

struct DeviceConfig {
  Key private_key{};      // required; the all-zero key is refused
  TimerConfig timers{};   // zero fields take the protocol's values
  size_t mtu = 0;         // inner MTU for padding; 0 means kDefaultMTU
  size_t max_queued = 0;  // packets held per peer while no session is usable; 0 means 1024
  // Wall clock for handshake timestamps; null means the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock{};
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};     // all zero: none
  std::string endpoint{};  // empty: unknown until the peer sends to us
  // Inner source addresses accepted from this peer; packets from others are dropped. Empty
  // accepts nothing.
  std::vector<IPPrefix> allowed_ips{};
};

using PeerId = uint32_t;

struct Datagram {
  std::string endpoint{};
  std::vector<uint8_t> data{};
};
struct Delivered {
  PeerId peer = 0;
  std::vector<uint8_t> packet{};  // one IP packet, padding removed
};
struct Output {
  std::vector<Datagram> send{};
  std::vector<Delivered> deliver{};
};

struct PeerStatus {
  bool session = false;  // a keypair can send now
  std::optional<MonoTime> last_handshake{};
  // When the peer's last authenticated message (handshake, data or keepalive) arrived.
  std::optional<MonoTime> last_received{};
  std::string endpoint{};
  uint64_t tx_bytes = 0;  // datagram bytes sent and received, handshakes included
  uint64_t rx_bytes = 0;
  uint64_t handshakes = 0;     // sessions established (either role)
  uint32_t current_index = 0;  // local index of the sending keypair, 0 when none
};

class Device {
 public:
  // ErrBadKey for an all-zero private key.
  static Result<std::unique_ptr<Device>> Make(DeviceConfig cfg);
  ~Device();

  const Key& public_key() const { return identity_.public_key(); }

  // ErrDuplicatePeer; ErrBadKey when the peer's key is unusable with ours.
  Result<PeerId> AddPeer(PeerConfig cfg);
  void SetEndpoint(PeerId peer, std::string endpoint);

  // Encrypts `packet` to `peer`. Without a usable session the packet is queued (the oldest
  // dropped past max_queued) and a handshake started, rate limited to one initiation per
  // rekey_timeout. Also rekeys an aging session. Unknown peers are ignored.
  Output Send(PeerId peer, Bytes packet, MonoTime now);
  // Starts a handshake with `peer` unless one was sent within rekey_timeout.
  Output Connect(PeerId peer, MonoTime now);
  // Says that what was just sent to `peer` is answered at once by a peer that holds the session
  // (a connection attempt). Should nothing authenticated arrive from it within reply_timeout,
  // Tick starts a handshake (within the rate limit): a peer that restarted with the same key
  // drops our transport messages silently, and the protocol's own timers would only notice
  // after keepalive_timeout + rekey_timeout. Nothing without a usable session, where a
  // handshake is under way anyway.
  void ExpectReply(PeerId peer, MonoTime now);
  // The same for a peer already in doubt (it has been quiet for long): the handshake is due at
  // once, and Tick starts it as soon as the rate limit allows unless the peer speaks first.
  // Connect still sends one at once where the limit allows.
  void DoubtSession(PeerId peer, MonoTime now);
  // Processes one received UDP payload from `source`. Invalid, unauthenticated, replayed and
  // unexpected messages are dropped silently (they are outside input).
  Output Receive(Bytes datagram, const std::string& source, MonoTime now);
  // Acts on expired timers: retransmissions, keepalives, dead-peer rekeys, key wiping.
  Output Tick(MonoTime now);
  // When Tick next has work, if ever.
  std::optional<MonoTime> NextDeadline() const;

  // Under load, initiations and responses without a valid mac2 get a cookie reply instead of
  // being processed.
  void SetUnderLoad(bool under_load);

  // A snapshot of `peer` at `now`; the zero status for an unknown peer.
  PeerStatus Status(PeerId peer, MonoTime now) const;

 private:
  struct Peer;
  explicit Device(DeviceConfig cfg, StaticIdentity identity);

  void SendInitiation(Peer& p, MonoTime now, Output& out) REQUIRES(mu_);
  void BeginHandshake(Peer& p, MonoTime now, Output& out) REQUIRES(mu_);
  bool Usable(const Keypair* kp, MonoTime now) const;
  void SendOn(Peer& p, Keypair& kp, Bytes packet, MonoTime now, Output& out) REQUIRES(mu_);
  void FlushQueue(Peer& p, MonoTime now, Output& out) REQUIRES(mu_);
  void MaybeRekeyOnSend(Peer& p, const Keypair& kp, MonoTime now, Output& out) REQUIRES(mu_);
  void Emit(Peer& p, std::vector<uint8_t> data, const std::string& to, Output& out);

  void OnInitiation(Bytes msg, const std::string& source, MonoTime now, Output& out) REQUIRES(mu_);
  void OnResponse(Bytes msg, const std::string& source, MonoTime now, Output& out) REQUIRES(mu_);
  void OnCookieReply(Bytes msg, MonoTime now) REQUIRES(mu_);
  void OnTransport(Bytes msg, const std::string& source, MonoTime now, Output& out) REQUIRES(mu_);
  bool NeedsCookie(Bytes msg, const std::string& source, MonoTime now, Output& out) REQUIRES(mu_);
  void Deliver(Peer& p, const std::vector<uint8_t>& plaintext, Output& out);
  void ConfirmNext(Peer& p, MonoTime now, Output& out) REQUIRES(mu_);
  void TickPeer(Peer& p, MonoTime now, Output& out) REQUIRES(mu_);

  uint32_t NewIndex(PeerId peer) REQUIRES(mu_);
  void DropIndex(uint32_t index) REQUIRES(mu_);
  void DropKeypair(std::unique_ptr<Keypair>& kp) REQUIRES(mu_);
  void DropPending(Peer& p) REQUIRES(mu_);
  Peer* Find(PeerId id) REQUIRES(mu_);
  const Peer* Find(PeerId id) const REQUIRES(mu_);
  Peer* FindByIndex(uint32_t index) REQUIRES(mu_);

  // Constant after construction.
  const DeviceConfig cfg_;  // defaults filled
  const StaticIdentity identity_;

  mutable Mutex mu_;
  CookieChecker cookies_ GUARDED_BY(mu_);
  bool under_load_ GUARDED_BY(mu_) = false;
  std::map<PeerId, std::unique_ptr<Peer>> peers_ GUARDED_BY(mu_);
  std::map<Key, PeerId> by_key_ GUARDED_BY(mu_);
  // Every live local index (pending initiation or keypair) to the peer it belongs to.
  std::unordered_map<uint32_t, PeerId> indexes_ GUARDED_BY(mu_);
  PeerId next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_DEVICE_H_
