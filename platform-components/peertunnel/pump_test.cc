#include "platform-components/peertunnel/pump.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/wireguard/crypto.h"
#include "platform-components/wireguard/device.h"

namespace cobble::peertunnel {
namespace {

constexpr uint8_t kTransport = 4;  // the only message type the pump batches
constexpr uint8_t kInitiation = 1;
// Generous: only a broken pump waits this long.
constexpr auto kPatience = std::chrono::seconds(10);

MonoTime Now() { return std::chrono::steady_clock::now(); }

// A datagram of `size` bytes whose contents say which it is: the first byte is its type, the
// rest its index.
std::vector<uint8_t> Numbered(uint8_t type, size_t index, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(index * 7 + i);
  d[0] = type;
  return d;
}

std::vector<size_t> Repeat(size_t count, size_t size) { return std::vector<size_t>(count, size); }

std::vector<size_t> Join(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A plain UDP socket on a loopback address: the pump's peer.
class Peer {
 public:
  // Empty text when the host lacks the address (no IPv6 loopback, say).
  explicit Peer(const std::string& host) {
    auto ep = tunneladdr::UDPEndpoint::Parse(
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":1");
    ep->port = 0;  // the kernel picks
    sockaddr_storage ss{};
    socklen_t len = ep->ToSockaddr(&ss);
    fd_ = socket(ep->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    // Room for a whole case's datagrams; a datagram dropped here would fail the test.
    int buf = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    ep->port = ntohs(ep->family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    text_ = ep->String();
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }

  const std::string& text() const { return text_; }  // as UDPEndpoint::String writes it

  void SendTo(uint16_t port, const std::vector<uint8_t>& d) {
    auto ep = *tunneladdr::UDPEndpoint::Parse(text_);
    ep.port = port;
    sockaddr_storage ss{};
    const socklen_t len = ep.ToSockaddr(&ss);
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(d.size()));
  }

  // The next datagram, or nullopt after kPatience.
  std::optional<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::string text_;
};

// Records what the worker hands it. Unless told not to, each queued packet goes back
// out through Handle, as a datagram to its peer's target with the packet as its contents.
class TestPolicy : public PumpPolicy {
 public:
  struct Got {
    std::vector<uint8_t> data;
    std::string source;
  };

  void Received(std::span<const uint8_t> d, const std::string& source, MonoTime) override {
    MutexLock lock(mu_);
    received_.push_back(Got{{d.begin(), d.end()}, source});
    cv_.SignalAll();
  }
  void Take(std::deque<Handed>& packets, MonoTime now) override {
    if (on_take) on_take(now);
    wg::Output out;
    for (Handed& h : packets) {
      if (forward) out.send.push_back(wg::Datagram{targets[h.peer % targets.size()], h.packet});
      MutexLock lock(mu_);
      taken_.push_back(std::move(h.packet));
    }
    if (!out.send.empty()) pump->Handle(std::move(out));
    MutexLock lock(mu_);
    cv_.SignalAll();
  }
  void Woke(MonoTime now) override {
    MutexLock lock(mu_);
    woke_.push_back(now);
    cv_.SignalAll();
  }
  std::optional<MonoTime> Deadline() override {
    MutexLock lock(mu_);
    return deadline_;
  }
  void Send(const wg::Datagram& d) override { EXPECT_TRUE(pump->SendNow(d)) << d.endpoint; }
  void Deliver(std::vector<std::vector<uint8_t>>&) override {}

  void SetDeadline(std::optional<MonoTime> at) {
    MutexLock lock(mu_);
    deadline_ = at;
  }
  // Waits until `done` holds of what was recorded; false after kPatience.
  bool WaitFor(const std::function<bool(const std::vector<Got>& received,
                                        const std::vector<std::vector<uint8_t>>& taken,
                                        const std::vector<MonoTime>& woke)>& done) {
    const MonoTime until = Now() + kPatience;
    MutexLock lock(mu_);
    while (!done(received_, taken_, woke_)) {
      if (Now() >= until) return false;
      cv_.WaitUntil(mu_, until);
    }
    return true;
  }
  std::vector<Got> received() {
    MutexLock lock(mu_);
    return received_;
  }
  std::vector<std::vector<uint8_t>> taken() {
    MutexLock lock(mu_);
    return taken_;
  }

  Pump* pump = nullptr;
  bool forward = true;                    // queued packets go out to their target
  std::vector<std::string> targets;       // endpoint texts, indexed by peer id
  std::function<void(MonoTime)> on_take;  // runs on the worker first in Take

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Got> received_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> taken_ GUARDED_BY(mu_);
  std::vector<MonoTime> woke_ GUARDED_BY(mu_);
  std::optional<MonoTime> deadline_ GUARDED_BY(mu_);
};

std::unique_ptr<Pump> OpenPump(TestPolicy& policy, PumpConfig cfg) {
  cfg.policy = &policy;
  Result<std::unique_ptr<Pump>> pump = Pump::Open(std::move(cfg));
  EXPECT_TRUE(pump.ok()) << pump.err().Text();
  if (!pump.ok()) return nullptr;
  policy.pump = pump->get();
  return std::move(pump).value();
}

bool HostHas(const std::string& host) { return !Peer(host).text().empty(); }

// Datagrams from a peer reach the policy intact, in order, with the peer's endpoint text as
// their source; packets handed over go out to the peer intact and in order. A socket on every
// address carries an IPv4 peer as an IPv4-mapped address and still speaks plain IPv4 texts.
TEST(PumpTest, DatagramsInAndOutIntactAndInOrder) {
  struct Case {
    const char* name;
    const char* listen;  // the pump's address; empty: every address
    const char* peer;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"IPv6", "::1", "::1"},
      {"every address, IPv4 peer (mapped)", "", "127.0.0.1"},
      {"every address, IPv6 peer", "", "::1"},
  };
  // Runs of one size, sizes that rise and fall, and the largest datagram loopback carries.
  const std::vector<size_t> sizes =
      Join({Repeat(20, 1200), {1, 2, 3, 1500, 1499, 9000}, Repeat(9, 148), {65507}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!HostHas(c.peer) || (*c.listen != 0 && !HostHas(c.listen))) {
      std::printf("skipping %s: the host has no %s\n", c.name, c.peer);
      continue;
    }
    Peer peer(c.peer);
    TestPolicy policy;
    policy.targets = {peer.text()};
    std::unique_ptr<Pump> pump = OpenPump(policy, {.listen_host = c.listen});
    ASSERT_NE(pump, nullptr);
    pump->Start();

    for (size_t i = 0; i < sizes.size(); ++i) peer.SendTo(pump->port(), Numbered(2, i, sizes[i]));
    ASSERT_TRUE(policy.WaitFor(
        [&](const auto& r, const auto&, const auto&) { return r.size() >= sizes.size(); }));
    const std::vector<TestPolicy::Got> got = policy.received();
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(got[i].data, Numbered(2, i, sizes[i])) << "datagram " << i;
      EXPECT_EQ(got[i].source, peer.text());
    }

    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE(pump->Enqueue(0, Numbered(kTransport, i, sizes[i])));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::optional<std::vector<uint8_t>> d = peer.Receive();
      ASSERT_TRUE(d) << "datagram " << i << " never arrived";
      EXPECT_EQ(*d, Numbered(kTransport, i, sizes[i])) << "datagram " << i;
    }
  }
}

// One batch of transport datagrams goes out in as few sends as the kernel takes (a run to one
// address of one size, its last perhaps shorter); each must still arrive as the datagram it
// was, in order, also when runs end early or datagrams to two peers interleave.
TEST(PumpTest, SegmentedSendsArriveAsSeparateDatagrams) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t peers;  // datagram i goes to peer i % peers
  };
  const Case cases[] = {
      {"the kernel's most segments in one send", Repeat(64, 1200), 1},
      {"more than one send holds", Repeat(130, 400), 1},
      {"a shorter datagram ends a run", Join({Repeat(10, 1400), {300}, Repeat(10, 1400)}), 1},
      {"a longer datagram starts a run", Join({Repeat(5, 500), Repeat(5, 1400), {1}}), 1},
      {"a run stays within one IP packet", Repeat(3, 25000), 1},
      {"two peers interleaved", Repeat(40, 1000), 2},
      {"two peers in turns", Join({Repeat(8, 700), Repeat(8, 900)}), 2},
  };
  for (const char* listen : {"127.0.0.1", ""}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*listen ? " (IPv4)" : " (every address)"));
      std::vector<std::unique_ptr<Peer>> peers;
      TestPolicy policy;
      for (size_t p = 0; p < c.peers; ++p) {
        peers.push_back(std::make_unique<Peer>("127.0.0.1"));
        policy.targets.push_back(peers.back()->text());
      }
      std::unique_ptr<Pump> pump = OpenPump(policy, {.listen_host = listen});
      ASSERT_NE(pump, nullptr);
      // Queued before the worker starts, so that its first batch holds them all.
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        ASSERT_TRUE(pump->Enqueue(static_cast<wg::PeerId>(i % c.peers),
                                  Numbered(kTransport, i, c.sizes[i])));
      }
      pump->Start();
      for (size_t p = 0; p < c.peers; ++p) {
        for (size_t i = p; i < c.sizes.size(); i += c.peers) {
          std::optional<std::vector<uint8_t>> d = peers[p]->Receive();
          ASSERT_TRUE(d) << "datagram " << i << " never arrived";
          EXPECT_EQ(d->size(), c.sizes[i]) << "datagram " << i;
          EXPECT_EQ(*d, Numbered(kTransport, i, c.sizes[i])) << "datagram " << i;
        }
      }
    }
  }
}

// The hand-over queue drops what would take it past its bounds, and takes again once the
// worker has emptied it; what it took reaches the worker in order.
TEST(PumpTest, QueueBounds) {
  struct Case {
    const char* name;
    size_t bytes, packets;
    std::vector<size_t> sizes;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"bytes: up to the bound", 3000, 0, {1000, 1000, 1000, 1}, {true, true, true, false}},
      {"bytes: a packet that fits still goes", 3000, 0, {2500, 600, 500}, {true, false, true}},
      {"packets", 0, 2, {1, 1, 1}, {true, true, false}},
      {"both", 2000, 3, {900, 900, 300, 1}, {true, true, false, true}},
      {"none", 0, 0, Repeat(2000, 1420), std::vector<bool>(2000, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPolicy policy;
    Peer sink("127.0.0.1");
    policy.targets = {sink.text()};
    std::unique_ptr<Pump> pump = OpenPump(
        policy, {.listen_host = "127.0.0.1", .queue_bytes = c.bytes, .queue_packets = c.packets});
    ASSERT_NE(pump, nullptr);
    std::vector<std::vector<uint8_t>> want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::vector<uint8_t> p = Numbered(9, i, c.sizes[i]);
      EXPECT_EQ(pump->Enqueue(0, p), c.taken[i]) << "packet " << i;
      if (c.taken[i]) want.push_back(std::move(p));
    }
    pump->Start();
    ASSERT_TRUE(policy.WaitFor(
        [&](const auto&, const auto& taken, const auto&) { return taken.size() >= want.size(); }));
    EXPECT_EQ(policy.taken(), want);
    // Emptied: the first packet that was refused is taken now.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.taken[i]) continue;
      EXPECT_TRUE(pump->Enqueue(0, Numbered(9, i, c.sizes[i])));
      break;
    }
  }

  // A changed byte bound holds from the next packet on.
  TestPolicy policy;
  std::unique_ptr<Pump> pump = OpenPump(policy, {.listen_host = "127.0.0.1", .queue_bytes = 5000});
  ASSERT_NE(pump, nullptr);
  EXPECT_TRUE(pump->Enqueue(0, Numbered(9, 0, 1000)));
  pump->SetQueueBytes(1500);
  EXPECT_FALSE(pump->Enqueue(0, Numbered(9, 1, 1000)));
  EXPECT_TRUE(pump->Enqueue(0, Numbered(9, 2, 500)));
  // Zero, as when the owner holds all it may: nothing more is taken.
  pump->SetQueueBytes(0);
  EXPECT_FALSE(pump->Enqueue(0, Numbered(9, 3, 1)));
}

// A worker with nothing to do sleeps until one of these wakes it, each by itself.
TEST(PumpTest, WaitWakesFor) {
  enum What { kDeviceTimer, kOwnDeadline, kQueued, kInterval };
  struct Case {
    const char* name;
    What what;
  };
  const Case cases[] = {
      {"the device's retransmission timer", kDeviceTimer},
      {"the owner's deadline", kOwnDeadline},
      {"a queued packet", kQueued},
      {"the owner's wake interval", kInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("127.0.0.1");
    TestPolicy policy;
    policy.forward = false;  // the peer hears only the device
    std::unique_ptr<wg::Device> device;
    wg::PeerId id = 0;
    if (c.what == kDeviceTimer) {
      wg::TimerConfig timers;
      timers.rekey_timeout = 100 * kMillisecond;
      timers.rekey_jitter = kMillisecond;
      Result<std::unique_ptr<wg::Device>> made =
          wg::Device::Make({.private_key = {1, 2, 3}, .timers = timers});
      ASSERT_TRUE(made.ok()) << made.err().Text();
      device = std::move(made).value();
      Result<wg::Key> theirs = wg::PublicKey({4, 5, 6});
      ASSERT_TRUE(theirs.ok());
      Result<wg::PeerId> added = device->AddPeer({.public_key = *theirs, .endpoint = peer.text()});
      ASSERT_TRUE(added.ok()) << added.err().Text();
      id = *added;
    }
    // What the worker does in its first Take (the first packet queued): start a handshake,
    // whose retransmission the device then has due, or set the owner's deadline, as a pacer
    // holding a packet would.
    bool first = true;
    MonoTime deadline{};
    policy.on_take = [&](MonoTime now) {
      if (!first) return;
      first = false;
      if (c.what == kDeviceTimer) policy.pump->Handle(device->Connect(id, now));
      if (c.what == kOwnDeadline) policy.SetDeadline(deadline = now + 50 * kMillisecond);
    };
    std::unique_ptr<Pump> pump =
        OpenPump(policy, {.listen_host = "127.0.0.1",
                          .device = device.get(),
                          .wake_every = c.what == kInterval ? 50 * kMillisecond : Duration(0)});
    ASSERT_NE(pump, nullptr);
    pump->Start();
    if (c.what != kInterval) {
      ASSERT_TRUE(pump->Enqueue(0, Numbered(9, 0, 10)));
    }
    switch (c.what) {
      case kDeviceTimer:
        for (int i = 0; i < 2; ++i) {
          std::optional<std::vector<uint8_t>> d = peer.Receive();
          ASSERT_TRUE(d) << "initiation " << i << " never went";
          EXPECT_EQ((*d)[0], kInitiation);
        }
        break;
      case kOwnDeadline:
        ASSERT_TRUE(policy.WaitFor([&](const auto&, const auto& taken, const auto& woke) {
          return !taken.empty() && !woke.empty() && woke.back() >= deadline;
        }));
        break;
      case kQueued:
        ASSERT_TRUE(policy.WaitFor(
            [](const auto&, const auto& taken, const auto&) { return taken.size() == 1; }));
        break;
      case kInterval:
        ASSERT_TRUE(policy.WaitFor(
            [](const auto&, const auto&, const auto& woke) { return woke.size() >= 3; }));
        break;
    }
    pump->Close();
  }
}

// A closed pump's descriptor numbers go back to the process, and the next files opened take
// them; a dial or relay thread that still calls Wake or SendNow afterwards must not write into
// those files. Here stream socket pairs take every freed number (a stream socket takes sendto's
// bytes whatever address it names), and none of them may receive anything.
TEST(PumpTest, WakeAndSendNowAfterCloseTouchNoReusedDescriptor) {
  Peer peer("127.0.0.1");
  ASSERT_FALSE(peer.text().empty());
  TestPolicy policy;
  std::unique_ptr<Pump> pump = OpenPump(policy, {.listen_host = "127.0.0.1"});
  ASSERT_NE(pump, nullptr);
  pump->Start();
  pump->Close();
  std::vector<int> ends;
  for (int i = 0; i < 8; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ends.insert(ends.end(), {sv[0], sv[1]});
  }
  pump->Wake();
  EXPECT_FALSE(pump->SendNow(wg::Datagram{peer.text(), Numbered(kTransport, 1, 100)}));
  for (int fd : ends) {
    char b[256];
    EXPECT_LT(recv(fd, b, sizeof b, MSG_DONTWAIT), 0) << "descriptor " << fd << " got bytes";
  }
  for (int fd : ends) close(fd);
}

}  // namespace
}  // namespace cobble::peertunnel
