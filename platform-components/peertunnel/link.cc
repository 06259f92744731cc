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
constexpr size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 256;  // datagrams per wake before timers and the queue get a turn
constexpr int kSysBatch = 8;     // datagrams per recvmmsg and sendmmsg
constexpr uint8_t kTransport = 4;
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

// The socket address for a UDP endpoint text on a socket of `udp_family`; false when the text
// is not a UDP endpoint or the socket cannot reach it.
bool UDPAddress(int udp_family, const std::string& endpoint, sockaddr_storage* ss, socklen_t* len) {
  std::optional<tunneladdr::UDPEndpoint> ep = tunneladdr::UDPEndpoint::Parse(endpoint);
  if (!ep) return false;
  std::memset(ss, 0, sizeof *ss);
  if (udp_family == AF_INET6 && ep->family == AF_INET) {
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(*ss);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(ep->port);
    uint8_t* a = reinterpret_cast<uint8_t*>(&sa6.sin6_addr);
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, ep->ip.data(), 4);
    *len = sizeof sa6;
    return true;
  }
  if (udp_family == AF_INET && ep->family == AF_INET6) return false;
  *len = ep->ToSockaddr(ss);
  return true;
}

// What the worker thread gathers while it handles one batch of datagrams or queued packets:
// transport datagrams to send (one sendmmsg per kSysBatch) and decrypted packets for lwIP
// (one core-lock hold per batch). Per-packet system calls and lock hand-offs were where a bulk
// transfer spent its time. Only the worker touches it.
struct Worker {
  Worker(const Link* l, int f, int family) : link(l), fd(f), udp_family(family) {}

  // False when `d` is not a transport datagram for a UDP endpoint: the caller sends it.
  bool Add(wg::Datagram& d) {
    if (d.data.empty() || d.data[0] != kTransport) return false;
    if (d.endpoint != cached_endpoint) {
      cached_ok = UDPAddress(udp_family, d.endpoint, &cached_ss, &cached_len);
      cached_endpoint = d.endpoint;
    }
    if (!cached_ok) return false;
    out.push_back(Outgoing{std::move(d.data), cached_ss, cached_len});
    if (out.size() >= static_cast<size_t>(kSysBatch)) Flush();
    return true;
  }

  void Flush() {
    mmsghdr msgs[kSysBatch];
    iovec iov[kSysBatch];
    for (size_t start = 0; start < out.size();) {
      const size_t n = std::min(out.size() - start, static_cast<size_t>(kSysBatch));
      for (size_t i = 0; i < n; ++i) {
        Outgoing& o = out[start + i];
        iov[i] = {o.data.data(), o.data.size()};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &o.ss;
        msgs[i].msg_hdr.msg_namelen = o.len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // A full socket buffer drops the datagram it refused, as a congested network would;
      // the rest still go.
      int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
      start += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
    out.clear();
  }

  // The text of a datagram's source; the last one is kept, as nearly all come from one peer.
  const std::string& Source(const sockaddr_storage& ss, socklen_t len) {
    if (len != source_len || std::memcmp(&ss, &source_ss, len) != 0) {
      source_len = len;
      std::memcpy(&source_ss, &ss, len);
      source_text = SourceText(ss);
    }
    return source_text;
  }

  struct Outgoing {
    std::vector<uint8_t> data;
    sockaddr_storage ss;
    socklen_t len;
  };

  const Link* const link;
  const int fd;
  const int udp_family;
  std::vector<Outgoing> out;
  // Packets from lwIP waiting for the pacer, in the order lwIP sent them.
  std::deque<std::vector<uint8_t>> paced;
  Pacer pacer;
  RttFloor rtt_floor;
  MonoTime rate_read{};
  std::vector<std::vector<uint8_t>> inbound;
  std::string cached_endpoint;
  bool cached_ok = false;
  sockaddr_storage cached_ss{};
  socklen_t cached_len = 0;
  sockaddr_storage source_ss{};
  socklen_t source_len = 0;
  std::string source_text;
  // Receive buffers, left uninitialised: only what datagrams fill is ever touched.
  std::unique_ptr<uint8_t[]> rx{new uint8_t[kSysBatch * kMaxDatagram]};
};

// The worker running on this thread, if any.
thread_local Worker* t_worker = nullptr;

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
  // Room for bursts of several streams' windows: a datagram the kernel drops for want of
  // buffer costs a stream a loss-recovery episode and a smaller congestion window. The forcing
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
  if (!cfg_.relays.empty()) {
    relay_ = std::make_unique<RelayClient>(
        cfg_.relays, cfg_.private_key,
        [this](const tunneladdr::Key& src, std::span<const uint8_t> d) { FromRelay(src, d); },
        cfg_.log);
  }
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
  if (relay_) relay_->Close();  // its thread feeds the device and the stack too
  for (int fd : {udp_fd_, queue_fd_, close_fd_}) {
    if (fd >= 0) close(fd);
  }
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

void Link::Enqueue(std::vector<uint8_t> packet) {
  bool was_empty;
  {
    MutexLock lock(queue_mu_);
    if (queue_bytes_ + packet.size() > kQueueBytes ||
        queue_bytes_ + paced_bytes_.load(std::memory_order_relaxed) + packet.size() >
            kHeldBytes) {
      ++queue_drops_;
      return;
    }
    was_empty = queue_.empty();
    queue_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
  }
  // The worker itself enqueues the answers lwIP gives to packets it inputs, and drains the
  // queue once its batch is in: it needs no wake-up.
  if (was_empty && !(t_worker != nullptr && t_worker->link == this)) {
    uint64_t one = 1;
    (void)!write(queue_fd_, &one, sizeof one);  // non-blocking; a full counter still wakes
  }
}

int Link::PollTimeoutMs() const {
  std::optional<MonoTime> next = device_->NextDeadline();
  if (!next) return relay_ && !cfg_.endpoints.empty() ? 1000 : -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Now()).count();
  if (left <= 0) return 0;
  // Path choice looks at the peer's counters once a second when it has two paths.
  const int64_t cap = relay_ && !cfg_.endpoints.empty() ? 1000 : 60 * 1000;
  return static_cast<int>(std::min<int64_t>((left + 999) / 1000, cap));
}

std::optional<timespec> Link::PollTimeout() const {
  const Worker& w = *t_worker;
  const int ms = PollTimeoutMs();
  if (w.paced.empty()) {
    if (ms < 0) return std::nullopt;
    return timespec{ms / 1000, (ms % 1000) * 1000 * 1000};
  }
  // The pacer's next release, to the microsecond: a millisecond timer would cap the rate at a
  // bucket per millisecond.
  int64_t ns = std::max<int64_t>(
      0, std::chrono::nanoseconds(w.pacer.NextRelease(w.paced.front().size()) - Now()).count());
  if (ms >= 0) ns = std::min<int64_t>(ns, int64_t{ms} * 1000 * 1000);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void Link::Run() {
  Worker w(this, udp_fd_, udp_family_);
  t_worker = &w;
  struct Reset {
    ~Reset() { t_worker = nullptr; }
  } reset;
  for (;;) {
    struct pollfd fds[3] = {{udp_fd_, POLLIN, 0}, {queue_fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
    const std::optional<timespec> timeout = PollTimeout();
    int n = ppoll(fds, 3, timeout ? &*timeout : nullptr, nullptr);
    if (n < 0 && errno != EINTR) {
      Log(Sprintf("peertunnel: poll: %v", SysError::From(errno)));
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) ReadDatagrams();
    if (fds[1].revents) DrainQueue();
    std::optional<MonoTime> next = device_->NextDeadline();
    if (next && *next <= Now()) Handle(device_->Tick(Now()));
    ChoosePath();
    Settle();
  }
}

void Link::Settle() {
  Worker& w = *t_worker;
  if (!w.inbound.empty()) {
    Stack::Get().Input(w.inbound);
    w.inbound.clear();
  }
  SendQueued();
  w.Flush();
}

void Link::ReadDatagrams() {
  Worker& w = *t_worker;
  bool handshake = false;
  mmsghdr msgs[kSysBatch];
  iovec iov[kSysBatch];
  sockaddr_storage from[kSysBatch];
  for (int done = 0; done < kReadBatch;) {
    for (int i = 0; i < kSysBatch; ++i) {
      iov[i] = {w.rx.get() + i * kMaxDatagram, kMaxDatagram};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(udp_fd_, msgs, kSysBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An ICMP error of an earlier send is reported once; datagrams may still wait behind it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++done;
      continue;
    }
    const MonoTime now = Now();
    for (int i = 0; i < n; ++i) {
      const uint8_t* buf = w.rx.get() + i * kMaxDatagram;
      const size_t got = msgs[i].msg_len;
      if (got == 0) continue;
      handshake |= buf[0] == 1 || buf[0] == 2;        // initiation or response
      if (buf[0] == 2) direct_initiation_since_ = 0;  // the direct path answers
      Handle(device_->Receive(wg::Bytes(buf, got), w.Source(from[i], msgs[i].msg_hdr.msg_namelen),
                              now));
    }
    Settle();
    done += n;
    if (n < kSysBatch) break;
  }
  if (handshake) {
    MutexLock lock(mu_);
    cv_.SignalAll();
  }
}

void Link::DrainQueue() {
  // The counter first: a packet queued after it is read signals again.
  uint64_t count;
  (void)!read(queue_fd_, &count, sizeof count);
  SendQueued();
}

void Link::SendQueued() {
  Worker& w = *t_worker;
  std::deque<std::vector<uint8_t>> batch;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queue_);
    queue_bytes_ = 0;
  }
  if (batch.empty() && w.paced.empty()) return;
  MonoTime now = Now();
  // The rate follows the streams' windows as acknowledgements move them; it is read only while
  // data packets are about.
  const Duration refresh =
      w.pacer.rate() == 0 && w.paced.empty() ? kUnpacedRefresh : kRateRefresh;
  if (now - w.rate_read >= refresh &&
      (!w.paced.empty() ||
       std::any_of(batch.begin(), batch.end(), [](const auto& p) { return !Unpaced(p); }))) {
    w.pacer.SetRate(ReadPacingRate(), now);
    w.rate_read = now;
  }
  size_t paced_bytes = paced_bytes_.load(std::memory_order_relaxed);
  for (auto& packet : batch) {
    if ((w.paced.empty() && w.pacer.rate() == 0) || Unpaced(packet)) {
      Handle(device_->Send(peer_, packet, now));
      WatchConnectionAttempt(packet, now);
    } else {
      paced_bytes += packet.size();
      w.paced.push_back(std::move(packet));
    }
  }
  while (!w.paced.empty() && w.pacer.TryRelease(w.paced.front().size(), now)) {
    Handle(device_->Send(peer_, w.paced.front(), now));
    WatchConnectionAttempt(w.paced.front(), now);
    paced_bytes -= w.paced.front().size();
    w.paced.pop_front();
    if (w.out.empty()) now = Now();  // a sendmmsg went out: time has moved on
  }
  paced_bytes_.store(paced_bytes, std::memory_order_relaxed);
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
  uint64_t one = 1;
  (void)!write(queue_fd_, &one, sizeof one);
}

uint64_t Link::ReadPacingRate() {
  Worker& w = *t_worker;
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

void Link::Handle(wg::Output out) {
  // On the worker, transport datagrams and lwIP's input wait for the end of the batch
  // (Settle); elsewhere (the relay's thread, say) they go at once.
  Worker* w = t_worker != nullptr && t_worker->link == this ? t_worker : nullptr;
  for (wg::Datagram& d : out.send) {
    if (w == nullptr || !w->Add(d)) SendTo(d);
  }
  std::vector<std::vector<uint8_t>> inbound;
  for (wg::Delivered& d : out.deliver) {
    if (TakeEchoReply(d.packet)) continue;
    (w != nullptr ? w->inbound : inbound).push_back(std::move(d.packet));
  }
  if (!inbound.empty()) Stack::Get().Input(inbound);
}

void Link::SendTo(const wg::Datagram& d) {
  if (d.endpoint.rfind(kRelayEndpointPrefix, 0) == 0) {
    if (relay_) relay_->Send(cfg_.peer_public_key, d.data);
    return;
  }
  if (!d.data.empty() && d.data[0] == 1 && direct_initiation_since_.load() == 0) {
    direct_initiation_since_ = Now().time_since_epoch().count();
  }
  sockaddr_storage ss;
  socklen_t len;
  // Not a UDP endpoint, or one this socket cannot reach: nothing this link can send to.
  if (!UDPAddress(udp_family_, d.endpoint, &ss, &len)) return;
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
  const bool stale = at_start.session && !Candidates().empty() &&
                     (!at_start.last_received ||
                      since - *at_start.last_received > timers.keepalive_timeout);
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
