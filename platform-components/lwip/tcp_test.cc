// The project's lwIP build as a WAN sender: round-trip estimates and retransmission timeouts in
// milliseconds, slow start by bytes acknowledged, fast recovery of more than one loss per window
// (from partial acknowledgements, and from the receiver's SACK blocks), loss judged by send
// time with a probe for a lost tail, and a window and pacing rate from a model of the path (its
// bandwidth and round trip); connections that opt out of the model (UseLossBased) keep a loss
// response of 7/10 once per episode with cubic growth after it.
//
// lwIP runs here without its thread: the test calls the TCP timer itself and owns lwIP's clock,
// so every time below is the test's own and nothing depends on how fast the machine is. Two
// endpoints share one interface; what it sends waits on a wire until the test delivers it (or
// drops it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
}

namespace {

u32_t g_now = 1000;  // milliseconds; lwIP treats 0 specially in places
u32_t FakeNow() { return g_now; }

using Packet = std::vector<uint8_t>;
std::deque<Packet> g_wire;

err_t Out4(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_RTE; }
err_t Out6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
  Packet packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  g_wire.push_back(std::move(packet));
  return ERR_OK;
}
err_t InitNetif(struct netif* nif) {
  nif->output = Out4;
  nif->output_ip6 = Out6;
  nif->mtu = 1420;
  return ERR_OK;
}

struct netif g_netif;
ip6_addr_t g_a, g_b;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    lwip_port_set_clock(FakeNow);
    lwip_init();
    netif_add_noaddr(&g_netif, nullptr, InitNetif, ip_input);
    netif_set_default(&g_netif);
    netif_set_up(&g_netif);
    netif_set_link_up(&g_netif);
    ip6addr_aton("fd00::a", &g_a);
    ip6addr_aton("fd00::b", &g_b);
    netif_ip6_addr_set(&g_netif, 0, &g_a);
    netif_ip6_addr_set_state(&g_netif, 0, IP6_ADDR_PREFERRED);
    netif_ip6_addr_set(&g_netif, 1, &g_b);
    netif_ip6_addr_set_state(&g_netif, 1, IP6_ADDR_PREFERRED);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What a packet on the wire is: TCP from A to B (or back) with `payload` bytes from sequence
// `seq`, acknowledging `ack` and offering the window field `wnd` (unscaled).
struct Segment {
  bool from_a = false;
  uint32_t seq = 0;
  size_t payload = 0;
  uint32_t ack = 0;
  uint16_t wnd = 0;
};
Segment Parse(const Packet& p) {
  Segment s;
  if (p.size() < 60 || p[6] != 6) return s;
  s.from_a = std::memcmp(&p[8], g_a.addr, 16) == 0;
  s.seq = Be32(&p[44]);
  s.ack = Be32(&p[48]);
  s.wnd = static_cast<uint16_t>(p[54] << 8 | p[55]);
  const size_t hlen = (p[52] >> 4) * 4u;
  s.payload = p.size() - 40 - hlen;
  return s;
}

// Rewrites the TCP window field of `p` and mends its checksum (RFC 1624).
void SetWindowField(Packet& p, uint16_t wnd) {
  const uint16_t old = static_cast<uint16_t>(p[54] << 8 | p[55]);
  const uint16_t check = static_cast<uint16_t>(p[56] << 8 | p[57]);
  uint32_t sum = uint32_t(uint16_t(~check)) + uint16_t(~old) + wnd;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t mended = static_cast<uint16_t>(~sum);
  p[54] = static_cast<uint8_t>(wnd >> 8);
  p[55] = static_cast<uint8_t>(wnd);
  p[56] = static_cast<uint8_t>(mended >> 8);
  p[57] = static_cast<uint8_t>(mended);
}

ip_addr_t Addr(const ip6_addr_t& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  ip_addr_copy_from_ip6(out, a);
  return out;
}

void Deliver(const Packet& p) {
  struct pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(p.size()), PBUF_RAM);
  ASSERT_NE(b, nullptr);
  pbuf_take(b, p.data(), static_cast<u16_t>(p.size()));
  if (ip_input(b, &g_netif) != ERR_OK) pbuf_free(b);
}

// One connection from A to B; B accepts and reads everything.
class Conn {
 public:
  Conn() {
    g_wire.clear();
    listener_ = tcp_new_ip_type(IPADDR_TYPE_V6);
    ip_addr_t b = Addr(g_b);
    EXPECT_EQ(tcp_bind(listener_, &b, 0), ERR_OK);
    port_ = listener_->local_port;
    listener_ = tcp_listen(listener_);
    tcp_arg(listener_, this);
    tcp_accept(listener_, [](void* arg, struct tcp_pcb* pcb, err_t) -> err_t {
      auto* self = static_cast<Conn*>(arg);
      self->b_ = pcb;
      tcp_arg(pcb, self);
      tcp_recv(pcb, [](void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) -> err_t {
        auto* self = static_cast<Conn*>(arg);
        if (p == nullptr) return ERR_OK;
        self->received_ += p->tot_len;
        if (self->reading_) {
          tcp_recved(pcb, p->tot_len);
        } else {
          self->unread_ += p->tot_len;
        }
        pbuf_free(p);
        return ERR_OK;
      });
      return ERR_OK;
    });
    a_ = tcp_new_ip_type(IPADDR_TYPE_V6);
    ip_addr_t a = Addr(g_a);
    EXPECT_EQ(tcp_bind(a_, &a, 0), ERR_OK);
    tcp_nagle_disable(a_);
  }
  ~Conn() {
    if (a_ != nullptr) tcp_abort(a_);
    if (b_ != nullptr) tcp_abort(b_);
    tcp_close(listener_);
    g_wire.clear();
  }

  // A's window follows losses (slow start, cubic) instead of the path's model.
  void UseLossBased() { a_->bbr_on = 0; }

  // Sends A's SYN; the handshake then takes one delivery step per packet.
  void Connect() {
    ip_addr_t b = Addr(g_b);
    ASSERT_EQ(tcp_connect(a_, &b, port_, nullptr), ERR_OK);
  }

  // Delivers the packet at the head of the wire.
  void Step() {
    ASSERT_FALSE(g_wire.empty());
    Packet p = std::move(g_wire.front());
    g_wire.pop_front();
    Deliver(p);
  }

  // Delivers `p`, unless it is a data segment from A for which `drop` says so; the offset in
  // the stream of each data segment from A goes to `*sent`, dropped or not.
  template <typename F>
  void DeliverUnlessDropped(Packet& p, F& drop, std::vector<uint32_t>* sent) {
    Segment s = Parse(p);
    if (s.from_a && s.payload > 0) {
      const uint32_t offset = s.seq - iss_data_;
      sent->push_back(offset);
      if (drop(offset)) return;
    }
    Deliver(p);
  }

  // Delivers until the wire is empty, dropping each data segment from A for which `drop` says
  // so. Returns the data segments from A that went on the wire, by their offset in the stream.
  template <typename F>
  std::vector<uint32_t> Drain(F drop) {
    std::vector<uint32_t> sent;
    while (!g_wire.empty()) {
      Packet p = std::move(g_wire.front());
      g_wire.pop_front();
      DeliverUnlessDropped(p, drop, &sent);
    }
    return sent;
  }
  std::vector<uint32_t> Drain() {
    return Drain([](uint32_t) { return false; });
  }

  // The established connection, after a handshake with `rtt` ms each way and back.
  void Establish(u32_t rtt) {
    Connect();
    g_now += rtt / 2;
    Step();  // SYN to B
    g_now += rtt - rtt / 2;
    Step();  // SYN-ACK to A
    Step();  // ACK to B
    ASSERT_EQ(a_->state, ESTABLISHED);
    ASSERT_NE(b_, nullptr);
    iss_data_ = a_->snd_nxt;
  }

  // Queues `n` bytes on A (or, for the way back, on B) and sends what the windows allow.
  void Write(size_t n) { WriteOn(a_, n); }
  void WriteFromB(size_t n) { WriteOn(b_, n); }

  // One flight: delivers what is on the wire now, dropping each data segment from A for which
  // `drop` says so; what the deliveries send waits for the next flight (half a round trip
  // later). Returns the data segments from A of this flight, by their offset in the stream.
  template <typename F>
  std::vector<uint32_t> Flight(F drop) {
    std::deque<Packet> now;
    now.swap(g_wire);
    std::vector<uint32_t> sent;
    for (Packet& p : now) DeliverUnlessDropped(p, drop, &sent);
    return sent;
  }

  // Writes until A's congestion window holds `segments` full segments.
  void GrowWindow(size_t segments) {
    while (a_->cwnd < segments * a_->mss) {
      Write(4 * a_->mss);
      Drain();
    }
  }

  // Delivers A's segments on the wire to B; of B's answers only the last reaches A: one
  // acknowledgement for everything, as a receiver that coalesces arriving segments sends.
  void DeliverWithLastAckOnly() {
    Packet last;
    while (!g_wire.empty()) {
      Packet p = std::move(g_wire.front());
      g_wire.pop_front();
      if (Parse(p).from_a) {
        Deliver(p);
      } else {
        last = std::move(p);
      }
    }
    if (!last.empty()) Deliver(last);
  }

  // B stops handing its window back (its application does not read), or hands back what it
  // held and reads on.
  void StopReading() { reading_ = false; }
  void ReadOn() {
    reading_ = true;
    while (unread_ > 0) {
      const u16_t n = static_cast<u16_t>(std::min<size_t>(unread_, 0xffff));
      tcp_recved(b_, n);
      unread_ -= n;
    }
  }

  // What happens to a data segment from A on a timed path: lost, or delivered after the
  // path's delay and `extra` ms more.
  struct Fate {
    bool lost = false;
    u32_t extra = 0;
  };
  // A data segment from A as it went on the wire: when, and where in the stream.
  struct Sent {
    u32_t at;
    uint32_t offset;
  };

  // Runs a path of `rtt` ms (half of it each way) for at most `limit` ms, or until A has
  // nothing unacknowledged and the path is empty: time moves in 1 ms steps and lwIP's timer
  // runs every TCP_TMR_INTERVAL, the retransmission timeout included. `fate(offset, n)` says
  // what becomes of the n-th transmission (from 1) of the data segment at `offset`. Returns
  // A's data segments in the order they went out.
  template <typename F>
  std::vector<Sent> RunTimed(u32_t rtt, u32_t limit, F fate) {
    struct InFlight {
      u32_t due;
      Packet packet;
    };
    std::vector<InFlight> path;
    std::vector<Sent> sent;
    std::vector<std::pair<uint32_t, int>> sends;  // offset, transmissions so far
    const u32_t end = g_now + limit;
    auto take = [&] {
      for (Packet& p : g_wire) {
        const Segment s = Parse(p);
        u32_t due = g_now + rtt / 2;
        if (s.from_a && s.payload > 0) {
          const uint32_t offset = s.seq - iss_data_;
          sent.push_back({g_now, offset});
          auto it = std::find_if(sends.begin(), sends.end(),
                                 [&](const auto& e) { return e.first == offset; });
          if (it == sends.end()) it = sends.insert(sends.end(), {offset, 0});
          const Fate f = fate(offset, ++it->second);
          if (f.lost) continue;
          due += f.extra;
        }
        path.push_back({due, std::move(p)});
      }
      g_wire.clear();
    };
    take();
    while (g_now < end && (a_->unacked != nullptr || a_->unsent != nullptr || !path.empty())) {
      ++g_now;
      // Deliver what is due, in the order sent (a stable pass over the path).
      std::vector<InFlight> due;
      for (auto it = path.begin(); it != path.end();) {
        if (!TCP_SEQ_GT(it->due, g_now)) {
          due.push_back(std::move(*it));
          it = path.erase(it);
        } else {
          ++it;
        }
      }
      for (InFlight& f : due) {
        Deliver(f.packet);
        take();
      }
      if (g_now % TCP_TMR_INTERVAL == 0) {
        tcp_tmr();
        take();
      }
    }
    return sent;
  }

  // Establishes over a timed path of `rtt` ms and grows A's window to `segments` full segments
  // there; returns how much B has received by then (where the test's own data starts).
  size_t EstablishGrown(u32_t rtt, size_t segments) {
    Establish(rtt);
    GrowWindowTimed(rtt, segments);
    return received();
  }

  // Grows A's congestion window to `segments` full segments over a timed path of `rtt` ms.
  void GrowWindowTimed(u32_t rtt, size_t segments) {
    while (a_->cwnd < segments * a_->mss) {
      Write(4 * a_->mss);
      RunTimed(rtt, 10000, [](uint32_t, int) { return Fate{}; });
    }
  }

  struct tcp_pcb* a() { return a_; }
  struct tcp_pcb* b() { return b_; }
  size_t received() const { return received_; }
  // A's first data byte, from which the offsets above count.
  uint32_t iss_data() const { return iss_data_; }

 private:
  static void WriteOn(struct tcp_pcb* pcb, size_t n) {
    std::string data(n, 'x');
    ASSERT_EQ(tcp_write(pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_output(pcb), ERR_OK);
  }

  struct tcp_pcb* listener_ = nullptr;
  struct tcp_pcb* a_ = nullptr;
  struct tcp_pcb* b_ = nullptr;
  u16_t port_ = 0;
  uint32_t iss_data_ = 0;
  size_t received_ = 0;
  bool reading_ = true;
  size_t unread_ = 0;
};

int RtoMs(const struct tcp_pcb* pcb) { return pcb->rto * TCP_SLOW_INTERVAL; }

// Round trips are timed in milliseconds (not in 500 ms ticks) from the handshake on, and the
// retransmission timeout is srtt + 4 * rttvar (RFC 6298: rttvar starts at half the first
// sample) with a 200 ms floor, rounded up to the retransmission timer's 20 ms steps.
TEST(LwipTcpTest, HandshakeSetsTheRoundTripEstimateInMilliseconds) {
  struct Case {
    u32_t rtt;     // ms, the handshake's round trip
    int srtt;      // ms, the estimate after it
    int rto;       // ms
  } cases[] = {
      {0, 0, 200},       // loopback: the floor
      {30, 30, 200},     // 30 + 4 * 15 = 90: the floor
      {70, 70, 220},     // 210, rounded up to the timer's step
      {150, 150, 460},   // 450 -> 460
      {300, 300, 900},   // a long round trip, no longer a multiple of 500 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rtt " + std::to_string(c.rtt));
    Conn conn;
    conn.Establish(c.rtt);
    EXPECT_EQ(conn.a()->sa >> 3, c.srtt);
    EXPECT_EQ(RtoMs(conn.a()), c.rto);
  }
}

// A lost segment is sent again when the estimated timeout has passed, not at the next multiple
// of 500 ms: on a 30 ms path that is the 200 ms floor. (A tail loss probe may go out before
// the timeout; it is lost here too.)
TEST(LwipTcpTest, LostSegmentIsRetransmittedAfterTheEstimatedTimeout) {
  Conn conn;
  conn.Establish(30);
  ASSERT_EQ(RtoMs(conn.a()), 200);
  conn.Write(1000);
  std::vector<uint32_t> sent = conn.Drain([](uint32_t) { return true; });
  ASSERT_EQ(sent.size(), 1u);
  int waited = 0;
  while (conn.a()->nrtx == 0 && waited < 5000) {
    conn.Drain([](uint32_t) { return true; });
    g_now += TCP_TMR_INTERVAL;
    waited += TCP_TMR_INTERVAL;
    tcp_tmr();
  }
  ASSERT_GT(conn.a()->nrtx, 0) << "no retransmission timeout within 5 s";
  ASSERT_FALSE(g_wire.empty()) << "the timeout sent nothing";
  // The timer counts whole 20 ms steps, the first of which may be partly gone at the send.
  EXPECT_GT(waited, 200 - TCP_SLOW_INTERVAL);
  EXPECT_LE(waited, 200);
  conn.Drain();
  EXPECT_EQ(conn.received(), 1000u);
}

// Two segments lost from one window: the first comes back on three duplicate ACKs, and the
// partial ACK that follows its repair sends the second at once. Without that, nothing more
// would come back to trigger it and the sender would sit out a retransmission timeout.
TEST(LwipTcpTest, TwoLossesInOneWindowAreRepairedWithoutATimeout) {
  Conn conn;
  conn.Establish(30);
  const size_t mss = conn.a()->mss;
  // Grow the congestion window past ten segments.
  while (conn.a()->cwnd < 12 * mss) {
    conn.Write(4 * mss);
    conn.Drain();
  }
  const size_t before = conn.received();
  const uint32_t base = conn.a()->snd_nxt - conn.a()->lastack;  // nothing in flight: 0
  ASSERT_EQ(base, 0u);
  const uint32_t start = static_cast<uint32_t>(before);
  conn.Write(10 * mss);
  // Drop the 3rd and 6th segments of the burst, the first time each is sent.
  std::vector<uint32_t> dropped;
  std::vector<uint32_t> sent = conn.Drain([&](uint32_t offset) {
    const uint32_t index = (offset - start) / mss;
    if ((index == 2 || index == 5) &&
        std::find(dropped.begin(), dropped.end(), offset) == dropped.end()) {
      dropped.push_back(offset);
      return true;
    }
    return false;
  });
  // Everything arrived with no timer having run.
  EXPECT_EQ(conn.received(), before + 10 * mss);
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(sent.size(), 12u);  // ten segments and two retransmissions
  EXPECT_FALSE(conn.a()->flags & TF_INFR) << "recovery should have ended";
  EXPECT_EQ(conn.a()->unacked, nullptr);
}

// Slow start opens the window by what each acknowledgement covers, also when one covers many
// segments (a receiver that coalesces segments acknowledges them in batches): counting two
// segments per acknowledgement would make slow start nearly linear. The first window is ten
// segments.
TEST(LwipTcpTest, SlowStartGrowsByTheBytesEachAcknowledgementCovers) {
  for (size_t segments : {2, 6, 12}) {
    SCOPED_TRACE(std::to_string(segments) + " segments acknowledged at once");
    Conn conn;
    conn.UseLossBased();
    conn.Establish(30);
    const size_t mss = conn.a()->mss;
    EXPECT_EQ(conn.a()->cwnd, 10 * mss);
    while (conn.a()->cwnd < segments * mss) {
      conn.Write(2 * mss);
      conn.Drain();
    }
    const tcpwnd_size_t before = conn.a()->cwnd;
    ASSERT_LT(before + segments * mss, conn.a()->ssthresh) << "still in slow start";
    conn.Write(segments * mss);
    conn.DeliverWithLastAckOnly();
    EXPECT_EQ(conn.a()->unacked, nullptr);
    EXPECT_EQ(conn.a()->cwnd, before + segments * mss);
  }
}

// A window of 30 segments loses some once each. The receiver's SACK blocks show the sender
// every hole, so it sends each lost segment again (and only those) within the round trip that
// reports them, instead of one per partial acknowledgement; no timer runs, so no timeout can
// help. A loss with fewer than three segments after it is not shown lost by SACK and waits
// for the partial acknowledgement that reaches it.
TEST(LwipTcpTest, SackedWindowRepairsEveryHoleInOneRoundTrip) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;  // segment indices in the window
    int flights;                 // half round trips until everything is acknowledged
  } cases[] = {
      // The window out, its SACKs back with every hole sent again, the repairs out, the
      // acknowledgement of all back. (One partial acknowledgement per hole: 8.)
      {"three scattered", {5, 12, 20}, 4},
      {"a run of three", {8, 9, 10}, 4},
      // The first two as above, the last on the partial acknowledgement that reaches it.
      {"scattered, the last one near the end", {3, 15, 27}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.UseLossBased();  // the window grows without the clock moving
    conn.Establish(30);
    ASSERT_TRUE(conn.a()->flags & TF_SACK) << "SACK negotiated";
    const uint32_t mss = conn.a()->mss;
    conn.GrowWindow(32);
    const size_t before = conn.received();
    const uint32_t start = static_cast<uint32_t>(before);
    conn.Write(30 * mss);
    std::vector<int> sends(30, 0);
    std::vector<bool> dropped(30, false);
    int flights = 0;
    while (flights < 100) {
      // B's delayed acknowledgement of an odd last segment (the fast timer; no timeout runs).
      if (g_wire.empty()) tcp_fasttmr();
      if (g_wire.empty()) break;
      ++flights;
      for (uint32_t offset : conn.Flight([&](uint32_t offset) {
             const uint32_t i = (offset - start) / mss;
             if (dropped[i] || std::count(c.lost.begin(), c.lost.end(), i) == 0) return false;
             dropped[i] = true;
             return true;
           })) {
        ++sends[(offset - start) / mss];
      }
    }
    EXPECT_EQ(conn.received(), before + 30 * mss);
    EXPECT_EQ(conn.a()->unacked, nullptr);
    EXPECT_FALSE(conn.a()->flags & TF_INFR) << "recovery should have ended";
    for (uint32_t i = 0; i < 30; ++i) {
      const bool lost = std::count(c.lost.begin(), c.lost.end(), i) > 0;
      EXPECT_EQ(sends[i], lost ? 2 : 1) << "segment " << i;
    }
    EXPECT_LE(flights, c.flights);
  }
}

// Loses the segments at `lost` (indices of `segments` full segments written now, each lost
// once) and runs flights until the wire is quiet; no timer runs.
void LoseOnce(Conn& conn, size_t segments, const std::vector<uint32_t>& lost) {
  const uint32_t mss = conn.a()->mss;
  const uint32_t start = static_cast<uint32_t>(conn.received());
  for (size_t left = segments * mss; left > 0;) {
    const size_t n = std::min<size_t>(left, 40 * mss);
    conn.Write(n);
    left -= n;
  }
  std::vector<bool> dropped(segments, false);
  for (int flights = 0; flights < 100; ++flights) {
    if (g_wire.empty()) tcp_fasttmr();
    if (g_wire.empty()) break;
    conn.Flight([&](uint32_t offset) {
      const uint32_t i = (offset - start) / mss;
      if (i >= segments || dropped[i] || std::count(lost.begin(), lost.end(), i) == 0) return false;
      dropped[i] = true;
      return true;
    });
  }
}

// One loss episode takes the window to 7/10 of what it was, however many segments of the
// window it lost: the losses of one window are one congestion signal, and 7/10 (not half)
// keeps a path that drops now and then from spending most of its time far below capacity.
TEST(LwipTcpTest, OneLossEpisodeTakesTheWindowToSevenTenthsOnce) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;
  } cases[] = {
      {"one segment", {0}},
      {"three segments", {0, 10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.UseLossBased();
    conn.Establish(30);
    const uint32_t mss = conn.a()->mss;
    conn.GrowWindow(32);
    // The first segment of the window is lost, so nothing acknowledged grows the window
    // before the loss is seen.
    const tcpwnd_size_t w = conn.a()->cwnd;
    LoseOnce(conn, w / mss, c.lost);
    EXPECT_EQ(conn.a()->unacked, nullptr);
    EXPECT_FALSE(conn.a()->flags & TF_INFR);
    EXPECT_EQ(conn.a()->ssthresh, w * 7 / 10);
    // Recovery ended at ssthresh; the acknowledgements after it grew the window a little.
    EXPECT_GE(conn.a()->cwnd, conn.a()->ssthresh);
    EXPECT_LT(conn.a()->cwnd, conn.a()->ssthresh + mss);
  }
}

// After a loss on a long path, the window regains what it had at the loss within seconds, as
// a cubic function of the time since (K = cbrt(0.3 W / 0.4 segments/s^3)), not one segment per
// round trip (which on a 200 ms path takes 24 s for the 120 segments of a 400-segment window).
TEST(LwipTcpTest, WindowRegainsItsSizeAtTheLossWithinSecondsOnALongPath) {
  Conn conn;
  conn.UseLossBased();
  conn.Establish(200);
  const uint32_t mss = conn.a()->mss;
  conn.GrowWindow(400);
  const tcpwnd_size_t w = conn.a()->cwnd;
  LoseOnce(conn, w / mss, {0});
  ASSERT_EQ(conn.a()->ssthresh, w * 7 / 10);
  ASSERT_LT(conn.a()->cwnd, w * 7 / 10 + mss);
  // K for this window, and two seconds more: the cubic function is flat near its plateau
  // (0.4 segments/s^3 beyond it). Reno would be at 7/10 W plus 45 segments by then.
  const double k = std::cbrt(0.3 * (w / mss) / 0.4);
  const u32_t until = g_now + static_cast<u32_t>(std::ceil(k * 1000)) + 2000;
  while (g_now < until) {
    // A round trip: a window's worth out, its acknowledgements back.
    size_t n = conn.a()->cwnd;
    while (n > 0 && tcp_sndbuf(conn.a()) > 0) {
      const size_t chunk = std::min<size_t>({n, 60000, tcp_sndbuf(conn.a())});
      conn.Write(chunk);
      n -= chunk;
    }
    conn.Drain();
    g_now += 200;
  }
  EXPECT_GE(conn.a()->cwnd, w);
  EXPECT_LT(conn.a()->cwnd, w + w / 4) << "no faster than the cubic function";
}

// When each transmission of the segment at `offset` went out.
std::vector<u32_t> SendTimes(const std::vector<Conn::Sent>& sent, uint32_t offset) {
  std::vector<u32_t> at;
  for (const Conn::Sent& s : sent) {
    if (s.offset == offset) at.push_back(s.at);
  }
  return at;
}

// Loss is judged by send time: a segment neither acknowledged nor SACKed that was sent a
// reordering window (a quarter of the lowest round trip) before one the receiver has is lost.
// A retransmission lost again is seen so as soon as what was sent after it arrives, about a
// round trip later, where counting duplicate ACKs would never see it and the retransmission
// timeout would have to send it.
TEST(LwipTcpRackTest, RetransmissionLostAgainIsRepairedBeforeTheTimeout) {
  Conn conn;
  const size_t before = conn.EstablishGrown(30, 32);
  const uint32_t start = static_cast<uint32_t>(before);  // as sequence offsets count
  const uint32_t mss = conn.a()->mss;
  // More than the window: new data goes out in recovery, after the retransmission.
  conn.Write(40 * mss);
  conn.Write(20 * mss);
  const uint32_t lost = start + 5 * mss;
  int rto_at_second_send = 0;
  std::vector<Conn::Sent> sent = conn.RunTimed(30, 10000, [&](uint32_t offset, int n) {
    if (offset == lost && n == 2) rto_at_second_send = RtoMs(conn.a());
    return Conn::Fate{offset == lost && n <= 2, 0};
  });
  EXPECT_EQ(conn.received(), before + 60 * mss);
  EXPECT_EQ(conn.a()->unacked, nullptr);
  const std::vector<u32_t> at = SendTimes(sent, lost);
  ASSERT_EQ(at.size(), 3u) << "the original, the retransmission lost again, its repair";
  ASSERT_GE(rto_at_second_send, 200);
  // About a round trip and a reordering window (30 + 7 ms, and the timer's step).
  EXPECT_LE(at[2] - at[1], 60u) << "the retransmission timeout was " << rto_at_second_send;
}

// Segments of one window lost near its end have too few segments after them for any count of
// SACKed data to show them lost; by send time they are all seen at once, so every hole goes
// out again within one round trip instead of one per partial acknowledgement. (With the loss-
// based window: the model's pacing spaces the repairs out at its rate, which is what the send
// times would measure then, not when the losses were seen.)
TEST(LwipTcpRackTest, SeveralHolesInOneWindowAreRepairedWithinOneRoundTrip) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;  // segment indices in a window of 30
  } cases[] = {
      {"scattered, two near the end", {3, 15, 27, 28}},
      {"a run at the end but one", {25, 26, 27, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.UseLossBased();
    const size_t before = conn.EstablishGrown(30, 32);
    const uint32_t start = static_cast<uint32_t>(before);  // as sequence offsets count
    const uint32_t mss = conn.a()->mss;
    conn.Write(30 * mss);
    std::vector<Conn::Sent> sent = conn.RunTimed(30, 10000, [&](uint32_t offset, int n) {
      const uint32_t i = (offset - start) / mss;
      return Conn::Fate{n == 1 && std::count(c.lost.begin(), c.lost.end(), i) > 0, 0};
    });
    EXPECT_EQ(conn.received(), before + 30 * mss);
    EXPECT_EQ(conn.a()->unacked, nullptr);
    u32_t first = UINT32_MAX, last = 0;
    for (uint32_t i = 0; i < 30; ++i) {
      const std::vector<u32_t> at = SendTimes(sent, start + i * mss);
      const bool lost = std::count(c.lost.begin(), c.lost.end(), i) > 0;
      ASSERT_EQ(at.size(), lost ? 2u : 1u) << "segment " << i;
      if (lost) {
        first = std::min(first, at[1]);
        last = std::max(last, at[1]);
      }
    }
    EXPECT_LT(last - first, 30u) << "every hole within one round trip of the first repair";
  }
}

// A segment overtaken on the way by the rest of its window (it arrives a few ms late) is not
// lost: it was sent less than the reordering window (here 7 ms) before the others, and it
// arrives within that window of them. No segment is sent twice and the window is not cut,
// though many segments are SACKed above it before it arrives.
TEST(LwipTcpRackTest, ReorderingWithinTheWindowCausesNoRetransmission) {
  for (u32_t late : {2u, 5u}) {
    SCOPED_TRACE(std::to_string(late) + " ms late");
    Conn conn;
    const size_t before = conn.EstablishGrown(30, 32);
    const uint32_t start = static_cast<uint32_t>(before);  // as sequence offsets count
    const uint32_t mss = conn.a()->mss;
    const tcpwnd_size_t ssthresh = conn.a()->ssthresh;
    conn.Write(30 * mss);
    std::vector<Conn::Sent> sent = conn.RunTimed(30, 10000, [&](uint32_t offset, int) {
      return Conn::Fate{false, offset == start + 5 * mss ? late : 0};
    });
    EXPECT_EQ(conn.received(), before + 30 * mss);
    EXPECT_EQ(sent.size(), 30u) << "each segment once";
    EXPECT_EQ(conn.a()->ssthresh, ssthresh) << "no recovery";
    EXPECT_FALSE(conn.a()->flags & TF_INFR);
  }
}

// The last segments of a transfer are lost: nothing comes back to show it. After two round
// trips without an acknowledgement (and a delayed acknowledgement's time, when one segment is
// in flight) the sender probes with its last segment; the acknowledgement of the probe shows
// what else of the tail is lost, and all of it is repaired before the retransmission timeout
// fires (which would send everything again, in slow start from one segment).
TEST(LwipTcpRackTest, LostTailIsRepairedByTheProbe) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;  // segment indices of 10 written
  } cases[] = {
      {"the last segment", {9}},
      {"the last three", {7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    const size_t before = conn.EstablishGrown(30, 12);
    const uint32_t start = static_cast<uint32_t>(before);  // as sequence offsets count
    const uint32_t mss = conn.a()->mss;
    ASSERT_GE(RtoMs(conn.a()), 200);
    conn.Write(10 * mss);
    bool by_timeout = false;
    std::vector<Conn::Sent> sent = conn.RunTimed(30, 10000, [&](uint32_t offset, int n) {
      const uint32_t i = (offset - start) / mss;
      if (n > 1 && (conn.a()->flags & TF_RTO)) by_timeout = true;
      return Conn::Fate{n == 1 && std::count(c.lost.begin(), c.lost.end(), i) > 0, 0};
    });
    EXPECT_EQ(conn.received(), before + 10 * mss);
    EXPECT_EQ(conn.a()->unacked, nullptr);
    for (uint32_t i : c.lost) {
      const std::vector<u32_t> at = SendTimes(sent, start + i * mss);
      EXPECT_EQ(at.size(), 2u) << "segment " << i;
    }
    EXPECT_FALSE(by_timeout) << "the retransmission timeout sent it";
  }
}

// The receiver SACKs most of a window and then discards what it held out of order (lwIP itself
// does so when short of memory). The SACK marks were only hints: the sender kept every segment
// until acknowledged cumulatively, and everything still arrives.
TEST(LwipTcpTest, DataThePeerSackedAndThenDiscardedStillArrives) {
  Conn conn;
  conn.UseLossBased();  // the window grows without the clock moving
  conn.Establish(30);
  const uint32_t mss = conn.a()->mss;
  conn.GrowWindow(32);
  const size_t before = conn.received();
  const uint32_t start = static_cast<uint32_t>(before);
  conn.Write(30 * mss);
  bool dropped = false;
  conn.Flight([&](uint32_t offset) {
    if (dropped || (offset - start) / mss != 5) return false;
    dropped = true;
    return true;
  });
  ASSERT_TRUE(dropped);
  ASSERT_NE(conn.b()->ooseq, nullptr);
  tcp_free_ooseq(conn.b());  // its SACKs are on the wire to A already
  for (int waited = 0; waited < 60000 && (conn.a()->unacked != nullptr || !g_wire.empty());
       waited += TCP_TMR_INTERVAL) {
    conn.Drain();
    g_now += TCP_TMR_INTERVAL;
    tcp_tmr();
  }
  EXPECT_EQ(conn.received(), before + 30 * mss);
  EXPECT_EQ(conn.a()->unacked, nullptr);
}

// While the receiver's window is closed, the sender's probes stay inside it: an acknowledgement
// without data below the window rather than the next byte beyond it. A receiver that drops
// segments beyond its window unread (Linux does) would otherwise drop the probe and, since the
// probe moved the sender's next sequence number past the window, every acknowledgement after
// it: when the receiver waits for those (an echo), neither end moves again.
TEST(LwipTcpTest, ZeroWindowProbesStayInsideTheClosedWindow) {
  Conn conn;
  conn.Establish(30);
  conn.StopReading();
  size_t written = 0;
  // Until A sees a closed window (a window smaller than a segment takes the persist timer's
  // split segments first).
  for (int i = 0; i < 100000 && !(conn.a()->persist_backoff > 0 && conn.a()->snd_wnd == 0); ++i) {
    const size_t n = std::min<size_t>(tcp_sndbuf(conn.a()), 60000);
    if (n > 0) {
      conn.Write(n);
      written += n;
    } else {
      g_now += TCP_TMR_INTERVAL;  // delayed acknowledgements, the persist timer
      tcp_tmr();
    }
    conn.Drain();
  }
  // B's window is closed and A holds unsent data.
  ASSERT_EQ(conn.a()->snd_wnd, 0u);
  ASSERT_GT(conn.a()->persist_backoff, 0);
  ASSERT_NE(conn.a()->unsent, nullptr);
  ASSERT_EQ(conn.a()->unacked, nullptr);
  for (int probes = 0; probes < 3; ++probes) {
    int waited = 0;
    while (g_wire.empty() && waited < 60000) {
      g_now += TCP_TMR_INTERVAL;
      waited += TCP_TMR_INTERVAL;
      tcp_tmr();
    }
    ASSERT_EQ(g_wire.size(), 1u) << "one probe within a minute";
    const Segment probe = Parse(g_wire.front());
    EXPECT_TRUE(probe.from_a);
    EXPECT_EQ(probe.payload, 0u);
    // At or before B's next expected byte, with nothing after it.
    EXPECT_TRUE(TCP_SEQ_LEQ(probe.seq + probe.payload, conn.b()->rcv_nxt));
    conn.Drain();  // B answers with its window, still closed
    EXPECT_EQ(conn.a()->snd_nxt, conn.b()->rcv_nxt);
  }
  // B reads again: its window update lets A finish.
  conn.ReadOn();
  conn.Drain();
  while (conn.a()->unsent != nullptr || conn.a()->unacked != nullptr) {
    g_now += TCP_TMR_INTERVAL;
    tcp_tmr();
    conn.Drain();
  }
  EXPECT_EQ(conn.received(), written);
}

// B as a Linux receiver whose buffer is full (its application blocked writing back to A): while
// held, B's segments offer A a window of `held` bytes, less than B had offered (Linux, short of
// memory, does that), and what A sends beyond the window B last offered is dropped unread,
// acknowledgement and all, as Linux drops it.
class HeldPeer {
 public:
  explicit HeldPeer(Conn& conn) : conn_(conn) {}
  void Hold(uint32_t bytes) {
    held_ = bytes;
    holding_ = true;
  }
  void Release() { holding_ = false; }

  // One flight (as Conn::Flight), dropping the data segments from A at the stream offsets
  // `lose` the first time each is sent.
  void Flight(const std::vector<uint32_t>& lose) {
    std::deque<Packet> now;
    now.swap(g_wire);
    const u8_t scale = conn_.a()->snd_scale;
    for (Packet& p : now) {
      const Segment s = Parse(p);
      if (s.from_a) {
        const uint32_t offset = s.seq - conn_.iss_data();
        if (s.payload > 0 && std::count(lose.begin(), lose.end(), offset) > 0 &&
            std::count(lost_.begin(), lost_.end(), offset) == 0) {
          lost_.push_back(offset);
          continue;
        }
        if (edge_known_ && TCP_SEQ_GT(s.seq + s.payload, edge_)) continue;
      } else {
        if (holding_) SetWindowField(p, static_cast<uint16_t>(held_ >> scale));
        const Segment offered = Parse(p);
        edge_ = offered.ack + (uint32_t(offered.wnd) << scale);
        edge_known_ = true;
      }
      Deliver(p);
    }
  }

  // Flights and timers, 10 ms a step, until `done` or `ms` have passed; whether `done`.
  template <typename F>
  bool RunUntil(u32_t ms, const std::vector<uint32_t>& lose, F done) {
    for (u32_t waited = 0; waited < ms; waited += TCP_TMR_INTERVAL) {
      Flight(lose);
      if (done()) return true;
      g_now += TCP_TMR_INTERVAL;
      tcp_tmr();
    }
    return done();
  }

 private:
  Conn& conn_;
  bool holding_ = false;
  uint32_t held_ = 0;
  bool edge_known_ = false;
  uint32_t edge_ = 0;
  std::vector<uint32_t> lost_;
};

// A loses data while its peer, an echo whose buffer is full, offers less window than before
// and waits for A to acknowledge what it sent back. Both ends move again only if A's segments
// stay inside that window: its first unacknowledged bytes (as much as the window takes) and
// its acknowledgements. Two ways there: fast retransmission takes back a segment that no
// longer fits the window, and the timeout that follows used to queue the rest of the flight
// in front of it, so that nothing at the window's start was ever sent again; or the whole
// flight is lost and the window closes, and the timeout left snd_nxt, which acknowledgements
// and window probes carried, beyond the window.
TEST(LwipTcpTest, PeerThatHoldsItsWindowSmallStillGetsTheHoleFilledAndItsDataAcknowledged) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;  // segment indices of a ten-segment flight, each lost once
    uint32_t held;               // the window B offers while held, bytes
  } cases[] = {
      {"one segment lost, a window smaller than a segment", {0}, 1024},
      {"the whole flight lost, a closed window", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.Establish(30);
    ASSERT_TRUE(conn.a()->flags & TF_SACK);
    const uint32_t mss = conn.a()->mss;
    conn.GrowWindow(12);
    const size_t before = conn.received();
    const uint32_t start = static_cast<uint32_t>(before);
    std::vector<uint32_t> lose;
    for (uint32_t i : c.lost) lose.push_back(start + i * mss);
    // The echo's data, for A to acknowledge: some before (so that B's later segments are
    // newer than any A has seen, and A takes the window they offer), more with the flight.
    conn.WriteFromB(1000);
    conn.Drain();
    conn.Write(10 * mss);
    conn.WriteFromB(2000);
    HeldPeer peer(conn);
    peer.Hold(c.held);
    // Ten seconds are many timeouts and persist probes on a 30 ms path.
    const bool moved = peer.RunUntil(10000, lose, [&] {
      return conn.b()->unacked == nullptr && (c.held == 0 || conn.received() > before);
    });
    EXPECT_TRUE(moved) << "while B held its window: B's data acknowledged "
                       << (conn.b()->unacked == nullptr) << ", bytes arrived "
                       << conn.received() - before << ", A's first unsent at offset "
                       << (conn.a()->unsent ? lwip_ntohl(conn.a()->unsent->tcphdr->seqno) -
                                                  conn.iss_data() - start
                                            : 0)
                       << ", snd_nxt - lastack " << conn.a()->snd_nxt - conn.a()->lastack;
    // B's window opens again: everything arrives.
    peer.Release();
    peer.RunUntil(60000, lose, [&] {
      return conn.a()->unsent == nullptr && conn.a()->unacked == nullptr && g_wire.empty();
    });
    EXPECT_EQ(conn.received(), before + 10 * mss);
    EXPECT_EQ(conn.b()->unacked, nullptr);
  }
}

// A path with a bottleneck, on the test's clock in 1 ms steps. A's data segments leave at the
// pacing rate its pcb asks for (as the tunnel's link paces them, 10 % above it; unpaced when it
// asks for none) through a token bucket of ten packets, wait in the bottleneck's drop-tail queue of `queue`
// bytes, leave it at `rate` bytes per ms, are lost at random one in `loss_per` (0: none), and
// arrive `delay` ms later. Everything else (B's acknowledgements) takes `delay` ms, unqueued.
// A's application keeps its send buffer full. lwIP's timers run every TCP_TMR_INTERVAL.
class Path {
 public:
  Path(Conn& conn, uint32_t rate, u32_t delay, size_t queue, uint32_t loss_per)
      : conn_(conn), rate_(rate), delay_(delay), queue_limit_(queue), loss_per_(loss_per) {}

  void set_rate(uint32_t rate) { rate_ = rate; }

  // Runs for `ms`; returns the mean bottleneck queue over that time, in bytes.
  size_t Run(u32_t ms) {
    uint64_t queue_sum = 0;
    for (u32_t i = 0; i < ms; ++i) {
      ++g_now;
      if (g_now % TCP_TMR_INTERVAL == 0) tcp_tmr();
      while (!arriving_.empty() && arriving_.front().at <= g_now) {
        Packet p = std::move(arriving_.front().packet);
        arriving_.pop_front();
        Deliver(p);
      }
      while (tcp_sndbuf(conn_.a()) >= 16384 && conn_.a()->snd_queuelen < TCP_SND_QUEUELEN / 2) {
        conn_.Write(std::min<size_t>(tcp_sndbuf(conn_.a()), 60000));
      }
      for (Packet& p : g_wire) {
        const Segment seg = Parse(p);
        if (seg.from_a && seg.payload > 0) {
          paced_.push_back(std::move(p));
        } else {
          Arrive(std::move(p), delay_);
        }
      }
      g_wire.clear();
      // The pacer: tokens at the pcb's rate and 10 % more, as the link paces (lwIP holds its
      // segments back to the rate itself; a second pacer at exactly that rate would keep
      // whatever queue a burst left in it), ten packets deep.
      const uint64_t pace = uint64_t{conn_.a()->pacing_rate} * 110 / 100;
      // (At least two steps' worth: a bucket shallower than one step's tokens would cap the
      // rate at its depth per ms.)
      const uint64_t depth = std::max<uint64_t>(10 * 1500, 2 * pace / 1000);
      tokens_ = pace == 0 ? depth : std::min(depth, tokens_ + pace / 1000);
      while (!paced_.empty() && (pace == 0 || tokens_ >= paced_.front().size())) {
        if (pace != 0) tokens_ -= paced_.front().size();
        if (queued_ + paced_.front().size() <= queue_limit_) {
          queued_ += paced_.front().size();
          queue_.push_back(std::move(paced_.front()));
        }
        paced_.pop_front();
      }
      // The bottleneck.
      credit_ += rate_;
      while (!queue_.empty() && credit_ >= queue_.front().size()) {
        credit_ -= queue_.front().size();
        queued_ -= queue_.front().size();
        Packet p = std::move(queue_.front());
        queue_.pop_front();
        if (loss_per_ == 0 || random_() % loss_per_ != 0) Arrive(std::move(p), delay_);
      }
      if (queue_.empty()) credit_ = 0;  // an idle link saves no capacity
      queue_sum += queued_;
    }
    return static_cast<size_t>(queue_sum / ms);
  }

 private:
  struct Arrival {
    u32_t at;
    Packet packet;
  };
  // Both directions take the same delay, so arrivals stay in time order.
  void Arrive(Packet p, u32_t delay) { arriving_.push_back(Arrival{g_now + delay, std::move(p)}); }

  Conn& conn_;
  uint32_t rate_;
  u32_t delay_;
  size_t queue_limit_;
  uint32_t loss_per_;
  std::mt19937 random_{42};
  std::deque<Packet> paced_;
  std::deque<Packet> queue_;
  size_t queued_ = 0;
  uint64_t tokens_ = 0;
  uint64_t credit_ = 0;
  std::deque<Arrival> arriving_;
};

// 50 Mbit/s (6250 bytes per ms) with a 40 ms round trip: a bandwidth-delay product of 250 KB,
// some 180 segments.
constexpr uint32_t kRate = 6250;
constexpr u32_t kDelay = 20;
constexpr size_t kBdp = kRate * 2 * kDelay;
// The bottleneck queues up to two of them (beyond, it drops).
constexpr size_t kQueue = 2 * kBdp;

// Bytes B received in `ms` of a bulk transfer over the path, after the handshake.
size_t BulkTransfer(bool model, uint32_t loss_per, u32_t ms) {
  Conn conn;
  if (!model) conn.UseLossBased();
  conn.Establish(2 * kDelay);
  Path path(conn, kRate, kDelay, kQueue, loss_per);
  path.Run(ms);
  return conn.received();
}

// Losses at random (1 %) are not congestion: the model-based window keeps delivering near the
// bottleneck's rate, where a loss-based one is cut on every loss and holds a few segments.
// Compared in the same simulated time with the cubic window of the same stack, with the
// transfer starting at several points of lwIP's timer period (its fast timer every 10 ms, the
// slow one every other run): where the acknowledgements fall against the timers decides what
// each repair after STARTUP's losses finds (what the pacing rate allows, whether the
// retransmission timeout is near), and the bound holds at every one of them.
TEST(LwipTcpModelTest, RandomLossDoesNotCutTheDeliveryRate) {
  const u32_t ms = 10000;
  for (u32_t phase = 0; phase < 2 * TCP_TMR_INTERVAL; phase += 3) {
    // The clock moves on to `phase` ms past a whole second (it never goes back).
    const auto at_phase = [phase] { g_now += 1000 - g_now % 1000 + phase; };
    at_phase();
    const size_t model = BulkTransfer(true, 100, ms);
    at_phase();
    const size_t cubic = BulkTransfer(false, 100, ms);
    at_phase();
    const size_t lossless = BulkTransfer(true, 0, ms);
    SCOPED_TRACE("phase " + std::to_string(phase) + " ms: model " + std::to_string(model) +
                 ", cubic " + std::to_string(cubic) + ", model without loss " +
                 std::to_string(lossless) + " bytes");
    // The first second finds the bottleneck; thereafter about its rate, less the 1 % resent.
    EXPECT_GT(model, size_t{kRate} * (ms - 1000) * 8 / 10);
    EXPECT_GT(model, lossless * 8 / 10);
    EXPECT_GT(model, 4 * cubic);
  }
}

// STARTUP doubles the rate each round trip until the bottleneck is full, which queues up to
// twice a bandwidth-delay product there (its window is 2.89 of them); DRAIN then empties that
// queue, and PROBE_BW, its window two products, keeps it below one.
TEST(LwipTcpModelTest, StartupFindsTheBottleneckAndDrainsItsQueue) {
  Conn conn;
  conn.Establish(2 * kDelay);
  Path path(conn, kRate, kDelay, kQueue, 0);
  path.Run(2000);
  const size_t queue = path.Run(3000);
  EXPECT_EQ(conn.a()->bbr_state, BBR_PROBE_BW);
  EXPECT_GE(conn.a()->bbr_bw[0], kRate * 1000 * 9 / 10);
  EXPECT_LE(conn.a()->bbr_bw[0], kRate * 1000 * 11 / 10);
  EXPECT_LT(queue, kBdp) << "mean queue";
}

// The pacing rate the pcb exports follows the bottleneck down and up again, within the few
// seconds its bandwidth window (ten round trips) and probing take.
TEST(LwipTcpModelTest, PacingRateFollowsTheBottleneck) {
  Conn conn;
  conn.Establish(2 * kDelay);
  Path path(conn, kRate, kDelay, kQueue, 0);
  for (uint32_t rate : {kRate, kRate / 4, kRate * 2}) {
    SCOPED_TRACE("bottleneck " + std::to_string(rate) + " bytes per ms");
    path.set_rate(rate);
    path.Run(4000);
    // Averaged over a gain cycle (8 round trips): 1.25, 0.75 and six at 1, less 1 %.
    uint64_t sum = 0;
    for (int i = 0; i < 32; ++i) {
      path.Run(10);
      sum += conn.a()->pacing_rate;
    }
    const uint64_t mean = sum / 32;
    EXPECT_GE(mean, uint64_t{rate} * 1000 * 85 / 100) << mean;
    EXPECT_LE(mean, uint64_t{rate} * 1000 * 115 / 100) << mean;
  }
}

// The send buffer a writer may fill follows the path: a long fast path gets all of TCP_SND_BUF
// (its window needs more than the starting size in flight, and a buffer of the starting size
// would hold it to that much per round trip), and a short one keeps no more than
// TCP_SND_BUF_MIN of the writer's data buffered once its bandwidth and round trip are known.
TEST(LwipTcpModelTest, SendBufferFollowsThePath) {
  struct Case {
    const char* name;
    uint32_t rate;  // bytes per ms
    u32_t delay;    // one way, ms
    size_t cap;     // what tcp_snd_cap should settle at
  } cases[] = {
      // 400 Mbit/s, 80 ms round trip: a bandwidth-delay product of 4 MB.
      {"long and fast", 50000, 40, TCP_SND_BUF},
      // 50 Mbit/s, 10 ms round trip: 62.5 KB.
      {"short", 6250, 5, TCP_SND_BUF_MIN},
  };
  static_assert(TCP_SND_BUF_START < TCP_SND_BUF && TCP_SND_BUF_MIN < TCP_SND_BUF_START);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.Establish(2 * c.delay);
    const size_t bdp = size_t{c.rate} * 2 * c.delay;
    Path path(conn, c.rate, c.delay, 2 * bdp, 0);
    EXPECT_EQ(tcp_snd_cap(conn.a()), TCP_SND_BUF_START) << "before anything is measured";
    path.Run(2000);  // startup and a few gain cycles
    EXPECT_EQ(tcp_snd_cap(conn.a()), c.cap);
    const size_t before = conn.received();
    size_t most_buffered = 0;
    for (int i = 0; i < 300; ++i) {
      path.Run(10);
      most_buffered = std::max<size_t>(most_buffered, TCP_SND_BUF - conn.a()->snd_buf);
    }
    const size_t delivered = conn.received() - before;
    EXPECT_LE(most_buffered, c.cap);
    // Three seconds near the bottleneck's rate: a buffer of the starting size would carry at
    // most about half of it on the long path.
    EXPECT_GT(delivered, size_t{c.rate} * 3000 * 3 / 4) << delivered;
  }
}

// lwIP's own text form of IPv6 addresses (lwip_inet_ntop, its diagnostics: upper-case, the
// first run of two or more zero blocks as "::"); the last block has no next block to look at
// when it alone is zero.
TEST(LwipIp6TextTest, AddressesReadBackAsWritten) {
  for (const char* text : {"1:2:3:4:5:6:7:0", "FD00::A", "1::", "::1", "1::2:0:0:0:3", "1:2:3:4:5:6::"}) {
    SCOPED_TRACE(text);
    ip6_addr_t a;
    std::memset(&a, 0, sizeof a);  // what follows the address words reads as zero
    ASSERT_TRUE(ip6addr_aton(text, &a));
    char buf[IP6ADDR_STRLEN_MAX];
    ASSERT_NE(ip6addr_ntoa_r(&a, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, text);
  }
}

}  // namespace
