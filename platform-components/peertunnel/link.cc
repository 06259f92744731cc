#include "platform-components/peertunnel/link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/conn.h"
#include "base/format.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcpip.h"
#include "platform-components/peertunnel/pacer.h"
#include "platform-components/wireguard/crypto.h"

namespace cobble::peertunnel {
namespace {

// Packets lwIP has handed over and the worker has not taken yet: about a thousand full-sized
// packets. Past that lwIP's packets are dropped and TCP slows down; a larger queue here only
// made the worker's own queue longer on fast local paths, and slower.
constexpr size_t kQueueBytes = 1024 * 1420;
// Those and the packets the pacer holds: room for full send windows of a few streams, as the
// pacer takes in a stream's whole burst and a drop costs the stream a retransmission.
constexpr size_t kHeldBytes = 16 << 20;
// The pacing rate is read from lwIP's streams (under its core lock, which the worker then waits
// for) at most this often while data packets are about; while they go unpaced (a local path, or
// no round trip measured yet), less often.
constexpr Duration kRateRefresh = kMillisecond;
constexpr Duration kUnpacedRefresh = 10 * kMillisecond;
// Pure acknowledgements and window updates are at most this long; they leave unpaced.
constexpr size_t kSmallPacket = 160;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kICMPv6 = 58;
constexpr uint8_t kEchoRequest = 128;
constexpr uint8_t kEchoReply = 129;
constexpr Duration kEchoInterval = kSecond;

MonoTime Now() { return std::chrono::steady_clock::now(); }

// True for a short packet that carries no stream data and does not end a stream (an
// acknowledgement, a window update, a handshake segment, ICMPv6): it may overtake the data
// packets the pacer holds without reordering any stream's bytes.
bool Unpaced(const std::vector<uint8_t>& p) {
  if (p.size() > kSmallPacket) return false;
  if (p.size() < 40 || p[6] != kTCP) return true;
  if (p.size() < 60) return true;  // not a whole TCP header: nothing to keep in order
  const size_t header = size_t{p[40 + 12]} >> 4 << 2;
  const bool data = p.size() > 40 + header;
  return !data && !(p[40 + 13] & kTCPFin);
}

uint16_t Checksum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (data.size() % 2) sum += uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv6 packet carrying an ICMPv6 echo request with a correct checksum.
std::vector<uint8_t> EchoRequest(const IPv6& src, const IPv6& dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> icmp = {kEchoRequest,      0,           0, 0, uint8_t(id >> 8), uint8_t(id),
                               uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 24; ++i) icmp.push_back(static_cast<uint8_t>('a' + i));
  const uint32_t len = static_cast<uint32_t>(icmp.size());
  std::vector<uint8_t> pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.insert(pseudo.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, kICMPv6});
  pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
  const uint16_t sum = Checksum(pseudo);
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum);
  std::vector<uint8_t> p = {0x60, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), kICMPv6, 64};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

// True for a TCP segment that opens a connection (SYN without ACK). lwIP's packets carry no
// extension headers, so the TCP header follows the fixed IPv6 header.
bool OpensConnection(const std::vector<uint8_t>& p) {
  constexpr size_t kFlags = 40 + 13;
  constexpr uint8_t kSyn = 0x02, kAck = 0x10;
  return p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == kTCP && (p[kFlags] & kSyn) &&
         !(p[kFlags] & kAck);
}

}  // namespace

Link::Link(LinkConfig cfg, std::unique_ptr<wg::Device> device, wg::PeerId peer)
    : cfg_(std::move(cfg)), device_(std::move(device)), peer_(peer) {
  local_ = tunneladdr::TunnelIPv6(device_->public_key());
  remote_ = tunneladdr::TunnelIPv6(cfg_.peer_public_key);
  if (!cfg_.relays.empty()) relay_text_ = cfg_.relays.front().Text();
  wg::RandomBytes(wg::MutableBytes(reinterpret_cast<uint8_t*>(&echo_id_), sizeof echo_id_));
}

Result<std::unique_ptr<Link>> Link::Start(LinkConfig cfg) {
  wg::DeviceConfig dc;
  dc.private_key = cfg.private_key;
  dc.timers = cfg.timers;
  dc.mtu = kMTU;
  ASSIGN_OR_RETURN(std::unique_ptr<wg::Device> device, wg::Device::Make(std::move(dc)));
  wg::PeerConfig pc;
  pc.public_key = cfg.peer_public_key;
  if (cfg.preshared_key) pc.preshared_key = *cfg.preshared_key;
  if (!cfg.endpoints.empty()) {
    pc.endpoint = cfg.endpoints.front().String();
  } else if (!cfg.relays.empty()) {
    pc.endpoint = cfg.relays.front().Text();
  }
  wg::IPPrefix only_peer;
  const IPv6 peer_addr = tunneladdr::TunnelIPv6(cfg.peer_public_key);
  std::copy(peer_addr.begin(), peer_addr.end(), only_peer.addr.begin());
  only_peer.bits = 128;
  pc.allowed_ips = {only_peer};
  ASSIGN_OR_RETURN(wg::PeerId peer, device->AddPeer(std::move(pc)));
  std::unique_ptr<Link> link(new Link(std::move(cfg), std::move(device), peer));
  RETURN_IF_ERROR(link->Open());
  return link;
}

Error Link::Open() {
  ASSIGN_OR_RETURN(
      pump_,
      Pump::Open(PumpConfig{
          .name = "peertunnel",
          .listen_host = cfg_.listen_host,
          .listen_port = cfg_.listen_port,
          .device = device_.get(),
          .policy = this,
          // Path choice looks at the peer's counters once a second when it has two paths.
          .wake_every = !cfg_.relays.empty() && !cfg_.endpoints.empty() ? kSecond : Duration(0),
          .queue_bytes = kQueueBytes,
          .log = cfg_.log,
      }));
  Stack& stack = Stack::Get();
  RETURN_IF_ERROR(stack.AddAddress(local_));
  if (Error err = stack.AddRoute(
          local_, remote_, [this](std::vector<uint8_t> p) { pump_->Enqueue(peer_, std::move(p)); });
      !err.ok()) {
    stack.RemoveAddress(local_);
    return err;
  }
  joined_ = true;
  if (!cfg_.relays.empty()) {
    relay_ = std::make_unique<RelayClient>(
        cfg_.relays, cfg_.private_key,
        [this](const tunneladdr::Key& src, std::span<const uint8_t> d) { FromRelay(src, d); },
        cfg_.log);
  }
  pump_->Start();
  return Error();
}

Link::~Link() { Close(); }

void Link::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.SignalAll();
  }
  if (joined_) {
    // The route first: after it is gone no lwIP thread can reach this link's queue.
    Stack::Get().RemoveRoute(local_, remote_);
    Stack::Get().RemoveAddress(local_);
  }
  if (pump_) pump_->Stop();
  if (relay_) relay_->Close();  // its thread feeds the device and the stack too
  if (pump_) pump_->Close();
}

std::string Link::endpoint() const { return device_->Status(peer_, Now()).endpoint; }

bool Link::relayed() const { return !relay_text_.empty() && endpoint() == relay_text_; }

std::vector<std::string> Link::Candidates() const {
  std::vector<std::string> out;
  for (const auto& e : cfg_.endpoints) out.push_back(e.String());
  if (!relay_text_.empty()) out.push_back(relay_text_);
  return out;
}

void Link::FromRelay(const tunneladdr::Key& source, std::span<const uint8_t> datagram) {
  if (source != cfg_.peer_public_key || datagram.empty()) return;
  const bool handshake = datagram[0] == 1 || datagram[0] == 2;
  Handle(device_->Receive(datagram, relay_text_, Now()));
  if (handshake) {
    MutexLock lock(mu_);
    cv_.SignalAll();
  }
}

Duration Link::DirectRetry() const {
  return cfg_.direct_retry > Duration(0) ? cfg_.direct_retry : 30 * kSecond;
}

void Link::ChoosePath() {
  if (!relay_ || cfg_.endpoints.empty()) return;
  const MonoTime now = Now();
  const std::string current = device_->Status(peer_, now).endpoint;
  const Duration retry = cfg_.timers.WithDefaults().rekey_timeout;
  if (current != relay_text_) {
    // An initiation sent directly and unanswered for two retry intervals: the direct path is
    // taken as lost (WireGuard initiates when data goes unanswered, so this also covers a
    // path that breaks under an established session).
    const int64_t since = direct_initiation_since_.load();
    if (since == 0 || now.time_since_epoch().count() - since < (2 * retry).count()) return;
    Log("peertunnel: direct path not answering; moving to the relay");
    direct_initiation_since_ = 0;
    next_direct_try_ = now + DirectRetry();
    device_->SetEndpoint(peer_, relay_text_);
    Handle(device_->Connect(peer_, now));
    return;
  }
  if (next_direct_try_ == MonoTime{}) next_direct_try_ = now + DirectRetry();
  if (now < next_direct_try_) return;
  next_direct_try_ = now + DirectRetry();
  // A handshake sent straight to a direct endpoint; its answer arrives from there, and the
  // device then follows the peer to it. Unanswered, the device's own retries use the relay.
  const std::string ep = cfg_.endpoints[direct_try_++ % cfg_.endpoints.size()].String();
  device_->SetEndpoint(peer_, ep);
  wg::Output out = device_->Connect(peer_, now);
  device_->SetEndpoint(peer_, relay_text_);
  Handle(std::move(out));
  direct_initiation_since_ = 0;  // a probe: its silence says nothing about the current path
}

void Link::Log(std::string_view line) const {
  if (cfg_.log) cfg_.log(line);
}

std::optional<MonoTime> Link::Deadline() {
  if (pace_.paced.empty()) return std::nullopt;
  return pace_.pacer.NextRelease(pace_.paced.front().size());
}

void Link::Woke(MonoTime /*now*/) { ChoosePath(); }

void Link::Received(std::span<const uint8_t> datagram, const std::string& source, MonoTime now) {
  const bool handshake = datagram[0] == 1 || datagram[0] == 2;  // initiation or response
  if (datagram[0] == 2) direct_initiation_since_ = 0;           // the direct path answers
  Handle(device_->Receive(datagram, source, now));
  if (handshake) {
    MutexLock lock(mu_);
    cv_.SignalAll();
  }
}

void Link::Take(std::deque<Handed>& batch, MonoTime now) {
  PaceState& w = pace_;
  if (batch.empty() && w.paced.empty()) return;
  // The rate follows the streams' windows as acknowledgements move them; it is read only while
  // data packets are about.
  const Duration refresh = w.pacer.rate() == 0 && w.paced.empty() ? kUnpacedRefresh : kRateRefresh;
  if (now - w.rate_read >= refresh &&
      (!w.paced.empty() ||
       std::any_of(batch.begin(), batch.end(), [](const auto& h) { return !Unpaced(h.packet); }))) {
    w.pacer.SetRate(ReadPacingRate(), now);
    w.rate_read = now;
  }
  size_t paced_bytes = w.paced_bytes;
  for (Handed& h : batch) {
    if ((w.paced.empty() && w.pacer.rate() == 0) || Unpaced(h.packet)) {
      Handle(device_->Send(peer_, h.packet, now));
      WatchConnectionAttempt(h.packet, now);
    } else {
      paced_bytes += h.packet.size();
      w.paced.push_back(std::move(h.packet));
    }
  }
  while (!w.paced.empty() && w.pacer.TryRelease(w.paced.front().size(), now)) {
    Handle(device_->Send(peer_, w.paced.front(), now));
    WatchConnectionAttempt(w.paced.front(), now);
    paced_bytes -= w.paced.front().size();
    w.paced.pop_front();
    if (pump_->batched() == 0) now = Now();  // a sendmmsg went out: time has moved on
  }
  w.paced_bytes = paced_bytes;
  // The queue and what the pacer holds stay within kHeldBytes together.
  pump_->SetQueueBytes(std::min(kQueueBytes, kHeldBytes - std::min(kHeldBytes, paced_bytes)));
}

void Link::WatchConnectionAttempt(const std::vector<uint8_t>& packet, MonoTime now) {
  // A there that restarted with the same key and port within the keepalive timeout (so WaitUp
  // saw nothing amiss) drops what is sent under the session it forgot, and says nothing. A
  // connection attempt is answered at once by a there that holds the session, so one left
  // unanswered brings a handshake after the device's reply timeout (once the rate limit lets
  // one go) instead of after the dead-peer timer's 15 s, by which time the stream's connect
  // would have given up. Answers of any kind, and other streams' traffic, count as word from
  // the there.
  if (OpensConnection(packet)) device_->ExpectReply(peer_, now);
}

void Link::DoubtSession(MonoTime now) {
  // Connect (in WaitUp) sends the handshake at once unless the rate limit holds it back; then
  // the device starts it on the worker the moment the limit lapses, and the worker is woken to
  // see that deadline.
  device_->DoubtSession(peer_, now);
  pump_->Wake();
}

uint64_t Link::ReadPacingRate() {
  PaceState& w = pace_;
  const MonoTime now = Now();
  std::vector<FlowState> flows;
  LOCK_TCPIP_CORE();
  for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->unsent == nullptr && pcb->unacked == nullptr) continue;  // nothing to send
    if (!IP_IS_V6(&pcb->local_ip) || !IP_IS_V6(&pcb->remote_ip)) continue;
    if (std::memcmp(ip_2_ip6(&pcb->local_ip)->addr, local_.data(), 16) != 0 ||
        std::memcmp(ip_2_ip6(&pcb->remote_ip)->addr, remote_.data(), 16) != 0) {
      continue;
    }
    const auto srtt = static_cast<uint64_t>(std::max<s32_t>(pcb->sa, 0));
    if (pcb->state >= ESTABLISHED) w.rtt_floor.Add(srtt, now);
#if LWIP_TCP_BBR
    const uint64_t own_rate = pcb->bbr_on ? pcb->pacing_rate : 0u;
#else
    const uint64_t own_rate = 0;
#endif
    flows.push_back(FlowState{pcb->cwnd, pcb->snd_wnd, pcb->ssthresh, srtt, own_rate});
  }
  UNLOCK_TCPIP_CORE();
  return PacingRate(flows, w.rtt_floor);
}

void Link::Deliver(std::vector<std::vector<uint8_t>>& packets) {
  std::erase_if(packets, [this](const std::vector<uint8_t>& p) { return TakeEchoReply(p); });
  if (!packets.empty()) Stack::Get().Input(packets);
}

void Link::SendTo(const wg::Datagram& d) {
  if (d.endpoint.rfind(kRelayEndpointPrefix, 0) == 0) {
    if (relay_) relay_->Send(cfg_.peer_public_key, d.data);
    return;
  }
  if (!d.data.empty() && d.data[0] == 1 && direct_initiation_since_.load() == 0) {
    direct_initiation_since_ = Now().time_since_epoch().count();
  }
  // Not a UDP endpoint, or one this socket cannot reach: nothing this link can send to.
  pump_->SendNow(d);
}

bool Link::TakeEchoReply(const std::vector<uint8_t>& p) {
  if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != kICMPv6 || p[40] != kEchoReply) return false;
  if (!std::equal(remote_.begin(), remote_.end(), p.begin() + 8)) return false;
  if (p[44] != (echo_id_ >> 8) || p[45] != (echo_id_ & 0xff)) return false;
  const uint16_t seq = static_cast<uint16_t>(p[46] << 8 | p[47]);
  MutexLock lock(mu_);
  auto it = echo_replies_.find(seq);
  if (it != echo_replies_.end() && it->second == MonoTime{}) {
    it->second = Now();
    cv_.SignalAll();
  }
  return true;
}

Error Link::WaitUntilLocked(const Context& ctx, MonoTime until) {
  if (closed_) return Errorf("peertunnel: link: %w", ErrClosed);
  if (Error err = ctx.Err(); !err.ok()) return err;
  cv_.WaitUntil(mu_, until);
  if (closed_) return Errorf("peertunnel: link: %w", ErrClosed);
  return ctx.Err();
}

Error Link::WaitUp(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.SignalAll();
  });
  const wg::TimerConfig timers = cfg_.timers.WithDefaults();
  const Duration retry = timers.rekey_timeout;
  const MonoTime since = Now();
  // A session the peer has said nothing on for longer than the keepalive timeout may be one it
  // no longer holds (it restarted with the same key): WireGuard's timers would start a new
  // handshake only a rekey timeout after data went unanswered, and the stream's first packets
  // would be lost to the old keys meanwhile. So a stream on such a session waits for fresh
  // word from the peer, and the handshake for it starts at once (still one per rekey timeout).
  // A quiet but healthy peer costs one round trip. A there that restarted more recently than
  // that is found by the stream's unanswered connection attempt (WatchConnectionAttempt); both
  // doubts end the same way, in the device's handshake at the earliest the rate limit allows.
  const wg::PeerStatus at_start = device_->Status(peer_, since);
  const bool stale =
      at_start.session && !Candidates().empty() &&
      (!at_start.last_received || since - *at_start.last_received > timers.keepalive_timeout);
  if (stale) Log("peertunnel: the there has been quiet; handshaking before the stream");
  if (stale) DoubtSession(since);
  auto up = [&] {
    const wg::PeerStatus s = device_->Status(peer_, Now());
    return s.session && (!stale || (s.last_received && *s.last_received >= since));
  };
  MutexLock lock(mu_);
  for (;;) {
    if (up()) return Error();
    const std::vector<std::string> candidates = Candidates();
    // Send-only output: a handshake initiation, never a delivered packet.
    if (!candidates.empty()) {
      for (const wg::Datagram& d : device_->Connect(peer_, Now()).send) SendTo(d);
    }
    const MonoTime until = Now() + retry;
    while (Now() < until && !up()) {
      RETURN_IF_ERROR(WaitUntilLocked(ctx, until));
    }
    if (up() || candidates.size() < 2) continue;
    next_endpoint_ = (next_endpoint_ + 1) % candidates.size();
    device_->SetEndpoint(peer_, candidates[next_endpoint_]);
    Log(candidates[next_endpoint_] == relay_text_
            ? "peertunnel: no direct handshake answer; trying the relay"
            : "peertunnel: no handshake answer; trying the next endpoint");
  }
}

Result<Duration> Link::Echo(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.SignalAll();
  });
  std::vector<std::pair<uint16_t, MonoTime>> sent;  // seq, send time
  MutexLock lock(mu_);
  Result<Duration> result = Duration(0);
  for (MonoTime next_send = Now();;) {
    bool answered = false;
    for (const auto& s : sent) {
      MonoTime arrival = echo_replies_[s.first];
      if (arrival != MonoTime{}) {
        result = arrival - s.second;
        answered = true;
        break;
      }
    }
    if (answered) break;
    if (Now() >= next_send) {
      const uint16_t seq = echo_seq_++;
      echo_replies_[seq] = MonoTime{};
      sent.emplace_back(seq, Now());
      std::vector<uint8_t> packet = EchoRequest(local_, remote_, echo_id_, seq);
      for (const wg::Datagram& d : device_->Send(peer_, packet, Now()).send) SendTo(d);
      next_send = Now() + kEchoInterval;
    }
    if (Error err = WaitUntilLocked(ctx, next_send); !err.ok()) {
      result = err;
      break;
    }
  }
  for (const auto& s : sent) echo_replies_.erase(s.first);
  return result;
}

}  // namespace cobble::peertunnel
