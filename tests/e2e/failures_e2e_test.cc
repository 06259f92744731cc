// cobble-ssh as a user runs it, through the devstack on loopback, when things go wrong: the
// registry gone or refusing the there, the device revoked, a there port that closes at once,
// and a signal while copying, also in a run started with a standard stream closed.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace cobble::e2e {
namespace {

using FailuresE2ETest = DevstackTest;

// The line of `text` that contains `needle`, "" when none does.
std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Files in `dir`, by name.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

bool HasThere(const Result<here::accountState>& st, const std::string& there) {
  return st.ok() && st->Theres.count(there) == 1;
}

TEST_F(FailuresE2ETest, RegistryGoneTheBackgroundRecordSaysSoAndTheRunStillWorks) {
  StartThere({}, "ssh,tcp:7");
  Child warm;
  ASSERT_EQ(RunProxy("7", "warm\n", warm), 0) << warm.err();
  registry_.Kill(SIGTERM);

  Child run;
  ASSERT_TRUE(StartProxy("box", "7", run, /*debug=*/true));
  ASSERT_TRUE(run.Write("through the cache\n"));
  EXPECT_EQ(run.WaitLine("through"), "through the cache") << run.err();
  // The run is still copying while its background record gives up on the registry.
  ASSERT_TRUE(run.WaitErr("registry unreachable; the connection was not recorded")) << run.err();
  std::string line = LineWith(run.err(), "registry unreachable");
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("there=box"), std::string::npos) << line;
  EXPECT_NE(line.find("err="), std::string::npos) << line;
  ASSERT_TRUE(run.Write("and on\n"));
  run.Feed("");
  EXPECT_EQ(run.Wait(), 0) << run.err();
  EXPECT_EQ(run.out(), "and on\n");
  EXPECT_TRUE(HasThere(AccountState(), "box")) << "an unreachable registry keeps the entry";
}

TEST_F(FailuresE2ETest, RegistryRefusalDropsTheCachedEndpoint) {
  StartThere({}, "ssh,tcp:7");
  Child warm;
  ASSERT_EQ(RunProxy("7", "warm\n", warm), 0) << warm.err();
  ASSERT_TRUE(HasThere(AccountState(), "box"));

  EditRegistry([](devstack::RegistryConfig& cfg) {
    cfg.faults.push_back({.procedure = "Connect",
                          .code = "not_found",
                          .reason = "REASON_THERE_UNKNOWN",
                          .message = "no there named box"});
  });

  // Served from the cache; the background record meets the refusal and drops the entry.
  Child run;
  ASSERT_TRUE(StartProxy("box", "7", run, /*debug=*/true));
  ASSERT_TRUE(run.Write("from the cache\n"));
  EXPECT_EQ(run.WaitLine("from"), "from the cache") << run.err();
  ASSERT_TRUE(run.WaitErr("registry refused the connection; dropping the there")) << run.err();
  EXPECT_NE(LineWith(run.err(), "registry refused").find("there=box"), std::string::npos)
      << run.err();
  EXPECT_TRUE(Eventually([&] { return !HasThere(AccountState(), "box"); }))
      << ReadAll(account_dir_ + "/account.json");
  // Through the broker the connection in use outlives the session's disconnect; it ends
  // normally once the input does.
  run.Feed("");
  EXPECT_EQ(run.Wait(), 0) << run.err();
  Result<here::accountState> st = AccountState();
  ASSERT_TRUE(st.ok()) << st.err().Text();
  EXPECT_EQ(st->Theres.count("box"), 0u);
  EXPECT_FALSE(st->DeviceID.empty()) << "a refusal for one there leaves the account enrolled";

  // Without the entry the next run asks the registry, which still refuses.
  Child next;
  EXPECT_EQ(RunProxy("7", "", next), 1);
  EXPECT_EQ(next.err().rfind("cobble-ssh: box: registry: not_found", 0), 0u) << next.err();
  EXPECT_NE(next.err().find("no there named box"), std::string::npos) << next.err();
}

// A registry's message reaches the terminal as one harmless line: its control characters
// escaped, and cut to a few hundred bytes.
TEST_F(FailuresE2ETest, RegistryMessageIsShownEscapedAndCut) {
  StartThere({}, "ssh,tcp:7");
  const std::string hostile = "\x1b[2J\x1b]0;owned\x07\r\ncobble-ssh: connected\n" +
                              std::string(1 << 20, 'A');
  EditRegistry([&](devstack::RegistryConfig& cfg) {
    cfg.faults.push_back({.procedure = "Connect",
                          .code = "not_found",
                          .reason = "REASON_THERE_UNKNOWN",
                          .message = hostile});
  });
  Child run;
  EXPECT_EQ(RunProxy("7", "", run), 1);
  const std::string& err = run.err();
  ASSERT_EQ(err.rfind("cobble-ssh: box: registry: not_found", 0), 0u) << err.substr(0, 300);
  EXPECT_NE(err.find("\\x1b[2J\\x1b]0;owned\\x07\\r\\ncobble-ssh: connected\\nAAA"),
            std::string::npos)
      << err.substr(0, 300);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only";
  EXPECT_LE(err.size(), 600u);
  EXPECT_EQ(err.substr(err.size() - 11), " [... cut]\n");
}

TEST_F(FailuresE2ETest, RevokedDeviceWipesTheAccountAndStopsTheBroker) {
  StartThere({}, "ssh,tcp:7");
  Child warm;
  ASSERT_EQ(RunProxy("7", "warm\n", warm), 0) << warm.err();
  std::string socket = BrokerSocket();
  ASSERT_NE(socket, "");
  std::vector<std::string> keys = FilesIn(app_dir_ + "/keys");
  ASSERT_FALSE(keys.empty()) << "enrolment stored a machine key";

  Child revoke;
  ASSERT_TRUE(revoke.Start(
      {COBBLE_DEVSTACK_REGISTRY, "revoke", "--state", reg_dir_, "--device-id", "dev-1"},
      EnvWith({})));
  ASSERT_EQ(revoke.Wait(), 0) << revoke.err();

  // A port the cached entry does not cover, so this run has to ask the registry.
  Child run;
  EXPECT_EQ(RunProxy("2222", "", run), 1);
  EXPECT_EQ(run.err().rfind("cobble-ssh: box: registry: unauthenticated (device_revoked)", 0), 0u)
      << run.err();

  EXPECT_EQ(FilesIn(app_dir_ + "/keys"), std::vector<std::string>{})
      << "the machine key is deleted";
  EXPECT_FALSE(std::filesystem::exists(account_dir_ + "/account.json"));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(socket); }))
      << ReadAll(app_dir_ + "/run/tunnel-broker.log");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
    EXPECT_FALSE(DialUnix(ctx, socket).ok()) << "no broker serves the old node key";
    cancel();
  }

  // The device is forgotten: the next run does not get as far as the registry.
  Child after;
  EXPECT_EQ(RunProxy("7", "", after), 1);
  EXPECT_EQ(after.err(), "cobble-ssh: the CobbleWard app is not signed in to " + base_url_ + "\n");
}

// A loopback TCP server on a port the kernel picks that hands each connection to `serve` on
// its accepting thread. Stop, or the destructor, ends the accepting and waits for it.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(ConnPtr)> serve) {
    Result<std::unique_ptr<Listener>> l = ListenTCP("127.0.0.1", 0);
    if (!l.ok()) return;
    listener_ = std::move(*l);
    accepter_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        Result<ConnPtr> c = listener_->Accept();
        if (!c.ok()) return;
        serve(*c);
      }
    });
  }
  ~LoopbackServer() { Stop(); }
  void Stop() {
    if (listener_) listener_->Close().Ignore();
    if (accepter_.joinable()) accepter_.join();
  }
  // 0 when it could not listen.
  uint16_t port() const { return listener_ ? PortOf(*listener_) : 0; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread accepter_;
};

// A loopback TCP server that answers each connection with `reply` (possibly nothing) and
// closes it at once.
class ClosingServer : public LoopbackServer {
 public:
  explicit ClosingServer(const std::string& reply)
      : LoopbackServer([reply](ConnPtr c) {
          if (!reply.empty()) c->Write(reply.data(), reply.size()).Ignore();
          c->Close().Ignore();
        }) {}
};

TEST_F(FailuresE2ETest, ThereThatClosesAtOnce) {
  ClosingServer silent(""), one_byte("x");
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(one_byte.port(), 0);
  StartThere({"23=127.0.0.1:" + std::to_string(silent.port()),
              "24=127.0.0.1:" + std::to_string(one_byte.port())},
             "ssh,tcp:7,tcp:23,tcp:24");

  struct Case {
    const char* name;
    const char* port;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"closes without a byte", "23", 1, "",
       "cobble-ssh: the there closed the connection before sending anything: nothing is "
       "listening on that port\n"},
      {"closes after one byte", "24", 0, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child run;
    ASSERT_TRUE(StartProxy("box", c.port, run));
    // Standard input stays open: the there's close alone ends the run.
    EXPECT_EQ(run.Wait(), c.status) << run.err();
    EXPECT_EQ(run.out(), c.out);
    EXPECT_EQ(run.err(), c.err);
  }
}

TEST_F(FailuresE2ETest, SignalWhileCopyingEndsCleanly) {
  StartThere({}, "ssh,tcp:7");
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child run;
    ASSERT_TRUE(StartProxy("box", "7", run));
    ASSERT_TRUE(run.Write("ping\n"));
    ASSERT_EQ(run.WaitLine("ping"), "ping") << run.err();
    run.Signal(c.sig);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(run.err(), "");
  }
}

// A loopback TCP server that greets each connection with "hello\n", notes when a "ping\n"
// arrives on it, and keeps it open until the server ends, so only the run can end the copy.
class GreetingServer {
 public:
  GreetingServer()
      : server_([this](ConnPtr c) {
          std::lock_guard<std::mutex> lock(mu_);
          conns_.push_back(c);
          servers_.emplace_back([this, c] { Serve(*c); });
        }) {}
  ~GreetingServer() {
    server_.Stop();
    for (const ConnPtr& c : conns_) c->Close().Ignore();  // ends the readers
    for (std::thread& t : servers_) t.join();
  }
  uint16_t port() const { return server_.port(); }

  // True once a connection sent "ping\n"; false after `limit` without one.
  bool WaitPing(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return pinged_cv_.wait_for(lock, limit, [this] { return pinged_; });
  }

 private:
  void Serve(Conn& c) {
    c.Write("hello\n", 6).Ignore();
    std::string got;
    char buf[256];
    for (;;) {
      Result<size_t> n = c.Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) return;  // the connection stays open: its owner closes it
      got.append(buf, *n);
      if (got.find("ping\n") != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        pinged_ = true;
        pinged_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable pinged_cv_;
  bool pinged_ = false;
  std::vector<ConnPtr> conns_;        // guarded by mu_ while the server accepts
  std::vector<std::thread> servers_;  // likewise
  LoopbackServer server_;             // last: it serves from its construction on
};

// A run started without standard input or output still copies and still ends on SIGTERM: a
// closed stream must not hand its number to a descriptor the program makes (the signal pipe).
TEST_F(FailuresE2ETest, RunWithAStandardStreamClosedEndsOnSignal) {
  GreetingServer greeter;
  ASSERT_NE(greeter.port(), 0);
  StartThere({"25=127.0.0.1:" + std::to_string(greeter.port())}, "ssh,tcp:7,tcp:25");
  struct Case {
    const char* name;
    int closed;
  } cases[] = {{"standard input closed", 0}, {"standard output closed", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child run;
    ASSERT_TRUE(StartProxy("box", "25", run, /*debug=*/false, c.closed));
    if (c.closed == 0) {
      // The there's greeting on standard output shows the copy running.
      ASSERT_EQ(run.WaitLine("hello"), "hello") << run.err();
    } else {
      // Its standard input reaching the there shows the copy running.
      ASSERT_TRUE(run.Write("ping\n"));
      ASSERT_TRUE(greeter.WaitPing(std::chrono::seconds(60))) << run.err();
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << "a run that ignores SIGTERM is killed";
    EXPECT_EQ(run.err(), "");
  }
}

}  // namespace
}  // namespace cobble::e2e
