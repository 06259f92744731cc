#include "cli-sdk/here/session/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "contracts/lib/clock/manual.h"
#include "platform-components/peertunnel/stack.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/log_capture.h"

namespace cobble::session {
namespace {

namespace therev1 = cobbleward::there::v1;

constexpr Duration kWait = 20 * kSecond;  // generous: only a broken test waits this long

std::chrono::steady_clock::time_point DeadlineIn(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.count());
}

// A count that tests can wait on.
class Counter {
 public:
  int Inc() {
    MutexLock l(mu_);
    ++n_;
    cv_.SignalAll();
    return n_;
  }
  int Get() {
    MutexLock l(mu_);
    return n_;
  }
  bool WaitAtLeast(int n) {
    MutexLock l(mu_);
    auto until = DeadlineIn(kWait);
    while (n_ < n) {
      if (!cv_.WaitUntil(mu_, until)) return n_ >= n;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

// Blocks callers until opened.
class Gate {
 public:
  void Open() {
    MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool Wait() {
    MutexLock l(mu_);
    auto until = DeadlineIn(kWait);
    while (!open_) {
      if (!cv_.WaitUntil(mu_, until)) return open_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// A tunnel whose ports are echo services on socket pairs, except the admission port, which
// refuses connections. Close ends the connections it made.
class FakeTunnel : public Tunnel {
 public:
  explicit FakeTunnel(int id) : id(id) {}
  ~FakeTunnel() override {
    ShutdownPeers();
    for (std::thread& t : echoes_) t.join();
    for (int fd : peers_) close(fd);
  }

  Error Close() override {
    closes.Inc();
    ShutdownPeers();
    return close_err;
  }

  Result<ConnPtr> DialTCPPort(const Context&, uint16_t port) override {
    dials.Inc();
    if (port == kAdmissionPort) return SysError::From(ECONNREFUSED);
    MutexLock l(mu_);
    if (fail_dials_ > 0) {
      --fail_dials_;
      return Error::New("fake: dial failed");
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return SysError::From(errno);
    }
    peers_.push_back(fds[1]);
    echoes_.emplace_back([fd = fds[1]] {
      char buf[512];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n) return;
      }
    });
    return NewFdConn(fds[0]);
  }

  void FailDials(int n) {
    MutexLock l(mu_);
    fail_dials_ = n;
  }
  bool Closed() { return closes.Get() > 0; }

  const int id;
  Error close_err;
  Counter dials;
  Counter closes;

 private:
  void ShutdownPeers() {
    MutexLock l(mu_);
    for (int fd : peers_) shutdown(fd, SHUT_RDWR);
  }

  Mutex mu_;
  int fail_dials_ GUARDED_BY(mu_) = 0;
  std::vector<int> peers_ GUARDED_BY(mu_);
  std::vector<std::thread> echoes_ GUARDED_BY(mu_);
};

class ProbingTunnel : public FakeTunnel, public PathProber {
 public:
  using FakeTunnel::FakeTunnel;
  Result<PathProbe> ProbePath(const Context& ctx) override {
    had_deadline = ctx.Deadline().has_value();
    return PathProbe{kPathRelayed, 25 * kMillisecond};
  }
  bool had_deadline = false;
};

class FakeConnector : public Connector {
 public:
  Result<Endpoint> Connect(const Context&, const std::string& there,
                           const std::string& service) override {
    MutexLock l(mu_);
    ++calls_;
    services_.push_back(there + "/" + service);
    ++arrived_;
    cv_.SignalAll();
    auto until = DeadlineIn(kWait);
    while (arrived_ < barrier_ && cv_.WaitUntil(mu_, until)) {
    }
    if (err_) return err_;
    return ep_;
  }

  void Set(Endpoint ep) {
    MutexLock l(mu_);
    ep_ = std::move(ep);
    err_ = Error();
  }
  void Fail(Error err) {
    MutexLock l(mu_);
    err_ = std::move(err);
  }
  // What Recheck answers from now on; unset: the endpoint it is given.
  void SetRecheck(Endpoint ep) {
    MutexLock l(mu_);
    recheck_ = std::move(ep);
  }
  Result<Endpoint> Recheck(const Context&, const std::string&, const std::string&,
                           const Endpoint& failed) override {
    MutexLock l(mu_);
    ++rechecks_;
    if (recheck_) return *recheck_;
    return failed;
  }
  int rechecks() {
    MutexLock l(mu_);
    return rechecks_;
  }
  // Holds every call until n calls are inside at once.
  void Barrier(int n) {
    MutexLock l(mu_);
    barrier_ = n;
    arrived_ = 0;
  }
  int calls() {
    MutexLock l(mu_);
    return calls_;
  }
  std::vector<std::string> services() {
    MutexLock l(mu_);
    return services_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  Endpoint ep_ GUARDED_BY(mu_);
  Error err_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
  int barrier_ GUARDED_BY(mu_) = 0;
  int arrived_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> services_ GUARDED_BY(mu_);
  std::optional<Endpoint> recheck_ GUARDED_BY(mu_);
  int rechecks_ GUARDED_BY(mu_) = 0;
};

class FakeAdmitter : public RelayAdmitter {
 public:
  Error Admit(const Context&, const std::vector<relaycert::Relay>& relays) override {
    MutexLock l(mu_);
    seen_.push_back(relays);
    calls.Inc();
    return err_;
  }
  void Fail(Error err) {
    MutexLock l(mu_);
    err_ = std::move(err);
  }
  std::vector<std::vector<relaycert::Relay>> seen() {
    MutexLock l(mu_);
    return seen_;
  }
  Counter calls;

 private:
  Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  std::vector<std::vector<relaycert::Relay>> seen_ GUARDED_BY(mu_);
};

class FakeCerts : public Certs {
 public:
  Result<relaycert::Cert> Cert(const Context&) override {
    relaycert::Cert c;
    c.PEM = "-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n";
    return c;
  }
};

// Stands in for the there's admission service: admits unless told otherwise, and can hold an
// admission until a gate opens.
class FakeThere {
 public:
  ThereAdmitFunc Func() {
    return [this](const Context&, const TunnelPtr& t, const therev1::AdmitRequest& req) {
      return Answer(t, req);
    };
  }
  void Answer(std::function<Result<therev1::AdmitResponse>(const TunnelPtr&)> fn) {
    MutexLock l(mu_);
    answer_ = std::move(fn);
  }
  Counter calls;

 private:
  Result<therev1::AdmitResponse> Answer(const TunnelPtr& t, const therev1::AdmitRequest& req) {
    std::function<Result<therev1::AdmitResponse>(const TunnelPtr&)> fn;
    {
      MutexLock l(mu_);
      fn = answer_;
    }
    calls.Inc();
    if (req.cert_pem().empty()) return Error::New("fake there: no certificate presented");
    if (fn) return fn(t);
    therev1::AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  }

  Mutex mu_;
  std::function<Result<therev1::AdmitResponse>(const TunnelPtr&)> answer_ GUARDED_BY(mu_);
};

// Records the tunnels it makes; fails when told to.
class FakeFactory {
 public:
  TunnelFactory Func() {
    return [this](const Endpoint&, const secret::Value& key) -> Result<TunnelPtr> {
      MutexLock l(mu_);
      keys_.push_back(key.Reveal());
      if (err_) return err_;
      std::shared_ptr<FakeTunnel> t;
      if (probing_) {
        t = std::make_shared<ProbingTunnel>(static_cast<int>(made_.size()) + 1);
      } else {
        t = std::make_shared<FakeTunnel>(static_cast<int>(made_.size()) + 1);
      }
      made_.push_back(t);
      made_count.Inc();
      return TunnelPtr(t);
    };
  }
  void Fail(Error err) {
    MutexLock l(mu_);
    err_ = std::move(err);
  }
  void Probing() {
    MutexLock l(mu_);
    probing_ = true;
  }
  std::vector<std::shared_ptr<FakeTunnel>> made() {
    MutexLock l(mu_);
    return made_;
  }
  std::vector<std::string> keys() {
    MutexLock l(mu_);
    return keys_;
  }
  Counter made_count;

 private:
  Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  bool probing_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<FakeTunnel>> made_ GUARDED_BY(mu_);
  std::vector<std::string> keys_ GUARDED_BY(mu_);
};

using Logs = testsupport::LogCapture;

Endpoint Ep(std::string address, std::vector<std::string> services, std::string conn_id = "c1") {
  Endpoint e;
  e.Address = secret::Value(std::move(address));
  e.ConnectionID = std::move(conn_id);
  e.Services = std::move(services);
  return e;
}

// An address that parses and names one relay, with the there key it belongs to.
Endpoint RelayEp(const std::string& relay_host) {
  tunneladdr::Key there_key = *tunneladdr::PublicKeyOf(*tunneladdr::NewPrivateKey());
  tunneladdr::RelayNode node;
  node.host = relay_host;
  tunneladdr::RelayRegion region;
  region.id = 1;
  region.nodes = {node};
  tunneladdr::Address addr;
  addr.server_key = there_key;
  addr.regions = {region};
  Endpoint e = Ep(tunneladdr::Encode(addr), {"ssh"});
  e.ThereNodeKey = tunneladdr::FormatPublicKey(there_key);
  return e;
}

// Writes and reads back through an echo connection.
void ExpectEcho(Conn& conn, const std::string& text) {
  ASSERT_TRUE(conn.Write(text.data(), text.size()).ok());
  std::string got(text.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    Result<size_t> n = conn.Read(got.data() + off, got.size() - off);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    ASSERT_GT(*n, 0u);
    off += *n;
  }
  EXPECT_EQ(got, text);
}

// The fakes a session talks to, and a Config wired to them.
struct Harness {
  Harness() { connector->Set(Ep("addr-1", {"ssh"})); }

  // Backoff delays are zero unless a test picks another random source.
  Config Cfg() {
    Config c;
    c.There = "box";
    c.Connector = connector;
    c.Factory = factory.Func();
    c.NodeKey = secret::Value("privkey:node");
    c.Clock = &clock;
    c.Rand = [](int64_t) { return int64_t{0}; };
    c.Logger = logs.Logger();
    c.ThereAdmit = there.Func();
    return c;
  }
  Config CfgWithAdmission() {
    Config c = Cfg();
    c.Admitter = admitter;
    c.Certs = std::make_shared<FakeCerts>();
    return c;
  }

  clock::Manual clock;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeAdmitter> admitter = std::make_shared<FakeAdmitter>();
  FakeFactory factory;
  FakeThere there;
  Logs logs;
  Context ctx;
};

class SessionTest : public ::testing::Test, public Harness {};

TEST_F(SessionTest, HeldTunnelServesCoveredPortsWithoutConnector) {
  auto s = Session::New(Cfg());
  Result<ConnPtr> a = s->DialThere(ctx, 22);
  ASSERT_TRUE(a.ok()) << a.err().Text();
  ExpectEcho(**a, "hello");
  Result<ConnPtr> b = s->DialThere(ctx, 22);
  ASSERT_TRUE(b.ok()) << b.err().Text();
  ExpectEcho(**b, "again");

  EXPECT_EQ(connector->calls(), 1);
  EXPECT_EQ(connector->services(), std::vector<std::string>{"box/ssh"});
  ASSERT_EQ(factory.made().size(), 1u);
  EXPECT_EQ(factory.keys(), std::vector<std::string>{"privkey:node"});
  EXPECT_TRUE(s->Connected());
  EXPECT_EQ(logs.Count("msg=\"tunnel started\" there=box conn_id=c1"), 1) << logs.All();
  // Without Admitter or Certs nothing is admitted and no keep-admitted task waits.
  EXPECT_EQ(there.calls.Get(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(SessionTest, ConnectComparesTunnelAddresses) {
  auto s = Session::New(Cfg());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());

  // Same address, narrower services: the endpoint is replaced, no tunnel is made, and the
  // port is refused while the tunnel stays held.
  connector->Set(Ep("addr-1", {"tcp:80"}));
  Error err = s->Connect(ctx, 22);
  EXPECT_TRUE(Is(err, ErrPortNotAllowed));
  EXPECT_EQ(err.Text(),
            "session: port not in this device's allowlist entry: port 22 on there \"box\"");
  EXPECT_EQ(As<connectErr>(err), nullptr);
  EXPECT_EQ(factory.made().size(), 1u);
  EXPECT_TRUE(s->Connected());
  // The new services took effect: port 80 needs no connector call now.
  ASSERT_TRUE(s->DialThere(ctx, 80).ok());
  EXPECT_EQ(connector->calls(), 2);

  // A new address: a new tunnel is made and admitted, then the old one closed.
  connector->Set(Ep("addr-2", {"ssh"}, "c2"));
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  auto made = factory.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->Closed());
  EXPECT_FALSE(made[1]->Closed());
  EXPECT_EQ(logs.Count("tunnel started"), 2);
  EXPECT_EQ(logs.Count("conn_id=c2"), 1);

  s->Disconnect();
  EXPECT_TRUE(made[1]->Closed());
  EXPECT_FALSE(s->Connected());
  ASSERT_TRUE(s->DialThere(ctx, 22).ok());  // usable after Disconnect
  EXPECT_EQ(factory.made().size(), 3u);
}

TEST_F(SessionTest, FinalErrorsAreReturnedWithoutRetry) {
  const Error kConnector = Error::New("registry: unavailable");
  const Error kRelays = Error::New("relay refused this device: x");
  const Error kFactory = Error::New("fake: bad address");
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    uint16_t port;
    std::string want_text;
    Error want_is;
  };
  const std::vector<Case> cases = {
      {"connector", [&](Harness& t) { t.connector->Fail(kConnector); }, 22, "registry: unavailable",
       kConnector},
      {"relay admission", [&](Harness& t) { t.admitter->Fail(kRelays); }, 22,
       "relay refused this device: x", kRelays},
      {"factory", [&](Harness& t) { t.factory.Fail(kFactory); }, 22,
       "session: start tunnel: fake: bad address", kFactory},
      {"factory with uncovered port", [&](Harness& t) { t.factory.Fail(kFactory); }, 2222,
       "session: port not in this device's allowlist entry: port 2222 on there \"box\"",
       ErrPortNotAllowed},
      {"there refusal",
       [](Harness& t) {
         t.there.Answer([](const TunnelPtr&) { return therev1::AdmitResponse(); });
       },
       22, "box: the there refused this device: refused", ErrThereRefused},
      {"uncovered port", [](Harness&) {}, 2222,
       "session: port not in this device's allowlist entry: port 2222 on there \"box\"",
       ErrPortNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.connector->Set(RelayEp("relay.example"));
    c.arrange(t);
    auto s = Session::New(t.CfgWithAdmission());
    Result<ConnPtr> conn = s->DialThere(t.ctx, c.port);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Text(), c.want_text);
    EXPECT_TRUE(Is(conn.err(), c.want_is));
    EXPECT_EQ(As<connectErr>(conn.err()), nullptr);  // the mark never leaves the session
    EXPECT_EQ(t.connector->calls(), 1);
  }
}

TEST_F(SessionTest, RelayAdmissionGetsTheAddressRelaysAndLogsFailure) {
  Endpoint ep = RelayEp("relay.example");
  connector->Set(ep);
  auto s = Session::New(CfgWithAdmission());
  ASSERT_TRUE(s->DialThere(ctx, 22).ok());
  ASSERT_EQ(admitter->seen().size(), 1u);
  EXPECT_EQ(admitter->seen()[0], std::vector<relaycert::Relay>{relaycert::Relay{"relay.example"}});
  EXPECT_EQ(there.calls.Get(), 1);

  admitter->Fail(Error::New("relay refused this device"));
  connector->Set(RelayEp("other.example"));
  EXPECT_FALSE(s->Connect(ctx, 22).ok());
  EXPECT_EQ(logs.Count("level=ERROR msg=\"relay admission failed\" there=box "
                       "err=\"relay refused this device\""),
            1)
      << logs.All();
  // The failed connect left the held tunnel in place.
  EXPECT_TRUE(s->Connected());
  EXPECT_FALSE(factory.made()[0]->Closed());
}

TEST_F(SessionTest, ThereWithoutAdmissionPortIsUsed) {
  Config cfg = CfgWithAdmission();
  cfg.ThereAdmit = nullptr;  // the real call: the fake tunnel refuses the admission port
  auto s = Session::New(cfg);
  Result<ConnPtr> conn = s->DialThere(ctx, 22);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  ExpectEcho(**conn, "allowlisted");
  EXPECT_EQ(factory.made()[0]->dials.Get(), 2);  // the admission port, then port 22
  EXPECT_EQ(logs.Count("there has no admission port; it admits on its allowlist"), 1);
}

TEST_F(SessionTest, FailedDialDropsTunnelAndReconnects) {
  auto s = Session::New(Cfg());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  factory.made()[0]->FailDials(1);

  Result<ConnPtr> got = s->DialThere(ctx, 22);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  ExpectEcho(**got, "after retry");
  auto made = factory.made();
  ASSERT_EQ(made.size(), 2u);  // the failed tunnel was dropped and a new one made
  EXPECT_TRUE(made[0]->Closed());
  EXPECT_FALSE(made[1]->Closed());
  EXPECT_EQ(connector->calls(), 2);
  EXPECT_EQ(logs.Count("level=WARN msg=\"tunnel dial failed; reconnecting\" there=box port=22 "
                       "err=\"fake: dial failed\""),
            1)
      << logs.All();
}

TEST_F(SessionTest, RetryWaitsOnTheSessionClock) {
  Config cfg = Cfg();
  cfg.Rand = [](int64_t n) { return n - 1; };  // the top of every range: 1 s, 2 s, 4 s
  auto s = Session::New(cfg);
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  factory.made()[0]->FailDials(1);

  Result<ConnPtr> got = Error::New("not run");
  std::thread dialer([&] { got = s->DialThere(ctx, 22); });
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  clock.Advance(kSecond);
  dialer.join();
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_EQ(factory.made().size(), 2u);
}

TEST_F(SessionTest, DialFailingFourTimesReportsExhaustion) {
  // Every tunnel made fails its dials.
  Config cfg = Cfg();
  TunnelFactory inner = cfg.Factory;
  cfg.Factory = [inner](const Endpoint& ep, const secret::Value& key) -> Result<TunnelPtr> {
    Result<TunnelPtr> t = inner(ep, key);
    if (t.ok()) static_cast<FakeTunnel*>(t->get())->FailDials(100);
    return t;
  };
  auto s = Session::New(cfg);
  Result<ConnPtr> got = s->DialThere(ctx, 22);
  ASSERT_FALSE(got.ok());
  const std::string text = got.err().Text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "backoff: retries exhausted");
  EXPECT_EQ(text, "backoff: retries exhausted\nfake: dial failed");
  EXPECT_TRUE(Is(got.err(), backoff::ErrRetriesExhausted));
  EXPECT_EQ(connector->calls(), 4);
  EXPECT_EQ(factory.made().size(), 4u);
  EXPECT_EQ(logs.Count("tunnel dial failed; reconnecting"), 4);
}

TEST_F(SessionTest, ReadmissionFailureThatIsNotFinalIsRetried) {
  int answered = 0;
  there.Answer([&](const TunnelPtr&) -> Result<therev1::AdmitResponse> {
    if (answered++ == 0) return Error::New("connect: deadline_exceeded");
    therev1::AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  });
  auto s = Session::New(CfgWithAdmission());
  Result<ConnPtr> got = s->DialThere(ctx, 22);
  ASSERT_TRUE(got.ok()) << got.err().Text();
  auto made = factory.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->Closed());  // the tunnel that failed admission
  EXPECT_FALSE(made[1]->Closed());
  EXPECT_EQ(connector->calls(), 2);
}

// A tunnel whose admission fails without a refusal did not reach the there; the connector is
// asked to recheck the endpoint (a cached one may be stale) and a new address is tried at once,
// in the same Connect. The same address is not tried twice, and a refusal is never rechecked.
TEST_F(SessionTest, AnEndpointThatDoesNotReachTheThereIsRecheckedOnce) {
  struct Case {
    const char* name;
    std::string recheck_address;  // empty: the connector has nothing better
    bool refuse;                  // the first tunnel's there refuses instead of timing out
    bool connected;
    size_t tunnels;
    int rechecks;
  };
  const Case cases[] = {
      {"moved there", "addr-new", false, true, 2, 1},
      {"nothing better", "", false, false, 1, 1},
      {"refusal", "addr-new", true, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connector->Set(Ep("addr-old", {"ssh"}));
    if (!c.recheck_address.empty()) h.connector->SetRecheck(Ep(c.recheck_address, {"ssh"}, "c2"));
    h.there.Answer([&](const TunnelPtr& t) -> Result<therev1::AdmitResponse> {
      therev1::AdmitResponse resp;
      if (static_cast<FakeTunnel*>(t.get())->id != 1) {
        resp.set_admitted(true);
      } else if (!c.refuse) {
        return Error::New("peertunnel: dial port 7446: tunnel not up: context deadline exceeded");
      }
      return resp;
    });
    auto s = Session::New(h.CfgWithAdmission());
    Error err = s->Connect(h.ctx, 22);
    EXPECT_EQ(err.ok(), c.connected) << err.Text();
    auto made = h.factory.made();
    ASSERT_EQ(made.size(), c.tunnels);
    EXPECT_TRUE(made[0]->Closed());
    if (c.tunnels > 1) EXPECT_FALSE(made[1]->Closed());
    EXPECT_EQ(h.connector->rechecks(), c.rechecks);
    EXPECT_EQ(h.connector->calls(), 1);
  }
}

// In process, the peer tunnel component holds one tunnel per node key and there: a tunnel to a
// new address of the same there cannot start while the old one is held, so the old one goes
// first and the new one is admitted.
TEST_F(SessionTest, ANewAddressForTheThereTakesOverFromTheHeldTunnel) {
  auto s = Session::New(CfgWithAdmission());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  there.Answer([&](const TunnelPtr& t) -> Result<therev1::AdmitResponse> {
    auto made = factory.made();
    if (static_cast<FakeTunnel*>(t.get())->id == 2 && !made[0]->Closed()) {
      return Errorf("peertunnel: start: %w", peertunnel::ErrRouteInUse);
    }
    therev1::AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  });
  connector->Set(Ep("addr-2", {"ssh"}));
  Error err = s->Connect(ctx, 22);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto made = factory.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->Closed());
  EXPECT_FALSE(made[1]->Closed());
  Result<ConnPtr> conn = s->DialThere(ctx, 22);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  EXPECT_EQ(made[1]->dials.Get(), 1) << "the new tunnel is the held one";
}

TEST_F(SessionTest, ClosedSessionRefusesWork) {
  auto s = Session::New(Cfg());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  factory.made()[0]->close_err = Error::New("fake: close failed");
  EXPECT_EQ(s->Close().Text(), "fake: close failed");
  EXPECT_TRUE(factory.made()[0]->Closed());
  EXPECT_TRUE(s->Close().ok());  // a second Close finds nothing to close

  Result<ConnPtr> got = s->DialThere(ctx, 22);
  EXPECT_TRUE(Is(got.err(), ErrClosed));
  EXPECT_EQ(got.err().Text(), "session: closed");
  EXPECT_TRUE(Is(s->Connect(ctx, 22), ErrClosed));
  EXPECT_EQ(connector->calls(), 1);
}

TEST_F(SessionTest, CloseDuringAdmissionClosesTheNewTunnel) {
  Gate entered, release;
  there.Answer([&](const TunnelPtr&) -> Result<therev1::AdmitResponse> {
    entered.Open();
    release.Wait();
    therev1::AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  });
  auto s = Session::New(CfgWithAdmission());
  Result<ConnPtr> got = Error::New("not run");
  std::thread dialer([&] { got = s->DialThere(ctx, 22); });
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(s->Close().ok());
  release.Open();
  dialer.join();
  EXPECT_TRUE(Is(got.err(), ErrClosed));
  ASSERT_EQ(factory.made().size(), 1u);
  EXPECT_TRUE(factory.made()[0]->Closed());
  EXPECT_EQ(connector->calls(), 1);
  EXPECT_EQ(logs.Count("tunnel started"), 0);
}

TEST_F(SessionTest, RacingDialsShareOneTunnelAndKeepEarlierConnections) {
  // Both callers find no tunnel and both make one. The first tunnel's admission waits for the
  // second tunnel to exist; the second's waits until the first caller has its connection, so
  // the second caller finds the first tunnel in place.
  connector->Barrier(2);
  Gate first_connected;
  there.Answer([&](const TunnelPtr& t) -> Result<therev1::AdmitResponse> {
    if (static_cast<FakeTunnel*>(t.get())->id == 1) factory.made_count.WaitAtLeast(2);
    if (static_cast<FakeTunnel*>(t.get())->id == 2) first_connected.Wait();
    therev1::AdmitResponse resp;
    resp.set_admitted(true);
    return resp;
  });
  auto s = Session::New(CfgWithAdmission());
  Mutex mu;
  CondVar cv;
  std::vector<ConnPtr> conns;
  auto dial = [&] {
    Result<ConnPtr> c = s->DialThere(ctx, 22);
    MutexLock l(mu);
    if (c.ok()) conns.push_back(*c);
    cv.SignalAll();
  };
  std::thread a(dial), b(dial);
  {
    MutexLock l(mu);
    auto until = DeadlineIn(kWait);
    while (conns.empty() && cv.WaitUntil(mu, until)) {
    }
  }
  first_connected.Open();
  a.join();
  b.join();
  ASSERT_EQ(conns.size(), 2u);
  ExpectEcho(*conns[0], "first");
  ExpectEcho(*conns[1], "second");
  auto made = factory.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[0]->Closed());
  EXPECT_TRUE(made[1]->Closed());
  EXPECT_EQ(logs.Count("tunnel started"), 1);
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // one keep-admitted task
}

TEST_F(SessionTest, ProbePathAsksTheHeldTunnel) {
  factory.Probing();
  auto s = Session::New(Cfg());
  Result<PathProbe> none = s->ProbePath(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Path, "unknown");
  EXPECT_EQ(none->Latency, Duration(0));

  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  Result<PathProbe> probe = s->ProbePath(ctx);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->Path, "relayed");
  EXPECT_EQ(probe->Latency, 25 * kMillisecond);
  EXPECT_TRUE(static_cast<ProbingTunnel*>(factory.made()[0].get())->had_deadline);
}

TEST_F(SessionTest, ProbePathOfATunnelThatCannotTellIsUnknown) {
  auto s = Session::New(Cfg());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  Result<PathProbe> probe = s->ProbePath(ctx);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->Path, "unknown");
}

TEST_F(SessionTest, KeepAdmittedRenewsEveryTenMinutesAndRetriesFailures) {
  connector->Set(RelayEp("relay.example"));
  auto s = Session::New(CfgWithAdmission());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  ASSERT_EQ(admitter->calls.Get(), 1);
  ASSERT_EQ(there.calls.Get(), 1);

  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  clock.Advance(10 * kMinute);
  ASSERT_TRUE(there.calls.WaitAtLeast(2));
  EXPECT_EQ(admitter->calls.Get(), 2);

  // A refused re-admission is logged and retried after exactly 1 s; the tunnel stays held.
  there.Answer([](const TunnelPtr&) -> Result<therev1::AdmitResponse> {
    therev1::AdmitResponse resp;
    resp.set_reason("revoked");
    return resp;
  });
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  clock.Advance(10 * kMinute);
  ASSERT_TRUE(there.calls.WaitAtLeast(3));
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  clock.Advance(kSecond);
  ASSERT_TRUE(there.calls.WaitAtLeast(4));
  EXPECT_TRUE(s->Connected());
  EXPECT_FALSE(factory.made()[0]->Closed());
  EXPECT_GE(logs.Count("level=ERROR msg=\"relay admission failed; retrying\" there=box "
                       "delay=1s err=\"box: the there refused this device: revoked\""),
            1)
      << logs.All();

  // With no tunnel held the step succeeds without asking anyone.
  s->Disconnect();
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  int before = there.calls.Get();
  clock.Advance(kMinute);  // past the pending retry
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  EXPECT_EQ(there.calls.Get(), before);
  EXPECT_TRUE(s->Close().ok());
  s.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the task ended before the session was freed
}

// A lock whose waits give up at a deadline, built on Mutex and CondVar.
class TimedLock {
 public:
  bool LockUntil(MonoTime deadline) {
    MutexLock l(mu_);
    while (held_) {
      if (!cv_.WaitUntil(mu_, deadline) && held_) return false;
    }
    held_ = true;
    return true;
  }
  void Unlock() {
    MutexLock l(mu_);
    held_ = false;
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

// One account's relay admitter, shared by its sessions, with a lock that a renewal holds across
// its registry call (as the relay certificate manager's renewal lock is). The first step to
// arrive once armed takes the lock, waits until the second step is queued on it, and runs
// `revoke` under it, as a revocation found during a renewal wipes the account.
class RenewingAdmitter : public RelayAdmitter {
 public:
  Error Admit(const Context&, const std::vector<relaycert::Relay>&) override {
    if (!armed.load()) return Error();
    const int n = arrived.Inc();
    // Timed, and shorter than the test's own waits, so that a deadlock ends in a failure
    // reported by the test instead of a hung test.
    if (!renew_lock_.LockUntil(DeadlineIn(kWait / 2))) {
      lock_timeouts.Inc();
      return Error::New("renewal lock not released");
    }
    if (n == 1) {
      EXPECT_TRUE(arrived.WaitAtLeast(2));
      revoke();
    }
    renew_lock_.Unlock();
    return Error();
  }
  std::atomic<bool> armed{false};
  std::function<void()> revoke;
  Counter arrived;
  Counter lock_timeouts;

 private:
  TimedLock renew_lock_;
};

TEST_F(SessionTest, CloseUnderALockAnotherSessionsKeepStepWaitsForReturns) {
  connector->Set(RelayEp("relay.example"));
  auto renewing = std::make_shared<RenewingAdmitter>();
  Config cfg = CfgWithAdmission();
  cfg.Admitter = renewing;
  cfg.There = "a";
  std::shared_ptr<Session> a = Session::New(cfg);
  cfg.There = "b";
  std::shared_ptr<Session> b = Session::New(cfg);
  ASSERT_TRUE(a->Connect(ctx, 22).ok());
  ASSERT_TRUE(b->Connect(ctx, 22).ok());

  Counter revoked;
  renewing->revoke = [&] {
    // The account's wipe: every session closes, the caller's own among them.
    EXPECT_TRUE(a->Close().ok());
    EXPECT_TRUE(b->Close().ok());
    revoked.Inc();
  };
  // The steps end with the there's answer, after which they touch nothing of the test.
  Counter steps_done;
  there.Answer([&](const TunnelPtr&) -> Result<therev1::AdmitResponse> {
    steps_done.Inc();
    return Error::New("session closed");
  });
  renewing->armed = true;
  ASSERT_TRUE(clock.BlockUntilTimers(2, kWait));
  clock.Advance(10 * kMinute);  // both keep steps run
  ASSERT_TRUE(revoked.WaitAtLeast(1));
  EXPECT_EQ(renewing->lock_timeouts.Get(), 0) << "Close waited for a step queued on its lock";
  EXPECT_TRUE(Is(a->DialThere(ctx, 22).err(), ErrClosed));
  EXPECT_TRUE(Is(b->DialThere(ctx, 22).err(), ErrClosed));
  ASSERT_TRUE(steps_done.WaitAtLeast(2));
  a.reset();
  b.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "no task armed a timer once its session closed";
}

// A revocation found while the keep task renews admission wipes the account, which closes the
// session from that very task, and may drop the session's last owner there too.
TEST_F(SessionTest, CloseFromTheKeepTaskItselfLetsTheTaskGo) {
  connector->Set(RelayEp("relay.example"));
  std::shared_ptr<Session> s = Session::New(CfgWithAdmission());
  ASSERT_TRUE(s->Connect(ctx, 22).ok());
  std::weak_ptr<Session> weak = s;

  Counter closed_inside;
  std::shared_ptr<Session> owner = std::move(s);  // the account's reference
  Mutex owner_mu;
  there.Answer([&](const TunnelPtr&) -> Result<therev1::AdmitResponse> {
    std::shared_ptr<Session> dropped;
    {
      MutexLock l(owner_mu);
      dropped = std::move(owner);
    }
    if (dropped != nullptr) {
      EXPECT_TRUE(dropped->Close().ok());
      dropped.reset();  // the last owner goes away on the task's own thread
      closed_inside.Inc();
    }
    return Error::New("revoked");
  });
  ASSERT_TRUE(clock.BlockUntilTimers(1, kWait));
  clock.Advance(10 * kMinute);
  ASSERT_TRUE(closed_inside.WaitAtLeast(1));
  // The session is freed once the task's step returns; the task then ends without arming a timer.
  for (auto until = DeadlineIn(kWait);
       !weak.expired() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(factory.made()[0]->Closed());
}

}  // namespace
}  // namespace cobble::session
