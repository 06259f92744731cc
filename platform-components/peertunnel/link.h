// One WireGuard link to one peer over one kernel UDP socket, joined to the process's lwIP stack:
// the device address is on the shared interface, packets lwIP sends from it to the peer's
// address are encrypted to the peer, and what the peer sends is decrypted and fed to lwIP.
// Clients (initiators, with the peer's endpoints) and responders (no endpoints: they learn the
// peer's from its handshake) are both links.
//
// A datagram pump per link (pump.h) waits on the UDP socket, the queue of packets lwIP hands
// over, the device's next timer deadline, the pacer's next release and a close event; the link
// is its policy: one peer, the choice between direct and relay paths, pacing and pings. Data
// packets leave at a rate set by the link's TCP streams' windows and round trips (pacer.h), not
// in the bursts lwIP sends them in; acknowledgements are never held. The queue holds up to about
// 1.4 MiB, and with what the pacer holds up to 16 MiB; lwIP's packets are dropped past that, and
// TCP slows down in response.
// What one wake brings is handled as a batch (pump.h), on the worker itself (no hop through
// lwIP's own thread).
//
// Thread-safety: every method may be called from any thread.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/peertunnel/pacer.h"
#include "platform-components/peertunnel/pump.h"
#include "platform-components/peertunnel/relay_client.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/wireguard/device.h"

namespace cobble::peertunnel {

struct LinkConfig {
  tunneladdr::Key private_key{};
  tunneladdr::Key peer_public_key{};
  std::optional<tunneladdr::Key> preshared_key{};
  // The peer's UDP endpoints, tried in order, each for one handshake retry interval. Empty:
  // wait for the peer to reach us.
  std::vector<tunneladdr::UDPEndpoint> endpoints{};
  // Local UDP address: an IP literal, empty for every address (IPv6 and IPv4 when the host has
  // IPv6, else IPv4 only). Port 0 picks a free port.
  std::string listen_host{};
  uint16_t listen_port = 0;
  // Relay nodes that also reach the peer, in order of preference. Non-empty: the link registers
  // its key at the first one that answers when it starts, and the relay path (endpoint text
  // RelayTarget::Text of the first node) is the last candidate after the direct endpoints.
  std::vector<RelayTarget> relays{};
  // While on the relay path with direct endpoints known, a handshake is tried directly this
  // often; an answer moves the peer back to the direct path. Zero: 30 seconds.
  Duration direct_retry{};
  // Zero fields take the protocol's values.
  wg::TimerConfig timers{};
  // Receives one line per notable event; null discards. Never given secrets.
  LogSink log{};
};

class Link : private PumpPolicy {
 public:
  // Opens the UDP socket, joins the stack (address and route) and starts the worker. Fails with
  // ErrTooManyAddresses, ErrRouteInUse, the device's key errors or the socket's SysError.
  static Result<std::unique_ptr<Link>> Start(LinkConfig cfg);
  ~Link();  // Close

  // Stops the worker, leaves the stack and closes the socket; waiting calls end with ErrClosed
  // in the chain. Idempotent.
  void Close();

  // Blocks until a session with the peer can carry packets, starting handshakes and moving on
  // to the next endpoint after each unanswered retry interval. Fails when `ctx` ends
  // (ErrCanceled or ErrDeadlineExceeded in the chain) or the link is closed (ErrClosed).
  Error WaitUp(const Context& ctx);

  // Sends ICMPv6 echo requests to the peer's address (one a second) until one is answered; the
  // round trip of the answered one. Fails as WaitUp.
  Result<Duration> Echo(const Context& ctx);

  const IPv6& local_address() const { return local_; }
  const IPv6& remote_address() const { return remote_; }
  uint16_t udp_port() const { return pump_->port(); }
  // The peer's current endpoint text, empty while unknown.
  std::string endpoint() const;
  // True when the peer's current endpoint is the relay path.
  bool relayed() const;
  // The relay node in use; REQUIRES: relays configured.
  RelayTarget relay() const { return relay_->current(); }

 private:
  Link(LinkConfig cfg, std::unique_ptr<wg::Device> device, wg::PeerId peer);
  Error Open();
  // The pump's policy, on the worker.
  void Received(std::span<const uint8_t> datagram, const std::string& source,
                MonoTime now) override;
  void Take(std::deque<Handed>& packets, MonoTime now) override;  // encrypts, paced
  void Woke(MonoTime now) override;                               // path choice
  std::optional<MonoTime> Deadline() override;                    // the pacer's next release
  void Send(const wg::Datagram& d) override { SendTo(d); }
  void Deliver(std::vector<std::vector<uint8_t>>& packets) override;  // less echo replies
  // Tells the device when `packet`, just sent, is a connection attempt the peer should answer.
  void WatchConnectionAttempt(const std::vector<uint8_t>& packet, MonoTime now);
  // The peer has been quiet long enough that it may have lost the session: handshake as soon
  // as the rate limit allows, unless it speaks first.
  void DoubtSession(MonoTime now);
  void Handle(wg::Output out) { pump_->Handle(std::move(out)); }
  void FromRelay(const tunneladdr::Key& source, std::span<const uint8_t> datagram);
  // The endpoint texts a handshake is tried on, in order: direct ones, then the relay path.
  std::vector<std::string> Candidates() const;
  // Moves between direct and relay paths when one stops answering or the other comes back.
  void ChoosePath();
  Duration DirectRetry() const;
  bool TakeEchoReply(const std::vector<uint8_t>& packet);
  void SendTo(const wg::Datagram& d);
  // The pacing rate of this link's streams in bytes per second, 0 for none; takes lwIP's core
  // lock.
  uint64_t ReadPacingRate();
  Error WaitUntilLocked(const Context& ctx, MonoTime until) REQUIRES(mu_);
  void Log(std::string_view line) const;

  // Constant after Start.
  const LinkConfig cfg_;
  const std::unique_ptr<wg::Device> device_;
  const wg::PeerId peer_;
  IPv6 local_{};
  IPv6 remote_{};
  uint16_t echo_id_ = 0;
  bool joined_ = false;     // address and route added
  std::string relay_text_;  // endpoint text of the relay path; empty without relays
  std::unique_ptr<RelayClient> relay_;
  std::unique_ptr<Pump> pump_;
  // When an initiation first went to a direct endpoint without an answer since (steady clock
  // ticks), 0 when none is outstanding.
  std::atomic<int64_t> direct_initiation_since_{0};
  // Worker-only path bookkeeping.
  MonoTime next_direct_try_{};
  size_t direct_try_ = 0;
  // Worker-only pacing.
  struct PaceState {
    // Packets from lwIP waiting for the pacer, in the order lwIP sent them.
    std::deque<std::vector<uint8_t>> paced;
    size_t paced_bytes = 0;
    Pacer pacer;
    RttFloor rtt_floor;
    MonoTime rate_read{};
  };
  PaceState pace_;

  mutable Mutex mu_;  // waiters of WaitUp and Echo
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t next_endpoint_ GUARDED_BY(mu_) = 0;
  uint16_t echo_seq_ GUARDED_BY(mu_) = 0;
  std::map<uint16_t, MonoTime> echo_replies_ GUARDED_BY(mu_);  // seq -> arrival
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_
