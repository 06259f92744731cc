// UDP datagrams as anyone on the network may send them to a WireGuard device. The input is a
// script run against two devices, A and B, joined by two queues: it feeds B raw datagrams
// (some with a valid mac1, so that they pass the first check and reach the handshake code),
// lets the devices exchange their real handshake and transport messages, delivers queued
// messages mutated or replayed, sends packets both ways, and moves the clock.
//
// Besides crashes it checks what the device promises about what it hands on: every packet a
// device delivers is one its peer really sent (nothing forged or damaged passes), from that
// peer, and never more often than it was sent (replays are dropped).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform-components/wireguard/device.h"
#include "platform-components/wireguard/noise.h"
#include "platform-components/wireguard/wire.h"

namespace wg = cobble::wg;
using Packet = std::vector<uint8_t>;

namespace {

// Reads the script; past its end every read is zero.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  Packet Bytes(size_t n) {
    Packet out;
    while (n-- > 0 && pos_ < size_) out.push_back(data_[pos_++]);
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

wg::Key FixedKey(uint8_t seed) {
  wg::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

std::array<uint8_t, 16> TunnelAddr(uint8_t last) {
  std::array<uint8_t, 16> a{0xfd};
  a[15] = last;
  return a;
}

// An IPv6 packet from `src` with a correct payload length, so that it is delivered whole.
Packet IPv6From(const std::array<uint8_t, 16>& src, const std::array<uint8_t, 16>& dst,
                uint8_t next_header, const Packet& payload) {
  Packet p(40, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = next_header;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Whether `delivered` is `sent` as the receiver may cut it from the decrypted plaintext: the
// sender pads with zeros, and an inner length field decides where the packet ends.
bool CutFrom(const Packet& delivered, const Packet& sent) {
  if (delivered.size() > sent.size() + 16) return false;
  for (size_t i = 0; i < delivered.size(); ++i) {
    if (delivered[i] != (i < sent.size() ? sent[i] : 0)) return false;
  }
  return true;
}

// One device and what it was sent by its peer, for the delivery checks.
struct Side {
  std::unique_ptr<wg::Device> device;
  wg::PeerId peer = 0;               // its peer's id in this device
  std::string own_endpoint;          // how the other side addresses it
  std::deque<Packet> inbox;          // datagrams on their way to this device
  std::vector<Packet> history;       // datagrams it has been given, for replays
  std::map<Packet, int> sent_whole;  // well-formed packets its peer sent, with counts
  std::vector<Packet> sent_raw;      // other packets its peer sent
  std::map<Packet, int> delivered;

  void CheckDelivered(const wg::Output& out) {
    for (const wg::Delivered& d : out.deliver) {
      FUZZ_CHECK(d.peer == peer, "a packet was delivered as from another peer");
      auto whole = sent_whole.find(d.packet);
      if (whole != sent_whole.end()) {
        FUZZ_CHECK(++delivered[d.packet] <= whole->second, "a packet was delivered twice");
        continue;
      }
      bool sent = false;
      for (const Packet& raw : sent_raw) sent = sent || CutFrom(d.packet, raw);
      FUZZ_CHECK(sent, "a packet was delivered that its peer never sent");
    }
  }
};

class Harness {
 public:
  bool Init() {
    auto a =
        wg::Device::Make({.private_key = FixedKey(1), .wall_clock = [this] { return Wall(); }});
    auto b =
        wg::Device::Make({.private_key = FixedKey(2), .wall_clock = [this] { return Wall(); }});
    auto b_identity = wg::StaticIdentity::Make(FixedKey(2));
    if (!a.ok() || !b.ok() || !b_identity.ok()) return false;
    a_.device = std::move(*a);
    b_.device = std::move(*b);
    b_mac1_key_ = b_identity->mac1_key();
    a_.own_endpoint = "A";
    b_.own_endpoint = "B";
    wg::IPPrefix ten{.addr = {10, 0, 0, 0}, .bits = 8, .v4 = true};
    auto pa = a_.device->AddPeer({.public_key = b_.device->public_key(),
                                  .endpoint = "B",
                                  .allowed_ips = {{TunnelAddr(2), 128, false}, ten}});
    auto pb = b_.device->AddPeer(
        {.public_key = a_.device->public_key(), .allowed_ips = {{TunnelAddr(1), 128, false}, ten}});
    if (!pa.ok() || !pb.ok()) return false;
    a_.peer = *pa;
    b_.peer = *pb;
    return true;
  }

  void Run(Script& s) {
    while (!s.done()) Step(s);
  }

 private:
  std::chrono::system_clock::time_point Wall() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
  }

  // Hands `out` of the device on `from` to the other side's inbox, and checks what `from`
  // delivered.
  void Route(Side& from, Side& to, const wg::Output& out) {
    from.CheckDelivered(out);
    for (const wg::Datagram& d : out.send) {
      if (d.endpoint == to.own_endpoint) to.inbox.push_back(d.data);
    }
  }

  void Give(Side& to, Side& other, const Packet& datagram, const std::string& source) {
    to.history.push_back(datagram);
    if (to.history.size() > 64) to.history.erase(to.history.begin());
    Route(to, other, to.device->Receive(datagram, source, now_));
  }

  // A datagram of the size of an initiation or a response, with the type header and a valid
  // mac1 for B, so that B's handshake code reads the rest.
  Packet WithMac1(Script& s) {
    bool initiation = (s.Byte() & 1) == 0;
    size_t size = initiation ? wg::kInitiationSize : wg::kResponseSize;
    size_t mac1_at = initiation ? wg::kInitiationMac1 : wg::kResponseMac1;
    Packet m = s.Bytes(size);
    m.resize(size, 0);
    m[0] = initiation ? 1 : 2;
    m[1] = m[2] = m[3] = 0;
    wg::Mac mac = wg::MAC(b_mac1_key_, wg::Bytes(m.data(), mac1_at));
    std::copy(mac.begin(), mac.end(), m.begin() + mac1_at);
    std::fill(m.begin() + mac1_at + wg::kMacSize, m.end(), 0);
    return m;
  }

  void Send(Side& from, Side& to, Script& s, const std::array<uint8_t, 16>& src,
            const std::array<uint8_t, 16>& dst) {
    uint8_t mode = s.Byte();
    Packet payload = s.Bytes(s.Byte());
    Packet packet;
    if (mode & 1) {
      // Any bytes at all as the inner packet: the receiver's IP checks see them.
      packet = payload;
      to.sent_raw.push_back(packet);
    } else {
      packet = IPv6From(src, dst, mode >> 1, payload);
      ++to.sent_whole[packet];
    }
    Route(from, to, from.device->Send(from.peer, packet, now_));
  }

  void Deliver(Side& to, Side& other, Script& s) {
    if (to.inbox.empty()) return;
    Packet d = std::move(to.inbox.front());
    to.inbox.pop_front();
    uint8_t at = s.Byte(), flip = s.Byte();
    if (flip != 0 && !d.empty()) d[at % d.size()] ^= flip;
    Give(to, other, d, other.own_endpoint);
  }

  void Step(Script& s) {
    switch (s.Byte() % 9) {
      case 0: {  // raw bytes to B, from A's endpoint or a stranger's
        uint8_t from = s.Byte();
        Packet d = s.Bytes(s.Byte());
        Give(b_, a_, d, (from & 1) ? "A" : "X");
        break;
      }
      case 1:
        Give(b_, a_, WithMac1(s), (s.Byte() & 1) ? "A" : "X");
        break;
      case 2:
        Send(a_, b_, s, TunnelAddr(1), TunnelAddr(2));
        break;
      case 3:
        Send(b_, a_, s, TunnelAddr(2), TunnelAddr(1));
        break;
      case 4:
        Deliver(b_, a_, s);
        break;
      case 5:
        Deliver(a_, b_, s);
        break;
      case 6: {  // replay something B was given before
        if (b_.history.empty()) break;
        Packet d = b_.history[s.Byte() % b_.history.size()];
        Give(b_, a_, d, "A");
        break;
      }
      case 7: {  // time passes: up to about 200 s in one step
        now_ += std::chrono::milliseconds(int64_t{s.Byte()} * 800 + s.Byte());
        Route(a_, b_, a_.device->Tick(now_));
        Route(b_, a_, b_.device->Tick(now_));
        break;
      }
      case 8:
        b_.device->SetUnderLoad((s.Byte() & 1) != 0);
        break;
    }
  }

  Side a_, b_;
  wg::Key b_mac1_key_{};
  const cobble::MonoTime start_ = cobble::MonoTime(std::chrono::hours(1));
  cobble::MonoTime now_ = start_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  if (!h.Init()) std::abort();
  Script s(data, size);
  h.Run(s);
  return 0;
}
