// The datagram pump under a WireGuard device: one kernel UDP socket and a worker thread that
// waits in ppoll(2) on it, on the queue of packets lwIP hands over, on the device's next timer,
// on its owner's own deadline and on a stop event. Its owner (a device link, the devstack
// responder) supplies only the peer policy: what a datagram from the socket means, what becomes
// of the packets taken from the queue, which path a datagram not batched here takes.
//
// What one wake brings is handled as a batch: datagrams are read several to a recvmmsg and sent
// several to a sendmmsg, a run of same-sized datagrams to one address as one segmented send
// where the kernel takes it (split back into datagrams before they reach the receiver), and the
// packets decrypted from them go to lwIP under one hold of its core lock, on the worker itself.
// A system call per datagram and a core-lock hold per packet were where a bulk transfer spent
// the worker's time. A socket on every address carries IPv4 peers as IPv4-mapped addresses;
// endpoint texts stay plain IPv4 either way.
//
// Thread-safety: Enqueue, SetQueueBytes, Wake, Handle, SendNow and the accessors may be called
// from any thread; the policy runs on the worker (Send and Deliver also on whatever thread
// called Handle).
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PUMP_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PUMP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/wireguard/device.h"

namespace cobble::peertunnel {

using LogSink = std::function<void(std::string_view line)>;

// A packet lwIP handed over for one of the device's peers.
struct Handed {
  wg::PeerId peer = 0;
  std::vector<uint8_t> packet{};
};

// The owner's decisions. Received, Take, Woke and Deadline run on the worker only.
class PumpPolicy {
 public:
  virtual ~PumpPolicy() = default;
  // One datagram read from the socket, from the endpoint text `source`.
  virtual void Received(std::span<const uint8_t> datagram, const std::string& source,
                        MonoTime now) = 0;
  // What the hand-over queue held (perhaps nothing), in the order it was handed over; once per
  // batch, after lwIP's input.
  virtual void Take(std::deque<Handed>& packets, MonoTime now) = 0;
  // Once per wake, after the socket, the queue and the device's timers had their turn.
  virtual void Woke(MonoTime /*now*/) {}
  // When the worker must wake for the owner besides the device's timers; null: never.
  virtual std::optional<MonoTime> Deadline() { return std::nullopt; }
  // A datagram of Handle's that the pump does not batch: not a transport message, not to a UDP
  // endpoint, or not handled on the worker. Runs on the thread that called Handle.
  virtual void Send(const wg::Datagram& d) = 0;
  // Decrypted packets for lwIP, on the thread that called Handle (the worker: at the batch's
  // end). The default inputs them to the process's stack.
  virtual void Deliver(std::vector<std::vector<uint8_t>>& packets);
};

struct PumpConfig {
  // Starts log lines and error texts ("peertunnel", "there").
  std::string name = "peertunnel";
  // Local UDP address, an IP literal; empty for every address (IPv6 and IPv4 when the host has
  // IPv6, else IPv4 only). Port 0 picks a free port.
  std::string listen_host{};
  uint16_t listen_port = 0;
  // Whose timers the worker waits for and runs (Tick); null for none. Not owned; outlives the
  // pump's worker.
  wg::Device* device = nullptr;
  // Not owned; outlives the pump. Required.
  PumpPolicy* policy = nullptr;
  // The policy's Woke runs at least this often; zero: only when something else wakes the
  // worker, and the device's timers are looked at at least once a minute.
  Duration wake_every{};
  // Bounds of the hand-over queue; a packet past either is dropped. Zero: no bound.
  size_t queue_bytes = 0;
  size_t queue_packets = 0;
  // One line per notable event; null discards.
  LogSink log{};
};

class Pump {
 public:
  // Opens and binds the socket, with room for bursts of several streams' windows. Fails with
  // the socket's SysError, or when listen_host is not an IP literal.
  static Result<std::unique_ptr<Pump>> Open(PumpConfig cfg);
  ~Pump();  // Close

  // Starts the worker. REQUIRES: not started.
  void Start();
  // Stops the worker and waits for it; the socket stays open (other threads may still Handle
  // and SendNow). Idempotent.
  void Stop();
  // Stops the worker and closes the socket. Idempotent; not concurrently with itself. Wake and
  // SendNow may still be called afterwards from other threads: they do nothing (SendNow: false).
  void Close();

  uint16_t port() const { return port_; }
  int family() const { return family_; }  // AF_INET or AF_INET6

  // Hands `packet` for `peer` to the worker. False, dropping it, when the queue is at a bound:
  // TCP slows down in response. Never blocks; safe inside a stack sink.
  bool Enqueue(wg::PeerId peer, std::vector<uint8_t> packet);
  // The queue's byte bound from now on; zero takes nothing.
  void SetQueueBytes(size_t bytes) { queue_bytes_limit_.store(bytes, std::memory_order_relaxed); }
  // Wakes the worker: a new device deadline, say.
  void Wake();

  // The device's output. On the worker, transport datagrams to UDP endpoints wait for the end
  // of the batch and the delivered packets for one lwIP input; elsewhere the policy's Send and
  // Deliver get them at once.
  void Handle(wg::Output out);
  // Sends `d` now to its UDP endpoint text. False when the text is not a UDP endpoint or this
  // socket cannot reach it. A full socket buffer drops the datagram, as a congested network
  // would.
  bool SendNow(const wg::Datagram& d);
  // Datagrams batched on the worker and not yet sent; worker only.
  size_t batched() const;
  // True on this pump's worker thread.
  bool OnWorker() const;

 private:
  struct Batch;

  explicit Pump(PumpConfig cfg);
  Error Bind();
  void Run();
  std::optional<timespec> WaitTime() const;
  void ReadDatagrams();
  void TakeQueue();
  void Settle();  // the batch's end: lwIP's input, then the queue, then the datagrams
  void Log(std::string_view line) const;

  // Constant after Open.
  const PumpConfig cfg_;
  int fd_ = -1;
  int family_ = 0;
  uint16_t port_ = 0;
  int queue_fd_ = -1;  // eventfd: the queue went from empty to non-empty, or Wake
  int stop_fd_ = -1;   // eventfd: stop the worker
  std::thread worker_;
  bool closed_ = false;                       // owner only
  std::unique_ptr<Batch> batch_;              // worker only
  std::atomic<size_t> queue_bytes_limit_{0};  // SIZE_MAX: none

  // Held around every use of the descriptors from outside the worker and around closing them.
  Mutex fd_mu_;
  bool fds_closed_ GUARDED_BY(fd_mu_) = false;

  Mutex queue_mu_;  // taken inside the stack's route lock; nothing else is taken under it
  std::deque<Handed> queue_ GUARDED_BY(queue_mu_);
  size_t queue_bytes_ GUARDED_BY(queue_mu_) = 0;
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_PUMP_H_
