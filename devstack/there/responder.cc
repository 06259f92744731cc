#include "devstack/there/responder.h"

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
#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform-components/tunneladdr/address.h"

namespace cobble::devstack {
namespace {

constexpr size_t kQueueLimit = 4096;
constexpr size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 256;  // datagrams per wake before timers and the queue get a turn
constexpr int kSysBatch = 8;     // datagrams per recvmmsg, sends per sendmmsg
// A segmented send carries at most 64 datagrams (the kernel's limit) and stays well inside one
// IP packet's 64 KiB before it is split.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentBytes = 60000;
constexpr size_t kMaxPeers = 1024;
constexpr uint8_t kInitiation = 1;
constexpr uint8_t kTransport = 4;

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

// The socket address for a UDP endpoint text on a socket of `udp_family`; false when the text
// is not a UDP endpoint or the socket cannot reach it.
bool UDPAddress(int udp_family, const std::string& endpoint, sockaddr_storage* ss, socklen_t* len) {
  std::optional<tunneladdr::UDPEndpoint> ep = tunneladdr::UDPEndpoint::Parse(endpoint);
  if (!ep || ep->family != udp_family) return false;
  std::memset(ss, 0, sizeof *ss);
  *len = ep->ToSockaddr(ss);
  return true;
}

// What the worker gathers while it handles one batch of datagrams or queued packets: transport
// datagrams to send (several to a sendmmsg, runs to one peer as one segmented send) and
// decrypted packets for lwIP (one core-lock hold per batch). A system call per datagram and a
// core-lock hold per packet were where a bulk transfer spent the worker's time. Only the
// worker touches it.
struct Batch {
  Batch(const void* o, int f) : owner(o), fd(f) {}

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

  const void* const owner;  // the responder whose worker this is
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

// The worker running on this thread, if any. lwIP runs route sinks on the thread that inputs
// a packet, so a sink can tell the worker of its own responder from any other thread.
thread_local Batch* t_batch = nullptr;

// The batch of `owner`'s worker when this thread is that worker, else null.
Batch* BatchOf(const void* owner) {
  return t_batch != nullptr && t_batch->owner == owner ? t_batch : nullptr;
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
  // SACK) a retransmission timeout. The forcing options need privilege; without it the
  // kernel's cap (net.core.rmem_max) applies.
  int buf = 8 << 20;
  if (setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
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
  Batch batch(this, udp_fd_);
  t_batch = &batch;
  struct Reset {
    ~Reset() { t_batch = nullptr; }
  } reset;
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
    Settle();
  }
}

void Responder::Settle() {
  Batch& b = *t_batch;
  if (!b.inbound.empty()) {
    // lwIP's answers (acknowledgements, window updates) land in the queue on this thread and
    // go out with the rest below.
    peertunnel::Stack::Get().Input(b.inbound);
    b.inbound.clear();
  }
  SendQueued();
  b.Flush();
}

void Responder::ReadDatagrams() {
  Batch& b = *t_batch;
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
    int n = recvmmsg(udp_fd_, msgs, kSysBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An ICMP error of an earlier send is reported once; datagrams may still wait behind it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++done;
      continue;
    }
    const MonoTime now = Now();
    for (int i = 0; i < n; ++i) {
      const uint8_t* buf = b.rx.get() + i * kMaxDatagram;
      const size_t got = msgs[i].msg_len;
      if (got == 0) continue;
      if (buf[0] == kInitiation) MaybeAddPeer(buf, got);
      Handle(device_->Receive(wg::Bytes(buf, got), b.Source(from[i], msgs[i].msg_hdr.msg_namelen),
                              now));
    }
    Settle();
    done += n;
    if (n < kSysBatch) break;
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
  // The worker itself enqueues the answers lwIP gives to packets it inputs, and sends what the
  // queue holds once its batch is in: it needs no wake-up.
  if (was_empty && BatchOf(this) == nullptr) {
    uint64_t one = 1;
    (void)!write(queue_fd_, &one, sizeof one);  // non-blocking; a full counter still wakes
  }
}

void Responder::DrainQueue() {
  // The counter first: a packet queued after it is read signals again.
  uint64_t count;
  (void)!read(queue_fd_, &count, sizeof count);
  SendQueued();
}

void Responder::SendQueued() {
  std::deque<Queued> batch;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queue_);
  }
  if (batch.empty()) return;
  const MonoTime now = Now();
  for (const Queued& q : batch) Handle(device_->Send(q.peer, q.packet, now));
}

void Responder::Handle(wg::Output out) {
  // On the worker, transport datagrams and lwIP's input wait for the end of the batch
  // (Settle); elsewhere (the relay client's thread) they go at once.
  Batch* b = BatchOf(this);
  for (wg::Datagram& d : out.send) {
    if (b == nullptr || !b->Add(d, udp_family_)) SendTo(d);
  }
  std::vector<std::vector<uint8_t>> inbound;
  for (wg::Delivered& d : out.deliver) {
    (b != nullptr ? b->inbound : inbound).push_back(std::move(d.packet));
  }
  if (!inbound.empty()) peertunnel::Stack::Get().Input(inbound);
}

void Responder::SendTo(const wg::Datagram& d) {
  if (d.endpoint.rfind(peertunnel::kRelayEndpointPrefix, 0) == 0) {
    const size_t slash = d.endpoint.rfind('/');
    if (!relay_ || slash == std::string::npos) return;
    Result<tunneladdr::Key> node = tunneladdr::ParsePublicKey(d.endpoint.substr(slash + 1));
    if (node.ok()) relay_->Send(*node, d.data);
    return;
  }
  sockaddr_storage ss;
  socklen_t len;
  if (!UDPAddress(udp_family_, d.endpoint, &ss, &len)) return;
  // A full socket buffer drops the datagram, as a congested network would.
  sendto(udp_fd_, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
         len);
}

}  // namespace cobble::devstack
