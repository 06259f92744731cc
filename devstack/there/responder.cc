#include "devstack/there/responder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {
namespace {

constexpr size_t kQueueLimit = 4096;  // packets lwIP handed over and the worker has not taken
constexpr size_t kMaxPeers = 1024;
constexpr uint8_t kInitiation = 1;

MonoTime Now() { return std::chrono::steady_clock::now(); }

}  // namespace

Responder::Responder(ResponderConfig cfg, std::unique_ptr<wg::Device> device, wg::StaticIdentity id)
    : cfg_(std::move(cfg)), device_(std::move(device)), identity_(std::move(id)) {
  public_key_ = device_->public_key();
  local_ = tunneladdr::TunnelIPv6(public_key_);
  if (!cfg_.relays.empty()) relay_text_ = cfg_.relays.front().Text();
}

Result<std::unique_ptr<Responder>> Responder::Start(ResponderConfig cfg) {
  ASSIGN_OR_RETURN(wg::StaticIdentity id, wg::StaticIdentity::Make(cfg.private_key));
  wg::DeviceConfig dc;
  dc.private_key = cfg.private_key;
  dc.timers = cfg.timers;
  dc.mtu = peertunnel::kMTU;
  ASSIGN_OR_RETURN(std::unique_ptr<wg::Device> device, wg::Device::Make(std::move(dc)));
  std::unique_ptr<Responder> r(new Responder(std::move(cfg), std::move(device), std::move(id)));
  RETURN_IF_ERROR(r->Open());
  return r;
}

Error Responder::Open() {
  ASSIGN_OR_RETURN(pump_,
                   peertunnel::Pump::Open(peertunnel::PumpConfig{
                       .name = "there",
                       .listen_host = cfg_.listen_host.empty() ? "127.0.0.1" : cfg_.listen_host,
                       .listen_port = cfg_.listen_port,
                       .device = device_.get(),
                       .policy = this,
                       .queue_packets = kQueueLimit,  // TCP slows down past it
                       .log = cfg_.log,
                   }));
  RETURN_IF_ERROR(peertunnel::Stack::Get().AddAddress(local_));
  joined_ = true;
  if (!cfg_.relays.empty()) {
    relay_ = std::make_unique<peertunnel::RelayClient>(
        cfg_.relays, cfg_.private_key,
        [this](const tunneladdr::Key& src, std::span<const uint8_t> d) { FromRelay(src, d); },
        cfg_.log);
  }
  pump_->Start();
  return Error();
}

Responder::~Responder() { Close(); }

void Responder::Close() {
  {
    MutexLock lock(peers_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (pump_) pump_->Stop();
  // Its thread feeds the device and adds peers too.
  if (relay_) relay_->Close();
  // Only the worker and the relay's thread add routes, so the set is final now; after
  // RemoveRoute no lwIP thread reaches the queue.
  std::vector<peertunnel::IPv6> routes;
  {
    MutexLock lock(peers_mu_);
    for (const auto& p : peers_) routes.push_back(p.first);
  }
  for (const auto& addr : routes) peertunnel::Stack::Get().RemoveRoute(local_, addr);
  if (joined_) peertunnel::Stack::Get().RemoveAddress(local_);
  if (pump_) pump_->Close();
}

std::optional<tunneladdr::Key> Responder::PeerKey(const peertunnel::IPv6& device_address) const {
  MutexLock lock(peers_mu_);
  auto it = peers_.find(device_address);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void Responder::Log(const std::string& line) const {
  if (cfg_.log) cfg_.log(line);
}

void Responder::Received(std::span<const uint8_t> datagram, const std::string& source,
                         MonoTime now) {
  if (datagram[0] == kInitiation) MaybeAddPeer(datagram.data(), datagram.size());
  Handle(device_->Receive(datagram, source, now));
}

// Learns the initiator's key from an initiation addressed to us and, when it is allowed and
// new, makes it a peer with a route from our address to its own. The device then processes
// the initiation as for any known peer.
void Responder::MaybeAddPeer(const uint8_t* data, size_t len) {
  MutexLock add(add_mu_);
  wg::Bytes msg(data, len);
  if (!wg::CheckMac1(identity_, msg)) return;
  Result<wg::InitiationStart> start = wg::BeginInitiation(identity_, msg);
  if (!start.ok()) return;
  const tunneladdr::Key key = start->initiator_static;
  const peertunnel::IPv6 addr = tunneladdr::TunnelIPv6(key);
  {
    MutexLock lock(peers_mu_);
    if (peers_.count(addr) || closed_) return;
    if (peers_.size() >= kMaxPeers) return;
  }
  const std::string name = tunneladdr::FormatPublicKey(key);
  if (!cfg_.allowed.empty() && !cfg_.allowed.count(key)) {
    Log("there: handshake from a device not on the allowlist: " + name);
    return;
  }
  wg::PeerConfig pc;
  pc.public_key = key;
  wg::IPPrefix only;
  std::copy(addr.begin(), addr.end(), only.addr.begin());
  only.bits = 128;
  pc.allowed_ips = {only};
  Result<wg::PeerId> id = device_->AddPeer(std::move(pc));
  if (!id.ok()) {
    Log("there: cannot add peer " + name + ": " + id.err().Text());
    return;
  }
  const wg::PeerId peer = *id;
  Error err = peertunnel::Stack::Get().AddRoute(
      local_, addr, [this, peer](std::vector<uint8_t> p) { pump_->Enqueue(peer, std::move(p)); });
  if (!err.ok()) {
    Log("there: cannot route to peer " + name + ": " + err.Text());
    return;
  }
  MutexLock lock(peers_mu_);
  peers_[addr] = key;
  Log("there: new peer " + name);
}

// A peer reached through the relay is sent to by its node key, so each such peer gets an
// endpoint text of its own: the relay path's text, "/" and the peer's node key.
void Responder::FromRelay(const tunneladdr::Key& source, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return;
  if (datagram[0] == kInitiation) MaybeAddPeer(datagram.data(), datagram.size());
  Handle(device_->Receive(wg::Bytes(datagram.data(), datagram.size()),
                          relay_text_ + "/" + tunneladdr::FormatPublicKey(source), Now()));
}

void Responder::Take(std::deque<peertunnel::Handed>& packets, MonoTime now) {
  for (const peertunnel::Handed& h : packets) Handle(device_->Send(h.peer, h.packet, now));
}

void Responder::SendTo(const wg::Datagram& d) {
  if (d.endpoint.rfind(peertunnel::kRelayEndpointPrefix, 0) == 0) {
    const size_t slash = d.endpoint.rfind('/');
    if (!relay_ || slash == std::string::npos) return;
    Result<tunneladdr::Key> node = tunneladdr::ParsePublicKey(d.endpoint.substr(slash + 1));
    if (node.ok()) relay_->Send(*node, d.data);
    return;
  }
  pump_->SendNow(d);
}

}  // namespace cobble::devstack
