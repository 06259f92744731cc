/*
 * Drives WireGuard handshakes, sessions and timers for a set of peers, collecting datagrams and
 * decrypted packets in an Output instead of doing I/O. A response to our initiation puts its
 * keypair straight into `current`; a keypair we derive as responder waits in `next` until the
 * first transport message under it arrives. Either step moves the old sending keypair to
 * `previous`. Incoming responses, cookie replies and transport messages find their peer through
 * `indexes_`, so a keypair or pending initiation must be dropped together with its index. Timers
 * act only when the caller runs Tick, which NextDeadline helps to schedule.
 */
#include "platform-components/wireguard/device.h"

#include <utility>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {

// State of one peer, reached through the device's maps and changed under its mutex.
struct Device::Peer {
  // `endpoint` copies from the member `cfg`, because the parameter has already been moved from.
  // This relies on `cfg` being declared before `endpoint`.
  Peer(PeerId id_, PeerConfig cfg_, std::unique_ptr<Handshake> hs_, const TimerConfig& t)
      : id(id_), cfg(std::move(cfg_)), hs(std::move(hs_)), timers(t), endpoint(cfg.endpoint) {}

  const PeerId id;
  const PeerConfig cfg;
  std::unique_ptr<Handshake> hs;
  PeerTimers timers;
  // The sending session, the one before it (still accepted while packets sent under it are in
  // flight), and one we answered as responder that the initiator has not yet used.
  std::unique_ptr<Keypair> previous, current, next;
  std::deque<std::vector<uint8_t>> queue;  // packets waiting for a session
  // Starts as the configured endpoint, then follows SetEndpoint and the source of accepted
  // messages; `cfg` keeps the original.
  std::string endpoint;
  bool retrying = false;  // a series of initiations is under way
  // Start of the current series, meaningful only while `retrying` is set.
  MonoTime retry_since{};
  bool rekeyed_on_receive = false;  // the late-session rekey on receive was tried for current
  PeerStatus stats;
};

bool IPPrefix::Contains(Bytes address) const {
  // The length selects the family, so an IPv4 prefix does not match a 16-byte address, nor the
  // reverse.
  if (address.size() != (v4 ? 4u : 16u)) return false;
  // Whole bytes are compared first, then the leftover bits under a mask. For a /12, full = 1, rest
  // = 4 and the mask is 0xf0, so a prefix with second byte 16 accepts 16 to 31 there. `bits` must
  // fit the family: 0..32 or 0..128.
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (address[i] != addr[i]) return false;
  }
  // Needed for full-length prefixes: with 32 or 128 bits, address[full] would lie past the end.
  // Zero bits match the whole family.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[full] & mask) == (addr[full] & mask);
}

Result<std::unique_ptr<Device>> Device::Make(DeviceConfig cfg) {
  ASSIGN_OR_RETURN(StaticIdentity id, StaticIdentity::Make(cfg.private_key));
  cfg.timers = cfg.timers.WithDefaults();
  if (cfg.mtu == 0) cfg.mtu = kDefaultMTU;
  if (cfg.max_queued == 0) cfg.max_queued = 1024;
  if (!cfg.wall_clock) cfg.wall_clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Device>(new Device(std::move(cfg), std::move(id)));
}

// `cookies_` is built from the member `identity_`, which must therefore stay declared before it.
Device::Device(DeviceConfig cfg, StaticIdentity identity)
    : cfg_(std::move(cfg)), identity_(std::move(identity)), cookies_(identity_) {}

// Defined here because destroying the peers needs the complete Peer type, which the header only
// declares.
Device::~Device() = default;

Result<PeerId> Device::AddPeer(PeerConfig cfg) {
  MutexLock lock(mu_);
  if (by_key_.count(cfg.public_key) || Equal(cfg.public_key, identity_.public_key())) {
    return ErrDuplicatePeer;
  }
  // A failure here returns before any id or map entry exists, so a refused peer leaves no trace.
  ASSIGN_OR_RETURN(auto hs, Handshake::Make(identity_, cfg.public_key, cfg.preshared_key));
  PeerId id = next_id_++;
  // Must come before the next line, which moves `cfg` away.
  by_key_[cfg.public_key] = id;
  peers_[id] = std::make_unique<Peer>(id, std::move(cfg), std::move(hs), cfg_.timers);
  return id;
}

void Device::SetEndpoint(PeerId peer, std::string endpoint) {
  MutexLock lock(mu_);
  if (Peer* p = Find(peer)) p->endpoint = std::move(endpoint);
}

void Device::SetUnderLoad(bool under_load) {
  MutexLock lock(mu_);
  under_load_ = under_load;
}

PeerStatus Device::Status(PeerId peer, MonoTime now) const {
  MutexLock lock(mu_);
  const Peer* p = Find(peer);
  if (p == nullptr) return {};
  PeerStatus s = p->stats;
  s.endpoint = p->endpoint;
  // Worked out for `now`, not stored. An expired keypair stays in place until replaced or wiped,
  // so `session` can be false while `current_index` is non-zero.
  s.session = Usable(p->current.get(), now);
  s.current_index = p->current ? p->current->local_index : 0;
  return s;
}

Device::Peer* Device::Find(PeerId id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

const Device::Peer* Device::Find(PeerId id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

// Resolves only the peer. The index may belong to a pending initiation or to one of three
// keypairs, so callers still have to match it.
Device::Peer* Device::FindByIndex(uint32_t index) {
  auto it = indexes_.find(index);
  return it == indexes_.end() ? nullptr : Find(it->second);
}

uint32_t Device::NewIndex(PeerId peer) {
  // Random, so that indexes say nothing about how many sessions exist; 0 is kept free as
  // "none" in PeerStatus.
  for (;;) {
    uint32_t idx = 0;
    RandomBytes(MutableBytes(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    // emplace refuses an index already in use and the loop draws again. On success the index is
    // registered, so the caller must either keep it in a handshake or keypair or give it back with
    // DropIndex.
    if (idx != 0 && indexes_.emplace(idx, peer).second) return idx;
  }
}

void Device::DropIndex(uint32_t index) { indexes_.erase(index); }

// Resetting or overwriting a keypair directly would leave its index in `indexes_`. A null keypair
// is accepted.
void Device::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (kp) DropIndex(kp->local_index);
  kp.reset();
}

void Device::DropPending(Peer& p) {
  // The index has to be read before Clear discards the handshake. Afterwards a late response to
  // that initiation finds no peer.
  if (auto idx = p.hs->pending_index()) DropIndex(*idx);
  p.hs->Clear();
}

// Both limits are exclusive: a keypair aged exactly reject_after_time can no longer send.
bool Device::Usable(const Keypair* kp, MonoTime now) const {
  return kp != nullptr && kp->send_counter < kRejectAfterMessages &&
         now - kp->created < cfg_.timers.reject_after_time;
}

// Counts bytes when the datagram is handed to the caller, whether or not it is ever transmitted.
void Device::Emit(Peer& p, std::vector<uint8_t> data, const std::string& to, Output& out) {
  p.stats.tx_bytes += data.size();
  out.send.push_back(Datagram{to, std::move(data)});
}

// ---- sending ----

Output Device::Send(PeerId peer, Bytes packet, MonoTime now) {
  MutexLock lock(mu_);
  Output out;
  Peer* p = Find(peer);
  if (p == nullptr) return out;
  if (Usable(p->current.get(), now)) {
    SendOn(*p, *p->current, packet, now, out);
    MaybeRekeyOnSend(*p, *p->current, now, out);
    return out;
  }
  // Dropping the oldest first keeps the queue at max_queued or below. Make replaces a zero limit,
  // so the queue is not empty here.
  if (p->queue.size() >= cfg_.max_queued) p->queue.pop_front();
  p->queue.emplace_back(packet.begin(), packet.end());
  // A responder that has just answered waits for the initiator's first message instead of
  // racing it with a handshake of its own.
  if (p->next && now - p->next->created < cfg_.timers.rekey_timeout) return out;
  BeginHandshake(*p, now, out);
  return out;
}

Output Device::Connect(PeerId peer, MonoTime now) {
  MutexLock lock(mu_);
  Output out;
  if (Peer* p = Find(peer)) BeginHandshake(*p, now, out);
  return out;
}

void Device::ExpectReply(PeerId peer, MonoTime now) {
  MutexLock lock(mu_);
  Peer* p = Find(peer);
  if (p != nullptr && Usable(p->current.get(), now)) p->timers.ReplyExpected(now);
}

void Device::DoubtSession(PeerId peer, MonoTime now) {
  MutexLock lock(mu_);
  Peer* p = Find(peer);
  if (p != nullptr && Usable(p->current.get(), now)) p->timers.SessionDoubted(now);
}

void Device::SendOn(Peer& p, Keypair& kp, Bytes packet, MonoTime now, Output& out) {
  std::vector<uint8_t> msg;
  if (SealTransport(kp, packet, cfg_.mtu, &msg)) return;  // exhausted: Usable said otherwise
  Emit(p, std::move(msg), p.endpoint, out);
  p.timers.AnySent(now);
  // An empty packet is a keepalive, so it counts as traffic but not as data.
  if (!packet.empty()) p.timers.DataSent(now);
}

void Device::MaybeRekeyOnSend(Peer& p, const Keypair& kp, MonoTime now, Output& out) {
  // Only the initiator rekeys on age, so the two sides do not both start handshakes at once.
  bool old = kp.initiator && now - kp.created >= cfg_.timers.rekey_after_time;
  if (old || kp.send_counter >= cfg_.timers.rekey_after_messages) BeginHandshake(p, now, out);
}

void Device::FlushQueue(Peer& p, MonoTime now, Output& out) {
  // Checked again for each packet because each one advances the send counter. Packets left over
  // stay queued for the next session.
  while (!p.queue.empty() && Usable(p.current.get(), now)) {
    SendOn(p, *p.current, p.queue.front(), now, out);
    p.queue.pop_front();
  }
}

// The rate limit comes first, so a refused call changes nothing. `retry_since` is set only when a
// series begins; further calls therefore do not extend the time after which TickPeer gives up.
void Device::BeginHandshake(Peer& p, MonoTime now, Output& out) {
  if (!p.timers.CanSendInitiation(now)) return;
  if (!p.retrying) {
    p.retrying = true;
    p.retry_since = now;
  }
  SendInitiation(p, now, out);
}

void Device::SendInitiation(Peer& p, MonoTime now, Output& out) {
  // Leaves at most one initiation pending per peer; each attempt gets a fresh index.
  DropPending(p);
  if (p.endpoint.empty()) {
    // Nowhere to send it; keep the retry series going in case an endpoint is learnt.
    p.timers.InitiationSent(now, Duration::zero());
    return;
  }
  uint32_t idx = NewIndex(p.id);
  // The timestamp comes from the wall clock because the responder compares it with earlier ones,
  // possibly from before a restart; `now` is monotonic and would not do.
  auto msg = p.hs->CreateInitiation(idx, Tai64n(cfg_.wall_clock()), now);
  if (!msg.ok()) {
    DropIndex(idx);
    return;
  }
  uint32_t r = 0;
  RandomBytes(MutableBytes(reinterpret_cast<uint8_t*>(&r), sizeof r));
  // A delay from zero to just under rekey_jitter: a remainder of 512 gives half. Multiplying
  // before dividing matters, as 512 / 1024 alone is 0 in integers.
  Duration jitter = Duration(cfg_.timers.rekey_jitter.count() * (r % 1024) / 1024);
  p.timers.InitiationSent(now, jitter);
  Emit(p, std::move(msg).value(), p.endpoint, out);
}

// ---- receiving ----

Output Device::Receive(Bytes datagram, const std::string& source, MonoTime now) {
  MutexLock lock(mu_);
  Output out;
  switch (TypeOf(datagram)) {
    case MessageType::kInitiation:
      OnInitiation(datagram, source, now, out);
      break;
    case MessageType::kResponse:
      OnResponse(datagram, source, now, out);
      break;
    case MessageType::kCookieReply:
      OnCookieReply(datagram, now);
      break;
    case MessageType::kTransport:
      OnTransport(datagram, source, now, out);
      break;
    case MessageType::kInvalid:
      break;
  }
  return out;
}

// True tells the caller to stop, with a cookie reply already in `out`. Callers check mac1 first,
// so a message without a valid one draws no reply. The reply bypasses Emit because no peer has
// been identified yet.
bool Device::NeedsCookie(Bytes msg, const std::string& source, MonoTime now, Output& out) {
  if (!under_load_) return false;
  Bytes src(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  if (cookies_.CheckMac2(msg, src, now)) return false;
  out.send.push_back(Datagram{source, cookies_.MakeReply(msg, src, now)});
  return true;
}

void Device::OnInitiation(Bytes msg, const std::string& source, MonoTime now, Output& out) {
  if (!CheckMac1(identity_, msg) || NeedsCookie(msg, source, now, out)) return;
  // Reveals the initiator's static key, which selects the peer; only then can that peer's
  // handshake state judge the message.
  auto start = BeginInitiation(identity_, msg);
  if (!start.ok()) return;
  auto it = by_key_.find(start->initiator_static);
  if (it == by_key_.end()) return;
  Peer& p = *peers_.at(it->second);
  if (p.hs->ConsumeInitiation(*start)) return;
  // Consuming replaced any initiation of ours that was in progress.
  p.retrying = false;
  p.timers.HandshakeAbandoned();
  // Taken only after the initiation is accepted, so rejected messages use up no index.
  uint32_t idx = NewIndex(p.id);
  auto resp = p.hs->CreateResponse(idx, now);
  if (!resp.ok()) {
    DropIndex(idx);
    return;
  }
  p.stats.rx_bytes += msg.size();
  // A newer initiation replaces a session that was never confirmed. `current` is left alone, so
  // sending goes on under the old keys until the initiator uses the new ones.
  DropKeypair(p.next);
  p.next = std::move(resp->keypair);
  p.endpoint = source;
  p.timers.AnyReceived(now);
  p.stats.last_received = now;
  p.timers.SessionDerived(now);
  Emit(p, std::move(resp->message), source, out);
  p.timers.AnySent(now);
}

void Device::OnResponse(Bytes msg, const std::string& source, MonoTime now, Output& out) {
  if (!CheckMac1(identity_, msg) || NeedsCookie(msg, source, now, out)) return;
  Peer* p = FindByIndex(LoadLE32(msg.data() + kResponseReceiver));
  if (p == nullptr) return;
  auto kp = p->hs->ConsumeResponse(msg, now);
  if (!kp.ok()) return;
  p->stats.rx_bytes += msg.size();
  // The oldest keypair must go through DropKeypair before the move, since plain assignment would
  // destroy it and leave its index registered.
  DropKeypair(p->previous);
  p->previous = std::move(p->current);
  p->current = std::move(kp).value();  // its index was registered with the initiation
  DropKeypair(p->next);
  p->rekeyed_on_receive = false;
  p->retrying = false;
  p->endpoint = source;
  p->stats.handshakes++;
  p->stats.last_handshake = now;
  p->timers.SessionEstablished(now);
  p->timers.AnyReceived(now);
  p->stats.last_received = now;
  // The responder may not send until it sees a message under the new keys, so confirm them at
  // once: with the queued packets, or with a keepalive when there are none.
  if (p->queue.empty()) {
    SendOn(*p, *p->current, {}, now, out);
  } else {
    FlushQueue(*p, now, out);
  }
}

void Device::OnCookieReply(Bytes msg, MonoTime now) {
  // Neither the endpoint nor the timers change on a cookie reply.
  Peer* p = FindByIndex(LoadLE32(msg.data() + kCookieReplyReceiver));
  // The next retransmission carries mac2; nothing is resent now.
  if (p != nullptr && p->hs->ConsumeCookieReply(msg, now).ok()) p->stats.rx_bytes += msg.size();
}

void Device::OnTransport(Bytes msg, const std::string& source, MonoTime now, Output& out) {
  Peer* p = FindByIndex(LoadLE32(msg.data() + kTransportReceiver));
  if (p == nullptr) return;
  uint32_t idx = LoadLE32(msg.data() + kTransportReceiver);
  Keypair* kp = nullptr;
  // Live indexes are unique, so at most one slot matches. An index that belongs to a pending
  // initiation matches none and the message is dropped.
  for (Keypair* k : {p->current.get(), p->next.get(), p->previous.get()}) {
    if (k != nullptr && k->local_index == idx) kp = k;
  }
  // Receiving is bound by age but not by our send counter, so a keypair that can no longer send
  // may still decrypt.
  if (kp == nullptr || now - kp->created >= cfg_.timers.reject_after_time) return;
  std::vector<uint8_t> plaintext;
  // Everything below changes peer state, including the endpoint, so it must wait until the message
  // has been opened successfully.
  if (OpenTransport(*kp, msg, &plaintext)) return;
  p->stats.rx_bytes += msg.size();
  p->endpoint = source;
  p->timers.AnyReceived(now);
  p->stats.last_received = now;
  // Any message under `next`, even a keepalive, proves that the initiator holds the new keys. `kp`
  // stays valid, as ConfirmNext only moves its owner to `current`.
  if (kp == p->next.get()) ConfirmNext(*p, now, out);
  if (!plaintext.empty()) {
    Deliver(*p, plaintext, out);
    p->timers.DataReceived(now);
  }
  // An initiator whose session is close to expiry rekeys once when data arrives, so that a
  // peer that only receives does not lose the session.
  const TimerConfig& t = cfg_.timers;
  // With the protocol's 180, 10 and 5 seconds this begins at 165 s, leaving time for a handshake
  // before expiry.
  if (kp == p->current.get() && kp->initiator && !p->rekeyed_on_receive &&
      now - kp->created >= t.reject_after_time - t.keepalive_timeout - t.rekey_timeout) {
    // Set even if the rate limit then refuses the handshake, so each session gets one attempt; a
    // new `current` clears it.
    p->rekeyed_on_receive = true;
    BeginHandshake(*p, now, out);
  }
}

// Same rotation as in OnResponse, but for the responder. The queue is flushed because Send held
// packets back while `next` was unconfirmed.
void Device::ConfirmNext(Peer& p, MonoTime now, Output& out) {
  DropKeypair(p.previous);
  p.previous = std::move(p.current);
  p.current = std::move(p.next);
  p.rekeyed_on_receive = false;
  p.retrying = false;
  p.stats.handshakes++;
  p.stats.last_handshake = now;
  p.timers.SessionEstablished(now);
  FlushQueue(p, now, out);
}

void Device::Deliver(Peer& p, const std::vector<uint8_t>& plaintext, Output& out) {
  // The length comes from the IP header, which is how the transport padding is cut off.
  auto len = IPPacketLength(plaintext);
  if (!len.ok()) return;
  // Cryptokey routing: the inner source address must belong to this peer.
  Bytes pkt(plaintext.data(), *len);
  // The version is the high half of the first byte: 0x45 gives 4. The source address is bytes
  // 12..15 in IPv4 and 8..23 in IPv6.
  Bytes src = (pkt[0] >> 4) == 4 ? pkt.subspan(12, 4) : pkt.subspan(8, 16);
  bool allowed = false;
  for (const IPPrefix& prefix : p.cfg.allowed_ips) allowed = allowed || prefix.Contains(src);
  if (!allowed) return;
  out.deliver.push_back(Delivered{p.id, std::vector<uint8_t>(pkt.begin(), pkt.end())});
}

// ---- timers ----

Output Device::Tick(MonoTime now) {
  MutexLock lock(mu_);
  Output out;
  for (auto& [id, p] : peers_) TickPeer(*p, now, out);
  return out;
}

void Device::TickPeer(Peer& p, MonoTime now, Output& out) {
  PeerTimers::Expired e = p.timers.TakeExpired(now);
  // Returns at once, because the remaining actions would start again from state that was just
  // cleared.
  if (e.wipe_keys) {
    DropKeypair(p.previous);
    DropKeypair(p.current);
    DropKeypair(p.next);
    DropPending(p);
    p.queue.clear();
    p.retrying = false;
    p.timers.HandshakeAbandoned();
    return;
  }
  if (e.retransmit && p.retrying) {
    // Measured from the first initiation of the series, not the latest one.
    if (now - p.retry_since >= cfg_.timers.rekey_attempt_time) {
      // Give up: the packets waiting for this handshake are dropped. New data starts over.
      p.retrying = false;
      DropPending(p);
      p.queue.clear();
    } else {
      SendInitiation(p, now, out);
    }
  }
  // BeginHandshake still applies the rate limit, so a retransmission sent just above is not
  // doubled.
  if (e.dead_peer || e.unanswered) BeginHandshake(p, now, out);
  if (e.keepalive && Usable(p.current.get(), now)) SendOn(p, *p.current, {}, now, out);
}

std::optional<MonoTime> Device::NextDeadline() const {
  MutexLock lock(mu_);
  std::optional<MonoTime> best;
  // The earliest deadline over all peers; empty when no peer has a timer running.
  for (const auto& [id, p] : peers_) {
    auto t = p->timers.NextDeadline();
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

}  // namespace cobble::wg
