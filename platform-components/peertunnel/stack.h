// The process-wide user-space TCP/IP stack that every peer tunnel of this process shares: lwIP
// with one layer-3 network interface. Each tunnel adds its device address to that interface and
// a route for its (device address, there address) pair; packets lwIP sends are handed to the
// route's sink, and packets a tunnel decrypts are fed back in with Input.
//
// lwIP starts on the first call to Get and lives until the process exits. Inner MTU 1420.
//
// Thread-safety: every method may be called from any thread, but never while holding lwIP's core
// lock or from inside a sink (sinks run with the core lock held).
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STACK_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STACK_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace cobble::peertunnel {

using IPv6 = std::array<uint8_t, 16>;

inline constexpr size_t kMTU = 1420;

// The interface holds six IPv6 addresses; each distinct device address in use takes one.
inline const Error ErrTooManyAddresses =
    Error::New("peertunnel: too many node keys in use in this process");
// A route for the same (device, there) pair is in use by another tunnel of this process.
inline const Error ErrRouteInUse =
    Error::New("peertunnel: a tunnel from this node key to this there is already up");

// Receives one IPv6 packet that lwIP sends. Runs with lwIP's core lock held, on the tcpip thread
// or on an application thread inside an lwIP socket call: it must not block and must not call
// into lwIP. It owns the packet it is given.
using PacketSink = std::function<void(std::vector<uint8_t> packet)>;

class Stack {
 public:
  // The stack, started on first use (tcpip_init, the interface up and default).
  static Stack& Get();

  // Adds `addr` to the interface as a preferred address (no duplicate detection: the address
  // is derived from a key this process holds). Counted: each AddAddress needs a RemoveAddress.
  // ErrTooManyAddresses when all slots hold other addresses.
  Error AddAddress(const IPv6& addr);
  void RemoveAddress(const IPv6& addr);

  // Packets with source `local` and destination `remote` go to `sink`. ErrRouteInUse when the
  // pair already has one.
  Error AddRoute(const IPv6& local, const IPv6& remote, PacketSink sink);
  // Once this returns the sink is not running and will not be called again.
  void RemoveRoute(const IPv6& local, const IPv6& remote);

  // Hands IP packets to lwIP and processes them on the calling thread under lwIP's core lock,
  // one lock hold for the whole batch, rather than posting each to the tcpip thread's mailbox:
  // that hop cost a thread wake-up per packet, and a full mailbox stalled the decrypting thread.
  // Sinks may run inside this call, on this thread (the acknowledgements and window updates
  // lwIP answers with), so the caller must hold no lock that a sink takes. False when a packet
  // was dropped (for want of memory, or not a packet lwIP takes).
  bool Input(const uint8_t* data, size_t len);
  bool Input(const std::vector<std::vector<uint8_t>>& packets);

  // Counters for tests and diagnostics.
  uint64_t dropped_input() const { return dropped_input_.load(); }
  uint64_t dropped_no_route() const { return dropped_no_route_.load(); }

  // Called from the interface's output function with the core lock held.
  void Route(std::vector<uint8_t> packet);

 private:
  Stack();

  struct Slot {
    IPv6 addr{};
    int refs = 0;
  };

  // Lock order: lwIP's core lock before mu_ (the output function takes mu_ with the core lock
  // held), so mu_ is never held while taking the core lock.
  Mutex mu_;
  std::map<std::pair<IPv6, IPv6>, PacketSink> routes_ GUARDED_BY(mu_);

  // Guarded by lwIP's core lock.
  std::array<Slot, 6> slots_{};

  std::atomic<uint64_t> dropped_input_{0};
  std::atomic<uint64_t> dropped_no_route_{0};
};

}  // namespace cobble::peertunnel

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_STACK_H_
