#include "platform-components/peertunnel/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/conn.h"
#include "base/format.h"
#include "platform-components/wireguard/crypto.h"

namespace cobble::peertunnel {
namespace {

constexpr size_t kQueueLimit = 1024;
constexpr size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 256;  // datagrams per wake before timers and the queue get a turn
constexpr uint8_t kICMPv6 = 58;
constexpr uint8_t kEchoRequest = 128;
constexpr uint8_t kEchoReply = 129;
constexpr Duration kEchoInterval = kSecond;

MonoTime Now() { return std::chrono::steady_clock::now(); }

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

// Text of a received source address, in the form UDPEndpoint::String writes (IPv4-mapped
// addresses of a dual-stack socket as plain IPv4).
std::string SourceText(const sockaddr_storage& ss) {
  tunneladdr::UDPEndpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(ep.ip.data(), &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
  } else {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
      std::memcpy(ep.ip.data(), reinterpret_cast<const uint8_t*>(&sa.sin6_addr) + 12, 4);
    } else {
      ep.family = AF_INET6;
      std::memcpy(ep.ip.data(), &sa.sin6_addr, 16);
    }
    ep.port = ntohs(sa.sin6_port);
  }
  return ep.String();
}

}  // namespace

Link::Link(LinkConfig cfg, std::unique_ptr<wg::Device> device, wg::PeerId peer)
    : cfg_(std::move(cfg)), device_(std::move(device)), peer_(peer) {
  local_ = tunneladdr::TunnelIPv6(device_->public_key());
  remote_ = tunneladdr::TunnelIPv6(cfg_.peer_public_key);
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
  if (!cfg.endpoints.empty()) pc.endpoint = cfg.endpoints.front().String();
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
  queue_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  close_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue_fd_ < 0 || close_fd_ < 0)
    return Errorf("peertunnel: eventfd: %w", SysError::From(errno));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (cfg_.listen_host.empty()) {
    udp_fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int off = 0;
    if (udp_fd_ >= 0) setsockopt(udp_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(ss);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(cfg_.listen_port);
    len = sizeof sa6;
  }
  if (udp_fd_ < 0) {
    std::string host = cfg_.listen_host.empty() ? "0.0.0.0" : cfg_.listen_host;
    auto ep = tunneladdr::UDPEndpoint::Parse(
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":1");
    if (!ep) return Errorf("peertunnel: listen address %q is not an IP literal", host);
    ep->port = cfg_.listen_port;
    len = ep->ToSockaddr(&ss);
    udp_fd_ = socket(ep->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errorf("peertunnel: udp socket: %w", SysError::From(errno));
  }
  // Room for a full 64 KiB TCP window on each of dozens of streams: a datagram the kernel
  // drops for want of buffer costs lwIP (no SACK) a retransmission timeout. The forcing
  // options need privilege; without it the kernel's cap (net.core.rmem_max) applies.
  int buf = 8 << 20;
  if (setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  len = sizeof ss;
  getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  udp_family_ = ss.ss_family;
  udp_port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);

  Stack& stack = Stack::Get();
  RETURN_IF_ERROR(stack.AddAddress(local_));
  if (Error err = stack.AddRoute(local_, remote_,
                                 [this](std::vector<uint8_t> p) { Enqueue(std::move(p)); });
      !err.ok()) {
    stack.RemoveAddress(local_);
    return err;
  }
  joined_ = true;
  worker_ = std::thread([this] { Run(); });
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
  if (worker_.joinable()) {
    uint64_t one = 1;
    (void)!write(close_fd_, &one, sizeof one);
    worker_.join();
  }
  for (int fd : {udp_fd_, queue_fd_, close_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string Link::endpoint() const { return device_->Status(peer_, Now()).endpoint; }

void Link::Log(std::string_view line) const {
  if (cfg_.log) cfg_.log(line);
}

void Link::Enqueue(std::vector<uint8_t> packet) {
  bool was_empty;
  {
    MutexLock lock(queue_mu_);
    if (queue_.size() >= kQueueLimit) {
      ++queue_drops_;
      return;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(packet));
  }
  if (was_empty) {
    uint64_t one = 1;
    (void)!write(queue_fd_, &one, sizeof one);  // non-blocking; a full counter still wakes
  }
}

int Link::PollTimeoutMs() const {
  std::optional<MonoTime> next = device_->NextDeadline();
  if (!next) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999) / 1000, 60 * 1000));
}

void Link::Run() {
  for (;;) {
    struct pollfd fds[3] = {{udp_fd_, POLLIN, 0}, {queue_fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
    int n = poll(fds, 3, PollTimeoutMs());
    if (n < 0 && errno != EINTR) {
      Log(Sprintf("peertunnel: poll: %v", SysError::From(errno)));
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) ReadDatagrams();
    if (fds[1].revents) DrainQueue();
    std::optional<MonoTime> next = device_->NextDeadline();
    if (next && *next <= Now()) Handle(device_->Tick(Now()));
  }
}

void Link::ReadDatagrams() {
  std::vector<uint8_t> buf(kMaxDatagram);
  bool handshake = false;
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t got =
        recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) break;  // EAGAIN, or an ICMP error of an earlier send: nothing to read now
    if (got == 0) continue;
    handshake |= buf[0] == 1 || buf[0] == 2;  // initiation or response
    Handle(
        device_->Receive(wg::Bytes(buf.data(), static_cast<size_t>(got)), SourceText(ss), Now()));
  }
  if (handshake) {
    MutexLock lock(mu_);
    cv_.SignalAll();
  }
}

void Link::DrainQueue() {
  uint64_t count;
  (void)!read(queue_fd_, &count, sizeof count);
  std::deque<std::vector<uint8_t>> batch;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queue_);
  }
  for (const auto& packet : batch) Handle(device_->Send(peer_, packet, Now()));
}

void Link::Handle(wg::Output out) {
  for (const wg::Datagram& d : out.send) SendTo(d);
  for (const wg::Delivered& d : out.deliver) {
    if (TakeEchoReply(d.packet)) continue;
    Stack::Get().Input(d.packet.data(), d.packet.size());
  }
}

void Link::SendTo(const wg::Datagram& d) {
  std::optional<tunneladdr::UDPEndpoint> ep = tunneladdr::UDPEndpoint::Parse(d.endpoint);
  if (!ep) return;  // not a UDP endpoint: nothing this link can reach
  sockaddr_storage ss{};
  socklen_t len;
  if (udp_family_ == AF_INET6 && ep->family == AF_INET) {
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(ss);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(ep->port);
    uint8_t* a = reinterpret_cast<uint8_t*>(&sa6.sin6_addr);
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, ep->ip.data(), 4);
    len = sizeof sa6;
  } else if (udp_family_ == AF_INET && ep->family == AF_INET6) {
    return;  // an IPv4-only socket cannot reach it
  } else {
    len = ep->ToSockaddr(&ss);
  }
  // A full socket buffer drops the datagram, as a congested network would.
  sendto(udp_fd_, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
         len);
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
  const Duration retry = cfg_.timers.WithDefaults().rekey_timeout;
  MutexLock lock(mu_);
  for (;;) {
    if (device_->Status(peer_, Now()).session) return Error();
    // Send-only output: a handshake initiation, never a delivered packet.
    if (!cfg_.endpoints.empty()) {
      for (const wg::Datagram& d : device_->Connect(peer_, Now()).send) SendTo(d);
    }
    const MonoTime until = Now() + retry;
    while (Now() < until && !device_->Status(peer_, Now()).session) {
      RETURN_IF_ERROR(WaitUntilLocked(ctx, until));
    }
    if (device_->Status(peer_, Now()).session || cfg_.endpoints.size() < 2) continue;
    next_endpoint_ = (next_endpoint_ + 1) % cfg_.endpoints.size();
    const std::string ep = cfg_.endpoints[next_endpoint_].String();
    device_->SetEndpoint(peer_, ep);
    Log("peertunnel: no handshake answer; trying the next endpoint");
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
