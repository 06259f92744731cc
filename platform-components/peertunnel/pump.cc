#include "platform-components/peertunnel/pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::peertunnel {
namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 256;  // datagrams per wake before timers and the queue get a turn
constexpr int kSysBatch = 8;     // datagrams per recvmmsg, sends per sendmmsg
// A segmented send carries at most 64 datagrams (the kernel's limit) and stays well inside one
// IP packet's 64 KiB before it is split.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentBytes = 60000;
constexpr uint8_t kTransport = 4;
// The device's timers are looked at at least this often when nothing else wakes the worker.
constexpr int64_t kMaxWaitMs = 60 * 1000;

MonoTime Now() { return std::chrono::steady_clock::now(); }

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

// The socket address for a UDP endpoint text on a socket of `udp_family` (an IPv4 one mapped
// onto an IPv6 socket); false when the text is not a UDP endpoint or the socket cannot reach
// it.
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

// The pump whose worker runs on this thread, if any. lwIP runs route sinks on the thread that
// inputs a packet, so a sink can tell its own pump's worker from any other thread.
thread_local const Pump* t_pump = nullptr;

}  // namespace

// What the worker gathers while it handles one batch of datagrams or queued packets.
struct Pump::Batch {
  explicit Batch(int f) : fd(f) {}

  // False when `d` is not a transport datagram this socket can send: the caller sends it.
  bool Add(wg::Datagram& d, int udp_family) {
    if (d.data.empty() || d.data[0] != kTransport) return false;
    if (d.endpoint != cached_endpoint) {
      cached_ok = UDPAddress(udp_family, d.endpoint, &cached_ss, &cached_len);
      cached_endpoint = d.endpoint;
    }
    if (!cached_ok) return false;
    out.push_back(Outgoing{std::move(d.data), cached_ss, cached_len});
    if (out.size() >= kMaxSegments) Flush();
    return true;
  }

  void Flush() {
    mmsghdr msgs[kSysBatch];
    iovec iov[kSysBatch * kMaxSegments];
    alignas(cmsghdr) char control[kSysBatch][CMSG_SPACE(sizeof(uint16_t))];
    for (size_t start = 0; start < out.size();) {
      size_t next = start, iovs = 0;
      unsigned n = 0;
      for (; n < static_cast<unsigned>(kSysBatch) && next < out.size(); ++n) {
        const size_t run = RunAt(next);
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msghdr& h = msgs[n].msg_hdr;
        h.msg_name = &out[next].ss;
        h.msg_namelen = out[next].len;
        h.msg_iov = &iov[iovs];
        h.msg_iovlen = run;
        for (size_t i = 0; i < run; ++i) {
          iov[iovs++] = {out[next + i].data.data(), out[next + i].data.size()};
        }
        if (run > 1) SetSegmentSize(h, control[n], out[next].data.size());
        next += run;
      }
      int sent = sendmmsg(fd, msgs, n, MSG_DONTWAIT);
      if (sent < 0 && msgs[0].msg_hdr.msg_iovlen > 1 && errno != EAGAIN && errno != ENOBUFS) {
        segment = false;  // the path cannot split a send: one datagram per send from now on
        continue;
      }
      // A full socket buffer drops what it refused, as a congested network would; the rest
      // still go.
      for (int i = 0; i < (sent > 0 ? sent : 1); ++i) start += msgs[i].msg_hdr.msg_iovlen;
    }
    out.clear();
  }

  static void SetSegmentSize(msghdr& h, char* control, size_t size) {
    h.msg_control = control;
    h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment_size = static_cast<uint16_t>(size);
    std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
  }

  // How many datagrams from out[at] go as one send: a run to one address of one size (its last
  // may be shorter), which the kernel routes once and splits where it is received. Datagrams
  // to different peers never share a send.
  size_t RunAt(size_t at) const {
    if (!segment) return 1;
    const Outgoing& first = out[at];
    const size_t size = first.data.size();
    const size_t most = std::min(kMaxSegments, kMaxSegmentBytes / size);
    size_t run = 1;
    for (; run < most && at + run < out.size(); ++run) {
      const Outgoing& o = out[at + run];
      if (o.len != first.len || std::memcmp(&o.ss, &first.ss, o.len) != 0) break;
      if (o.data.size() > size) break;
      if (o.data.size() < size) return run + 1;
    }
    return run;
  }

  // The text of a datagram's source; the last one is kept, as a batch mostly comes from one
  // peer.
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

  const int fd;
  bool segment = true;  // runs go as one segmented send while the path takes them
  std::vector<Outgoing> out;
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

void PumpPolicy::Deliver(std::vector<std::vector<uint8_t>>& packets) {
  Stack::Get().Input(packets);
}

Pump::Pump(PumpConfig cfg) : cfg_(std::move(cfg)) {
  queue_bytes_limit_.store(cfg_.queue_bytes != 0 ? cfg_.queue_bytes : SIZE_MAX,
                           std::memory_order_relaxed);
}

Result<std::unique_ptr<Pump>> Pump::Open(PumpConfig cfg) {
  std::unique_ptr<Pump> pump(new Pump(std::move(cfg)));
  RETURN_IF_ERROR(pump->Bind());
  pump->batch_ = std::make_unique<Batch>(pump->fd_);
  return pump;
}

Error Pump::Bind() {
  queue_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue_fd_ < 0 || stop_fd_ < 0) {
    return Errorf("%s: eventfd: %w", cfg_.name, SysError::From(errno));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string where = "[::]:" + std::to_string(cfg_.listen_port);
  if (cfg_.listen_host.empty()) {
    fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int off = 0;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(ss);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(cfg_.listen_port);
    len = sizeof sa6;
  }
  if (fd_ < 0) {
    const std::string host = cfg_.listen_host.empty() ? "0.0.0.0" : cfg_.listen_host;
    auto ep = tunneladdr::UDPEndpoint::Parse(
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":1");
    if (!ep) return Errorf("%s: listen address %q is not an IP literal", cfg_.name, host);
    ep->port = cfg_.listen_port;
    len = ep->ToSockaddr(&ss);
    where = ep->String();
    fd_ = socket(ep->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errorf("%s: udp socket on %s: %w", cfg_.name, where, SysError::From(errno));
  }
  // Room for bursts of several streams' windows: a datagram the kernel drops for want of
  // buffer costs a stream a loss-recovery episode and a smaller congestion window. The forcing
  // options need privilege; without it the kernel's cap (net.core.rmem_max) applies.
  int buf = 8 << 20;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  family_ = ss.ss_family;
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return Error();
}

Pump::~Pump() { Close(); }

void Pump::Close() {
  if (closed_) return;
  closed_ = true;
  Stop();
  // Other threads may still Wake or SendNow (a dial that was waiting for its handshake, a
  // relay's reader): they check `fds_closed_` under the same lock, so none of them writes to a
  // descriptor number that another file may have taken by then.
  MutexLock lock(fd_mu_);
  fds_closed_ = true;
  for (int fd : {fd_, queue_fd_, stop_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void Pump::Start() {
  worker_ = std::thread([this] { Run(); });
}

void Pump::Stop() {
  if (!worker_.joinable()) return;
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  worker_.join();
}

bool Pump::OnWorker() const { return t_pump == this; }

size_t Pump::batched() const { return batch_->out.size(); }

void Pump::Log(std::string_view line) const {
  if (cfg_.log) cfg_.log(line);
}

bool Pump::Enqueue(wg::PeerId peer, std::vector<uint8_t> packet) {
  bool was_empty;
  {
    MutexLock lock(queue_mu_);
    const size_t bytes = queue_bytes_limit_.load(std::memory_order_relaxed);
    if (queue_bytes_ + packet.size() > bytes) return false;
    if (cfg_.queue_packets != 0 && queue_.size() >= cfg_.queue_packets) return false;
    was_empty = queue_.empty();
    queue_bytes_ += packet.size();
    queue_.push_back(Handed{peer, std::move(packet)});
  }
  // The worker itself enqueues the answers lwIP gives to packets it inputs, and takes what the
  // queue holds once its batch is in: it needs no wake-up.
  if (was_empty && !OnWorker()) Wake();
  return true;
}

void Pump::Wake() {
  uint64_t one = 1;
  MutexLock lock(fd_mu_);
  if (fds_closed_) return;
  (void)!write(queue_fd_, &one, sizeof one);  // non-blocking; a full counter still wakes
}

void Pump::Handle(wg::Output out) {
  Batch* b = OnWorker() ? batch_.get() : nullptr;
  for (wg::Datagram& d : out.send) {
    if (b == nullptr || !b->Add(d, family_)) cfg_.policy->Send(d);
  }
  if (out.deliver.empty()) return;
  std::vector<std::vector<uint8_t>> inbound;
  for (wg::Delivered& d : out.deliver) {
    (b != nullptr ? b->inbound : inbound).push_back(std::move(d.packet));
  }
  if (!inbound.empty()) cfg_.policy->Deliver(inbound);
}

bool Pump::SendNow(const wg::Datagram& d) {
  sockaddr_storage ss;
  socklen_t len;
  if (!UDPAddress(family_, d.endpoint, &ss, &len)) return false;
  MutexLock lock(fd_mu_);
  if (fds_closed_) return false;
  sendto(fd_, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
  return true;
}

std::optional<timespec> Pump::WaitTime() const {
  const bool every = cfg_.wake_every > Duration(0);
  const int64_t every_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.wake_every).count();
  int64_t ms = every ? every_ms : -1;
  std::optional<MonoTime> next = cfg_.device ? cfg_.device->NextDeadline() : std::nullopt;
  if (next) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Now()).count();
    ms = left <= 0 ? 0 : std::min<int64_t>((left + 999) / 1000, every ? every_ms : kMaxWaitMs);
  }
  const std::optional<MonoTime> own = cfg_.policy->Deadline();
  if (!own) {
    if (ms < 0) return std::nullopt;
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000 * 1000)};
  }
  // The owner's deadline to the microsecond: a pacer on a millisecond timer would release at
  // most a bucket per millisecond.
  int64_t ns = std::max<int64_t>(0, std::chrono::nanoseconds(*own - Now()).count());
  if (ms >= 0) ns = std::min<int64_t>(ns, ms * 1000 * 1000);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void Pump::Run() {
  t_pump = this;
  struct Reset {
    ~Reset() { t_pump = nullptr; }
  } reset;
  for (;;) {
    struct pollfd fds[3] = {{fd_, POLLIN, 0}, {queue_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const std::optional<timespec> timeout = WaitTime();
    int n = ppoll(fds, 3, timeout ? &*timeout : nullptr, nullptr);
    if (n < 0 && errno != EINTR) {
      Log(Sprintf("%s: poll: %v", cfg_.name, SysError::From(errno)));
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) ReadDatagrams();
    if (fds[1].revents) {
      // The counter first: a packet queued after it is read signals again.
      uint64_t count;
      (void)!read(queue_fd_, &count, sizeof count);
      TakeQueue();
    }
    if (cfg_.device != nullptr) {
      std::optional<MonoTime> next = cfg_.device->NextDeadline();
      if (next && *next <= Now()) Handle(cfg_.device->Tick(Now()));
    }
    cfg_.policy->Woke(Now());
    Settle();
  }
}

void Pump::Settle() {
  Batch& b = *batch_;
  if (!b.inbound.empty()) {
    // lwIP's answers (acknowledgements, window updates) land in the queue on this thread and
    // go out with the rest below.
    cfg_.policy->Deliver(b.inbound);
    b.inbound.clear();
  }
  TakeQueue();
  b.Flush();
}

void Pump::TakeQueue() {
  std::deque<Handed> packets;
  {
    MutexLock lock(queue_mu_);
    packets.swap(queue_);
    queue_bytes_ = 0;
  }
  cfg_.policy->Take(packets, Now());
}

void Pump::ReadDatagrams() {
  Batch& b = *batch_;
  mmsghdr msgs[kSysBatch];
  iovec iov[kSysBatch];
  sockaddr_storage from[kSysBatch];
  for (int done = 0; done < kReadBatch;) {
    for (int i = 0; i < kSysBatch; ++i) {
      iov[i] = {b.rx.get() + i * kMaxDatagram, kMaxDatagram};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd_, msgs, kSysBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An ICMP error of an earlier send is reported once; datagrams may still wait behind it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++done;
      continue;
    }
    const MonoTime now = Now();
    for (int i = 0; i < n; ++i) {
      const size_t got = msgs[i].msg_len;
      if (got == 0) continue;
      cfg_.policy->Received(std::span<const uint8_t>(b.rx.get() + i * kMaxDatagram, got),
                            b.Source(from[i], msgs[i].msg_hdr.msg_namelen), now);
    }
    Settle();
    done += n;
    if (n < kSysBatch) break;
  }
}

}  // namespace cobble::peertunnel
