#include "platform-components/peertunnel/stack.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

// lwIP's headers are C.
extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
}

namespace cobble::peertunnel {
namespace {

struct netif g_netif;

// Both output functions run with the core lock held. IPv4 never reaches a tunnel: no tunnel
// address is IPv4.
err_t Out4(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_RTE; }

err_t Out6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  std::vector<uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  static_cast<Stack*>(nif->state)->Route(std::move(packet));
  return ERR_OK;  // lwIP keeps ownership of p
}

err_t InitNetif(struct netif* nif) {
  nif->name[0] = 'p';
  nif->name[1] = 't';
  nif->output = Out4;
  nif->output_ip6 = Out6;
  nif->mtu = kMTU;
  return ERR_OK;
}

ip6_addr_t ToLwip(const IPv6& a) {
  ip6_addr_t out;
  std::memset(&out, 0, sizeof out);  // zone 0: none, as for any global-scope address
  std::memcpy(out.addr, a.data(), a.size());
  return out;
}

}  // namespace

Stack& Stack::Get() {
  static Stack* stack = new Stack();  // never destroyed: lwIP cannot be stopped
  return *stack;
}

Stack::Stack() {
  // lwIP draws its first local port and IPv6 identifiers from rand(). Its TCP initial sequence
  // numbers are not drawn: they count up from the same small value in every process (what that
  // means for a dial is in Client::Dial).
  unsigned seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  srand(seed);
  sys_sem_t done;
  sys_sem_new(&done, 0);
  tcpip_init([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done);
  sys_sem_wait(&done);
  sys_sem_free(&done);

  LOCK_TCPIP_CORE();
  netif_add_noaddr(&g_netif, this, InitNetif, tcpip_input);
  netif_set_default(&g_netif);
  netif_set_up(&g_netif);
  netif_set_link_up(&g_netif);
  UNLOCK_TCPIP_CORE();
}

Error Stack::AddAddress(const IPv6& addr) {
  LOCK_TCPIP_CORE();
  Slot* free_slot = nullptr;
  for (Slot& s : slots_) {
    if (s.refs > 0 && s.addr == addr) {
      ++s.refs;
      UNLOCK_TCPIP_CORE();
      return Error();
    }
    if (s.refs == 0 && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot == nullptr) {
    UNLOCK_TCPIP_CORE();
    return ErrTooManyAddresses;
  }
  free_slot->addr = addr;
  free_slot->refs = 1;
  const s8_t idx = static_cast<s8_t>(free_slot - slots_.data());
  ip6_addr_t a = ToLwip(addr);
  netif_ip6_addr_set(&g_netif, idx, &a);
  netif_ip6_addr_set_state(&g_netif, idx, IP6_ADDR_PREFERRED);
  UNLOCK_TCPIP_CORE();
  return Error();
}

void Stack::RemoveAddress(const IPv6& addr) {
  LOCK_TCPIP_CORE();
  for (Slot& s : slots_) {
    if (s.refs > 0 && s.addr == addr && --s.refs == 0) {
      const s8_t idx = static_cast<s8_t>(&s - slots_.data());
      // Invalidating the address also aborts the lwIP connections bound to it.
      netif_ip6_addr_set_state(&g_netif, idx, IP6_ADDR_INVALID);
      ip6_addr_t zero = ToLwip(IPv6{});
      netif_ip6_addr_set(&g_netif, idx, &zero);
      break;
    }
  }
  UNLOCK_TCPIP_CORE();
}

Error Stack::AddRoute(const IPv6& local, const IPv6& remote, PacketSink sink) {
  MutexLock lock(mu_);
  if (!routes_.emplace(std::make_pair(local, remote), std::move(sink)).second) {
    return ErrRouteInUse;
  }
  return Error();
}

void Stack::RemoveRoute(const IPv6& local, const IPv6& remote) {
  MutexLock lock(mu_);
  routes_.erase(std::make_pair(local, remote));
}

void Stack::Route(std::vector<uint8_t> packet) {
  // IPv6 header: version in the top nibble, source at 8, destination at 24.
  if (packet.size() < 40 || (packet[0] >> 4) != 6) {
    dropped_no_route_.fetch_add(1);
    return;
  }
  std::pair<IPv6, IPv6> key;
  std::memcpy(key.first.data(), &packet[8], 16);
  std::memcpy(key.second.data(), &packet[24], 16);
  MutexLock lock(mu_);  // held across the sink so that RemoveRoute can promise it has stopped
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    dropped_no_route_.fetch_add(1);  // neighbour discovery, MLD and traffic of closed tunnels
    return;
  }
  it->second(std::move(packet));
}

bool Stack::Input(const uint8_t* data, size_t len) {
  std::vector<std::vector<uint8_t>> one;
  one.emplace_back(data, data + len);
  return Input(one);
}

bool Stack::Input(const std::vector<std::vector<uint8_t>>& packets) {
  // The copies into pbufs happen before the lock is taken, so the lock is held only for lwIP's
  // own processing.
  std::vector<struct pbuf*> pbufs;
  pbufs.reserve(packets.size());
  uint64_t dropped = 0;
  for (const std::vector<uint8_t>& packet : packets) {
    if (packet.empty() || packet.size() > 0xffff) {
      ++dropped;
      continue;
    }
    const u16_t len = static_cast<u16_t>(packet.size());
    struct pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
    if (p == nullptr) {
      ++dropped;
      continue;
    }
    pbuf_take(p, packet.data(), len);
    pbufs.push_back(p);
  }
  if (!pbufs.empty()) {
    LOCK_TCPIP_CORE();
    for (struct pbuf* p : pbufs) {
      // ip_input consumes the pbuf, also when it drops the packet; on an error it is still
      // ours, as lwIP's own input thread treats it.
      if (ip_input(p, &g_netif) != ERR_OK) pbuf_free(p);
    }
    UNLOCK_TCPIP_CORE();
  }
  if (dropped != 0) dropped_input_.fetch_add(dropped);
  return dropped == 0;
}

}  // namespace cobble::peertunnel
