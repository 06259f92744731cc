#include "devstack/there/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {
namespace {

constexpr size_t kQueueLimit = 4096;
constexpr size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 256;  // datagrams per wake before timers and the queue get a turn
constexpr size_t kMaxPeers = 1024;
constexpr uint8_t kInitiation = 1;

MonoTime Now() { return std::chrono::steady_clock::now(); }

// Text of a received source address as UDPEndpoint::String writes it.
std::string SourceText(const sockaddr_storage& ss) {
  tunneladdr::UDPEndpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(ep.ip.data(), &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
  } else {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    ep.family = AF_INET6;
    std::memcpy(ep.ip.data(), &sa.sin6_addr, 16);
    ep.port = ntohs(sa.sin6_port);
  }
  return ep.String();
}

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
  queue_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  close_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue_fd_ < 0 || close_fd_ < 0) return Errorf("there: eventfd: %w", SysError::From(errno));
  std::string host = cfg_.listen_host.empty() ? "127.0.0.1" : cfg_.listen_host;
  auto ep = tunneladdr::UDPEndpoint::Parse(
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":1");
  if (!ep) return Errorf("there: listen address %q is not an IP literal", host);
  ep->port = cfg_.listen_port;
  sockaddr_storage ss{};
  socklen_t len = ep->ToSockaddr(&ss);
  udp_family_ = ep->family;
  udp_fd_ = socket(ep->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errorf("there: udp socket on %s: %w", ep->String(), SysError::From(errno));
  }
  // Room for full TCP windows of many streams: a datagram the kernel drops costs lwIP (no
  // SACK) a retransmission timeout.
  int buf = 8 << 20;
  setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  len = sizeof ss;
  getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  udp_port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  RETURN_IF_ERROR(peertunnel::Stack::Get().AddAddress(local_));
  joined_ = true;
  if (!cfg_.relays.empty()) {
    relay_ = std::make_unique<peertunnel::RelayClient>(
        cfg_.relays, cfg_.private_key,
        [this](const tunneladdr::Key& src, std::span<const uint8_t> d) { FromRelay(src, d); },
        cfg_.log);
  }
  worker_ = std::thread([this] { Run(); });
  return Error();
}

Responder::~Responder() { Close(); }

void Responder::Close() {
  {
    MutexLock lock(peers_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (worker_.joinable()) {
    uint64_t one = 1;
    (void)!write(close_fd_, &one, sizeof one);
    worker_.join();
  }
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
  for (int fd : {udp_fd_, queue_fd_, close_fd_}) {
    if (fd >= 0) close(fd);
  }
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

int Responder::PollTimeoutMs() const {
  std::optional<MonoTime> next = device_->NextDeadline();
  if (!next) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999) / 1000, 60 * 1000));
}

void Responder::Run() {
  for (;;) {
    struct pollfd fds[3] = {{udp_fd_, POLLIN, 0}, {queue_fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
    int n = poll(fds, 3, PollTimeoutMs());
    if (n < 0 && errno != EINTR) {
      Log(Sprintf("there: poll: %v", SysError::From(errno)));
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) ReadDatagrams();
    if (fds[1].revents) DrainQueue();
    std::optional<MonoTime> next = device_->NextDeadline();
    if (next && *next <= Now()) Handle(device_->Tick(Now()));
  }
}

void Responder::ReadDatagrams() {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t got =
        recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) break;  // EAGAIN, or an ICMP error of an earlier send
    if (got == 0) continue;
    if (buf[0] == kInitiation) MaybeAddPeer(buf.data(), static_cast<size_t>(got));
    Handle(
        device_->Receive(wg::Bytes(buf.data(), static_cast<size_t>(got)), SourceText(ss), Now()));
  }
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
      local_, addr, [this, peer](std::vector<uint8_t> p) { Enqueue(peer, std::move(p)); });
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

void Responder::Enqueue(wg::PeerId peer, std::vector<uint8_t> packet) {
  bool was_empty;
  {
    MutexLock lock(queue_mu_);
    if (queue_.size() >= kQueueLimit) return;  // TCP slows down in response
    was_empty = queue_.empty();
    queue_.push_back(Queued{peer, std::move(packet)});
  }
  if (was_empty) {
    uint64_t one = 1;
    (void)!write(queue_fd_, &one, sizeof one);
  }
}

void Responder::DrainQueue() {
  uint64_t count;
  (void)!read(queue_fd_, &count, sizeof count);
  std::deque<Queued> batch;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queue_);
  }
  for (const Queued& q : batch) Handle(device_->Send(q.peer, q.packet, Now()));
}

void Responder::Handle(wg::Output out) {
  for (const wg::Datagram& d : out.send) SendTo(d);
  for (const wg::Delivered& d : out.deliver) {
    peertunnel::Stack::Get().Input(d.packet.data(), d.packet.size());
  }
}

void Responder::SendTo(const wg::Datagram& d) {
  if (d.endpoint.rfind(peertunnel::kRelayEndpointPrefix, 0) == 0) {
    const size_t slash = d.endpoint.rfind('/');
    Result<tunneladdr::Key> node = tunneladdr::ParsePublicKey(d.endpoint.substr(slash + 1));
    if (relay_ && slash != std::string::npos && node.ok()) relay_->Send(*node, d.data);
    return;
  }
  std::optional<tunneladdr::UDPEndpoint> ep = tunneladdr::UDPEndpoint::Parse(d.endpoint);
  if (!ep || ep->family != udp_family_) return;
  sockaddr_storage ss{};
  socklen_t len = ep->ToSockaddr(&ss);
  // A full socket buffer drops the datagram, as a congested network would.
  sendto(udp_fd_, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
         len);
}

}  // namespace cobble::devstack
