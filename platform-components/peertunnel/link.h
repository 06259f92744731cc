// One WireGuard link to one peer over one kernel UDP socket, joined to the process's lwIP stack:
// the device address is on the shared interface, packets lwIP sends from it to the peer's
// address are encrypted to the peer, and what the peer sends is decrypted and fed to lwIP.
// Clients (initiators, with the peer's endpoints) and responders (no endpoints: they learn the
// peer's from its handshake) are both links.
//
// A worker thread per link waits in poll(2) on the UDP socket, the queue of packets lwIP hands
// over, the device's next timer deadline and a close event. The queue holds up to 1024 packets
// (about 1.4 MiB); lwIP's packets are dropped past that, and TCP slows down in response.
//
// Thread-safety: every method may be called from any thread.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/wireguard/device.h"

namespace cobble::peertunnel {

using LogSink = std::function<void(std::string_view line)>;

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
  // Zero fields take the protocol's values.
  wg::TimerConfig timers{};
  // Receives one line per notable event; null discards. Never given secrets.
  LogSink log{};
};

class Link {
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
  uint16_t udp_port() const { return udp_port_; }
  // The peer's current endpoint text, empty while unknown.
  std::string endpoint() const;

 private:
  Link(LinkConfig cfg, std::unique_ptr<wg::Device> device, wg::PeerId peer);
  Error Open();
  void Enqueue(std::vector<uint8_t> packet);  // the route's sink
  void Run();
  void ReadDatagrams();
  void DrainQueue();
  void Handle(wg::Output out);
  bool TakeEchoReply(const std::vector<uint8_t>& packet);
  void SendTo(const wg::Datagram& d);
  int PollTimeoutMs() const;
  Error WaitUntilLocked(const Context& ctx, MonoTime until) REQUIRES(mu_);
  void Log(std::string_view line) const;

  // Constant after Start.
  const LinkConfig cfg_;
  const std::unique_ptr<wg::Device> device_;
  const wg::PeerId peer_;
  IPv6 local_{};
  IPv6 remote_{};
  int udp_fd_ = -1;
  int udp_family_ = 0;
  uint16_t udp_port_ = 0;
  int queue_fd_ = -1;  // eventfd: the queue went from empty to non-empty
  int close_fd_ = -1;  // eventfd: stop the worker
  uint16_t echo_id_ = 0;
  bool joined_ = false;  // address and route added
  std::thread worker_;

  Mutex queue_mu_;  // taken inside the stack's route lock; nothing else is taken under it
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(queue_mu_);
  uint64_t queue_drops_ GUARDED_BY(queue_mu_) = 0;

  mutable Mutex mu_;  // waiters of WaitUp and Echo
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t next_endpoint_ GUARDED_BY(mu_) = 0;
  uint16_t echo_seq_ GUARDED_BY(mu_) = 0;
  std::map<uint16_t, MonoTime> echo_replies_ GUARDED_BY(mu_);  // seq -> arrival
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_LINK_H_
