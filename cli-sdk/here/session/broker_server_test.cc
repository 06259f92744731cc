#include "cli-sdk/here/session/broker_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "cli-sdk/here/session/broker.h"
#include "cli-sdk/here/session/broker_testing.h"
#include "cli-sdk/here/session/peer_tunnel.h"
#include "contracts/lib/clock/manual.h"

namespace cobble::session {
namespace {

using testing::FakeTunnel;
using testing::kNodeKey;
using testing::kOtherNodeKey;
using testing::LogCapture;
using testing::TempDir;
using testing::ThereMode;

constexpr auto kPatience = std::chrono::seconds(30);
const std::string kThere = "nodekey:" + std::string(64, 'a');

const std::string kOtherThere = "nodekey:" + std::string(64, 'b');

std::string DialLine(const std::string& address, uint16_t port, const std::string& key = kNodeKey,
                     const std::string& op = "dial", const std::string& there = kThere) {
  return json::Marshal(brokerRequest{
      .Op = op, .Address = address, .ThereNodeKey = there, .NodeKey = key, .Port = port});
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Descriptors open in this process.
int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Lowers this process's soft limit on open descriptors; the old limit comes back on
// destruction (or Restore).
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OpenFileLimit() { Restore(); }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// `count` idle connections to a Unix socket, held by a child process (with a descriptor table
// and limit of its own) until End.
class ConnectionFlood {
 public:
  ConnectionFlood(const std::string& path, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {  // only system calls from here on: the parent has other threads
      ::close(ready[0]);
      ::close(go[1]);  // or the read below never sees the end
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int opened = 0;
      for (; opened < count; ++opened) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      }
      char done = opened == count ? 1 : 0;
      ssize_t w = ::write(ready[1], &done, 1);
      (void)w;
      char b;
      while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char done = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 1;
    ::close(ready[0]);
  }
  ~ConnectionFlood() { End(); }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // True when every connection was made.
  bool ok() const { return ok_; }
  // Closes every connection: the child exits and is reaped.
  void End() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ok_ = false;
};

// A broker on a real socket with a fake inner factory: one FakeTunnel per tunnel address,
// made on first use.
class BrokerServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (result_.valid()) {
      EXPECT_TRUE(Finish().ok());
    }
  }

  // `clock` (null: the real one) measures the idle periods.
  void Serve(Duration idle = 10 * kSecond, Duration request_timeout = kBrokerRequestTimeout,
             clock::Clock* clock = nullptr) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    result_ = std::async(std::launch::async, [this, idle, request_timeout, clock] {
      return ServeBroker(ctx_, socket_, idle, Factory(), log_.Logger(), request_timeout, clock);
    });
    ASSERT_TRUE(log_.WaitFor("msg=\"tunnel broker serving\"")) << log_.All();
  }

  TunnelFactory Factory() {
    return [this](const Endpoint& e, const secret::Value& key) -> Result<TunnelPtr> {
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(e.Address.Reveal() + "|" + e.ThereNodeKey + "|" + key.Reveal());
      if (factory_err_) return factory_err_;
      std::shared_ptr<FakeTunnel>& t = tunnels_[e.Address.Reveal()];
      if (t == nullptr) t = std::make_shared<FakeTunnel>(mode_);
      return TunnelPtr(t);
    };
  }

  std::shared_ptr<FakeTunnel> TunnelFor(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<FakeTunnel>& t = tunnels_[address];
    if (t == nullptr) t = std::make_shared<FakeTunnel>(mode_);
    return t;
  }
  size_t Made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_.size();
  }

  // The broker's result, waited for with a generous limit.
  Error Finish() {
    cancel_();
    if (result_.wait_for(kPatience) != std::future_status::ready) {
      return Error::New("the broker did not stop");
    }
    return result_.get();
  }

  ConnPtr Connect() {
    Result<ConnPtr> conn = DialUnix(Context(), socket_);
    EXPECT_TRUE(conn.ok()) << conn.err().Text();
    if (!conn.ok()) return nullptr;
    (*conn)->SetDeadline(MonoTime::clock::now() + 30 * kSecond).Ignore();
    return *conn;
  }

  // Sends `line` and returns the connection and the answer line ("ERROR: ..." when none).
  std::pair<ConnPtr, std::string> Ask(const std::string& line) {
    ConnPtr conn = Connect();
    if (conn == nullptr) return {nullptr, "ERROR: no connection"};
    std::string bytes = line + "\n";
    conn->Write(bytes.data(), bytes.size()).Ignore();
    Result<std::string> answer = readLine(*conn);
    return {conn, answer.ok() ? *answer : "ERROR: " + answer.err().Text()};
  }
  std::string Answer(const std::string& line) {
    auto [conn, answer] = Ask(line);
    if (conn != nullptr) conn->Close().Ignore();
    return answer;
  }

  TempDir dir_;
  const std::string socket_ = dir_.Join("run/t.sock");
  clock::Manual manual_clock_;  // for tests that move the idle time themselves; outlives the broker
  LogCapture log_;
  Context ctx_;
  CancelFunc cancel_;
  std::future<Error> result_;
  ThereMode mode_ = ThereMode::kEcho;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeTunnel>> tunnels_;
  std::vector<std::string> made_;
  Error factory_err_;
};

TEST_F(BrokerServerTest, MakesPrivateFilesRefusesASecondBrokerAndStopsOnRequest) {
  Serve();
  EXPECT_EQ(ModeOf(dir_.Join("run")), 0700u);
  EXPECT_EQ(ModeOf(socket_), 0600u);

  EXPECT_TRUE(ServeBroker(Context(), socket_, kSecond, Factory()).SameAs(ErrBrokerRunning));
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")), "{\"path\":\"unknown\"}");

  EXPECT_EQ(Answer("{\"op\":\"stop\"}"), "{}");  // no node key needed
  ASSERT_EQ(result_.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result_.get().ok());
  EXPECT_EQ(log_.Count("msg=\"tunnel broker asked to stop\""), 1);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_EQ(Made(), 0u) << "neither path nor stop makes a tunnel";
}

TEST_F(BrokerServerTest, ReplacesAStaleSocketFile) {
  std::filesystem::create_directory(dir_.Join("run"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, with nobody listening
  ASSERT_TRUE(std::filesystem::is_socket(socket_));
  Serve();
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")), "{\"path\":\"unknown\"}");
}

TEST_F(BrokerServerTest, LeavesAnyFileButASocketAtThePathAlone) {
  std::filesystem::create_directory(dir_.Join("run"));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> intact;
  };
  const Case cases[] = {
      {"regular file", [&] { std::ofstream(socket_) << "keep me"; },
       [&] {
         std::ifstream in(socket_);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         return text == "keep me";
       }},
      {"directory", [&] { std::filesystem::create_directory(socket_); },
       [&] { return std::filesystem::is_directory(socket_); }},
      {"symbolic link", [&] { std::filesystem::create_symlink(dir_.Join("elsewhere"), socket_); },
       [&] { return std::filesystem::is_symlink(socket_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    Error err = ServeBroker(Context(), socket_, kSecond, Factory());
    EXPECT_EQ(err.Text(), "session: broker socket: " + socket_ + " exists and is not a socket");
    EXPECT_TRUE(c.intact());
    std::filesystem::remove(socket_);
  }
}

TEST_F(BrokerServerTest, SocketDirectoryErrorIsReported) {
  std::ofstream(dir_.Join("file")) << "x";
  Error err = ServeBroker(Context(), dir_.Join("file/t.sock"), kSecond, Factory());
  EXPECT_EQ(err.Text(),
            "session: broker socket dir: mkdir " + dir_.Join("file") + ": not a directory");
}

TEST_F(BrokerServerTest, DialsShareOneTunnelPerKeyAndAddress) {
  Serve();
  auto [a, answer_a] = Ask(DialLine("tcA", 22));
  auto [b, answer_b] = Ask(DialLine("tcA", 2222));
  auto [c, answer_c] = Ask(DialLine("tcB", 22, kNodeKey, "dial", kOtherThere));
  auto [d, answer_d] = Ask(DialLine("tcA", 22, kOtherNodeKey));
  for (const std::string& answer : {answer_a, answer_b, answer_c, answer_d}) {
    EXPECT_EQ(answer, "{}");
  }
  for (const ConnPtr& conn : {a, b, c, d}) {
    ASSERT_TRUE(conn->Write("ping", 4).ok());
    ASSERT_TRUE(conn->CloseWrite().ok());
    EXPECT_EQ(testing::ReadAll(*conn), "ping");
  }
  // Three cache keys (node key and address), so three factory calls; this factory hands out
  // one FakeTunnel per address, so tcA's saw the dials of both devices.
  EXPECT_EQ(Made(), 3u);
  EXPECT_EQ(log_.Count("msg=\"tunnel started\""), 3);
  EXPECT_EQ(TunnelFor("tcA")->ports(), (std::vector<uint16_t>{22, 2222, 22}));
  EXPECT_EQ(TunnelFor("tcA")->closes(), 0);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(made_[0], "tcA|" + kThere + "|" + kNodeKey);
}

// The there moved: the registry names a new address for the same there. The tunnel to the old
// address is closed as the new one starts (the component holds one per node key and there), so
// the new address is never locked out; the other device's tunnel to the old address stays.
TEST_F(BrokerServerTest, ANewAddressForTheSameThereReplacesTheOldTunnel) {
  Serve();
  std::shared_ptr<FakeTunnel> old_tunnel = TunnelFor("tcOld");
  auto [running, answer] = Ask(DialLine("tcOld", 22));
  ASSERT_EQ(answer, "{}");
  auto [other_device, other_answer] = Ask(DialLine("tcOld", 22, kOtherNodeKey));
  ASSERT_EQ(other_answer, "{}");

  auto [moved, moved_answer] = Ask(DialLine("tcNew", 22));
  ASSERT_EQ(moved_answer, "{}");
  EXPECT_EQ(old_tunnel->closes(), 1);
  EXPECT_EQ(log_.Count("msg=\"tunnel replaced: the there has a new address\""), 1);
  ASSERT_TRUE(moved->Write("moved", 5).ok());
  moved->CloseWrite().Ignore();
  EXPECT_EQ(testing::ReadAll(*moved), "moved");

  // Back to the old address: a fresh tunnel for it, replacing the new one in turn.
  EXPECT_EQ(Answer(DialLine("tcOld", 22, kNodeKey, "path")), "{\"path\":\"unknown\"}");
  auto [back, back_answer] = Ask(DialLine("tcOld", 22));
  EXPECT_EQ(back_answer, "{}");
  EXPECT_EQ(TunnelFor("tcNew")->closes(), 1);
  EXPECT_EQ(Made(), 4u);
  EXPECT_EQ(old_tunnel->closes(), 1) << "the other device's tunnel was left alone";
  for (const ConnPtr& conn : {running, other_device, moved, back}) conn->Close().Ignore();
}

// "connection refused" comes from the there itself (its reset), so the tunnel works: it stays
// cached, and a there without the port costs one tunnel however often it is asked.
TEST_F(BrokerServerTest, ARefusedDialKeepsTheTunnel) {
  Serve();
  std::shared_ptr<FakeTunnel> t = TunnelFor("tcA");
  t->FailDials(Errorf("peertunnel: %w", SysError::From(ECONNREFUSED)));
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Answer(DialLine("tcA", 7446)), "{\"error\":\"peertunnel: connection refused\"}");
  }
  EXPECT_EQ(Made(), 1u);
  EXPECT_EQ(t->closes(), 0);
  t->FailDials(Error());
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  EXPECT_EQ(answer, "{}");
  EXPECT_EQ(Made(), 1u);
  conn->Close().Ignore();
}

// A tunnel whose handshake is never answered is closed on the first dial that says so, even
// while another dial still waits on it: later runs get a fresh tunnel instead of queueing
// behind the dead one.
TEST_F(BrokerServerTest, ATunnelThatNeverCameUpIsClosedEvenWhileDialsWait) {
  Serve();
  std::shared_ptr<FakeTunnel> t = TunnelFor("tcA");
  t->BlockDials();
  std::future<std::pair<ConnPtr, std::string>> waiting =
      std::async(std::launch::async, [this] { return Ask(DialLine("tcA", 22)); });
  ASSERT_TRUE(t->WaitForDials(1));
  t->FailNextDial(Errorf("peertunnel: dial port 22: %w: %w", peertunnel::ErrTunnelNotUp,
                         ErrDeadline));
  EXPECT_EQ(Answer(DialLine("tcA", 22)).rfind("{\"error\":\"peertunnel: dial port 22: ", 0), 0u);
  EXPECT_EQ(t->closes(), 1);
  EXPECT_EQ(Made(), 1u);
  t->Unblock();
  auto [conn, answer] = waiting.get();
  EXPECT_EQ(answer, "{}");
  auto [fresh, fresh_answer] = Ask(DialLine("tcA", 22));
  EXPECT_EQ(fresh_answer, "{}");
  EXPECT_EQ(Made(), 2u) << "the next dial made a fresh tunnel";
  for (const ConnPtr& c : {conn, fresh}) c->Close().Ignore();
}

// A client that gives up ends the broker's dial for it, so a tunnel that does not answer stops
// being in use and is closed at once, not after the broker's own dial limit.
TEST_F(BrokerServerTest, AClientThatHangsUpEndsItsDial) {
  Serve();
  std::shared_ptr<FakeTunnel> t = TunnelFor("tcA");
  t->BlockDials();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ConnPtr conn = Connect();
    ASSERT_NE(conn, nullptr);
    std::string line = DialLine("tcA", 22) + "\n";
    ASSERT_TRUE(conn->Write(line.data(), line.size()).ok());
    ASSERT_TRUE(t->WaitForDials(run));
    conn->Close().Ignore();
    ASSERT_TRUE(t->WaitForCloses(run)) << "the dial outlived its client";
  }
  EXPECT_EQ(Made(), 3u);

  // A half-close is no hang-up: that client still waits for its stream.
  ConnPtr half = Connect();
  ASSERT_NE(half, nullptr);
  std::string line = DialLine("tcA", 22) + "\n";
  ASSERT_TRUE(half->Write(line.data(), line.size()).ok());
  ASSERT_TRUE(half->CloseWrite().ok());
  ASSERT_TRUE(t->WaitForDials(4));
  t->Unblock();
  Result<std::string> answer = readLine(*half);
  ASSERT_TRUE(answer.ok()) << answer.err().Text();
  EXPECT_EQ(*answer, "{}");
  EXPECT_EQ(t->closes(), 3);
  half->Close().Ignore();
}

TEST_F(BrokerServerTest, AnswersToRequests) {
  Serve();
  const std::string parse_err = "session: parse node key: ";
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the answer, or its beginning for node-key errors
  };
  const Case cases[] = {
      {"path without tunnel", DialLine("tcA", 0, kNodeKey, "path"), "{\"path\":\"unknown\"}"},
      {"dial without node key", DialLine("tcA", 22, ""), "{\"error\":\"" + parse_err},
      {"path without node key", DialLine("tcA", 0, "", "path"), "{\"error\":\"" + parse_err},
      {"ops are case-sensitive", DialLine("tcA", 22, kNodeKey, "DIAL"),
       "{\"error\":\"session: tunnel broker: unknown op \\\"DIAL\\\"\"}"},
      {"not JSON", "dial 22", "{\"error\":\"session: tunnel broker: bad request\"}"},
      {"NUL and bytes that are not UTF-8", std::string("\x00\xff\xfe garbage", 11),
       "{\"error\":\"session: tunnel broker: bad request\"}"},
      {"port as text", "{\"op\":\"dial\",\"port\":\"22\"}",
       "{\"error\":\"session: tunnel broker: bad request\"}"},
      {"port out of range", "{\"op\":\"dial\",\"port\":65536}",
       "{\"error\":\"session: tunnel broker: bad request\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Answer(c.line);
    EXPECT_EQ(answer.substr(0, c.want.size()), c.want) << answer;
  }
  EXPECT_EQ(Made(), 0u);
}

TEST_F(BrokerServerTest, FailuresOfTunnelsAndProbes) {
  Serve();
  factory_err_ = Error::New("session: malformed tunnel address");
  EXPECT_EQ(Answer(DialLine("tcA", 22)), "{\"error\":\"session: malformed tunnel address\"}");
  factory_err_ = Error();

  // A failed dial drops the unused tunnel, so the next dial makes a fresh one.
  std::shared_ptr<FakeTunnel> t = TunnelFor("tcA");
  t->FailDials(Error::New("no route to the there"));
  EXPECT_EQ(Answer(DialLine("tcA", 22)), "{\"error\":\"no route to the there\"}");
  EXPECT_EQ(t->closes(), 1);
  t->FailDials(Error());
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  EXPECT_EQ(answer, "{}");
  EXPECT_EQ(Made(), 3u);

  // "path" probes the cached tunnel.
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")),
            "{\"path\":\"direct\",\"latency\":1234567}");
  t->probe_err = Error::New("ping timed out");
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")),
            "{\"error\":\"session: path probe: ping timed out\"}");
  conn->Close().Ignore();
}

// The silent and half-written requests are dropped by the request limit, so each case waits
// it out; it is 1 s rather than less because the well-formed request at the end must be read
// within it too, scheduling delays included.
TEST_F(BrokerServerTest, UnreadableRequestsAreDroppedWithoutAnAnswer) {
  Serve(10 * kSecond, /*request_timeout=*/1 * kSecond);
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;
  };
  const Case cases[] = {
      {"silent client", "", false},
      {"half-written line", "{\"op\":\"di", false},
      {"half-written line, then end of stream", "{\"op\":\"di", true},
      {"line too long", std::string(kMaxBrokerLine + 1, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPtr conn = Connect();
    ASSERT_NE(conn, nullptr);
    if (!c.bytes.empty()) conn->Write(c.bytes.data(), c.bytes.size()).Ignore();
    if (c.close_write) conn->CloseWrite().Ignore();
    // Closed without an answer: an end of stream, or a reset when bytes were left unread;
    // never the test's own time-out.
    const std::string out = testing::ReadAll(*conn);
    EXPECT_TRUE(out.empty() ||
                (out.rfind("ERROR: ", 0) == 0 && out.find(ErrDeadline.Text()) == std::string::npos))
        << out;
    conn->Close().Ignore();
  }
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")), "{\"path\":\"unknown\"}");
}

TEST_F(BrokerServerTest, ExitsWhenIdle) {
  Serve(/*idle=*/50 * kMillisecond);
  ASSERT_EQ(result_.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result_.get().ok());
  EXPECT_EQ(log_.Count("msg=\"tunnel broker serving\" idle=50ms"), 1) << log_.All();
  EXPECT_EQ(log_.Count("msg=\"tunnel broker idle: exiting\""), 1);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Tunnels A and B are both made before the idle period starts to run; B is used briefly, A
// stays in its dial. The idle period is measured on a manual clock, so the broker cannot reach
// it (and exit, or reap) before the test has made its connections, however slowly they come.
TEST_F(BrokerServerTest, ReapsIdleTunnelsButNotOneBeingDialled) {
  constexpr Duration kIdle = 50 * kMillisecond;
  Serve(kIdle, kBrokerRequestTimeout, &manual_clock_);
  std::shared_ptr<FakeTunnel> a = TunnelFor("tcA");
  a->BlockDials();
  std::future<std::pair<ConnPtr, std::string>> slow =
      std::async(std::launch::async, [this] { return Ask(DialLine("tcA", 22)); });
  ASSERT_TRUE(a->WaitForDials(1));
  std::shared_ptr<FakeTunnel> b = TunnelFor("tcB");
  {
    auto [conn, answer] = Ask(DialLine("tcB", 22, kNodeKey, "dial", kOtherThere));
    ASSERT_EQ(answer, "{}");
    conn->CloseWrite().Ignore();
    EXPECT_EQ(testing::ReadAll(*conn), "");
    conn->Close().Ignore();
  }
  // B's handler lets the tunnel go a little after its client has seen the end of the stream,
  // with no sign of it outside; so the time moves one idle period per step, each step waiting
  // for the reaper's pass over it (the pass ends by arming the next timer), until B is closed.
  // A, in use all along, is past its idle period at every pass.
  const MonoTime give_up = MonoTime::clock::now() + kPatience;
  while (log_.Count("msg=\"tunnel idle: closed\"") == 0) {
    ASSERT_LT(MonoTime::clock::now(), give_up) << "B was never reaped\n" << log_.All();
    manual_clock_.Advance(kIdle);
    ASSERT_TRUE(manual_clock_.BlockUntilTimers(1, kPatience)) << "the reaper stopped";
  }
  EXPECT_EQ(b->closes(), 1);
  EXPECT_EQ(a->closes(), 0);
  EXPECT_EQ(log_.Count("msg=\"tunnel idle: closed\""), 1);
  a->Unblock();
  auto [conn, answer] = slow.get();
  EXPECT_EQ(answer, "{}");
  ASSERT_TRUE(conn->Write("still here", 10).ok());
  conn->CloseWrite().Ignore();
  EXPECT_EQ(testing::ReadAll(*conn), "still here");
  conn->Close().Ignore();
}

TEST_F(BrokerServerTest, HalfCloseFromTheClientLetsTheThereFinish) {
  Serve();
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  ASSERT_EQ(answer, "{}");
  const std::string data(200000, 'q');
  std::thread writer([&, conn = conn] {
    conn->Write(data.data(), data.size()).Ignore();
    conn->CloseWrite().Ignore();
  });
  EXPECT_EQ(testing::ReadAll(*conn), data);
  writer.join();
}

TEST_F(BrokerServerTest, HalfCloseFromTheThereLetsTheClientFinish) {
  mode_ = ThereMode::kGreet;
  Serve();
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  ASSERT_EQ(answer, "{}");
  EXPECT_EQ(testing::ReadAll(*conn), testing::kGreeting);
  ASSERT_TRUE(conn->Write("late bytes", 10).ok());
  ASSERT_TRUE(conn->CloseWrite().ok());
  EXPECT_EQ(TunnelFor("tcA")->Received(), "late bytes");
}

TEST_F(BrokerServerTest, StopEndsRunningSplicesAndClosesTunnels) {
  Serve();
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  ASSERT_EQ(answer, "{}");
  EXPECT_EQ(Answer("{\"op\":\"stop\"}"), "{}");
  // The splice ends at once, with or without an error; only the test's own deadline would
  // report a time-out.
  EXPECT_EQ(testing::ReadAll(*conn).find(ErrDeadline.Text()), std::string::npos);
  ASSERT_EQ(result_.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result_.get().ok());
  EXPECT_EQ(TunnelFor("tcA")->closes(), 1);
}

TEST_F(BrokerServerTest, ManyClientsSpliceThroughOneTunnelIntact) {
  Serve();
  constexpr int kClients = 200;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [this, i]() -> std::string {
      std::string data(16384 + i * 97, '\0');
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((i * 31 + j) % 251);
      auto [conn, answer] = Ask(DialLine("tcA", 22));
      if (answer != "{}") return "answer " + answer;
      std::thread writer([&, conn = conn] {
        conn->Write(data.data(), data.size()).Ignore();
        conn->CloseWrite().Ignore();
      });
      std::string back = testing::ReadAll(*conn);
      writer.join();
      return back == data ? "" : "client " + std::to_string(i) + ": bytes differ";
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
  EXPECT_EQ(Made(), 1u);
  EXPECT_EQ(TunnelFor("tcA")->dials(), kClients);
}

// Idle connections that fill the broker's descriptor table make its accepts fail for a while;
// the broker waits, keeps its running splice, and serves again once they are gone.
TEST_F(BrokerServerTest, RunningOutOfDescriptorsIsWaitedOutNotFatal) {
  Serve();
  auto [live, answer] = Ask(DialLine("tcA", 22));
  ASSERT_EQ(answer, "{}");
  ASSERT_TRUE(live->Write("before\n", 7).ok());
  ASSERT_EQ(readLine(*live).value_or("?"), "before");

  const int open_now = OpenDescriptors();
  ASSERT_GT(open_now, 0);
  OpenFileLimit limit(open_now + 24);  // room for about a dozen accepted connections
  ASSERT_TRUE(limit.ok());
  ConnectionFlood flood(socket_, 200);
  ASSERT_TRUE(flood.ok());
  ASSERT_TRUE(log_.WaitFor("msg=\"tunnel broker cannot accept for now: retrying\"")) << log_.All();
  EXPECT_TRUE(log_.All().find("too many open files") != std::string::npos) << log_.All();

  ASSERT_TRUE(live->Write("during\n", 7).ok());
  EXPECT_EQ(readLine(*live).value_or("?"), "during");
  EXPECT_EQ(result_.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the broker stopped";

  flood.End();
  limit.Restore();
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")),
            "{\"path\":\"direct\",\"latency\":1234567}");
  auto [fresh, fresh_answer] = Ask(DialLine("tcA", 22));
  EXPECT_EQ(fresh_answer, "{}");
  ASSERT_TRUE(live->Write("after\n", 6).ok());
  EXPECT_EQ(readLine(*live).value_or("?"), "after");
  live->Close().Ignore();
  if (fresh != nullptr) fresh->Close().Ignore();
}

// A dial the there never answers runs out of time before the request's connection does, so
// the client reads the dial's error instead of a dropped connection. The broker keeps a tenth
// of the request limit for the answer; a 5 s limit leaves it half a second, well beyond the
// delays of a busy machine (a 1 s limit left 100 ms, which late wake-ups could use up).
TEST_F(BrokerServerTest, DialThatRunsOutOfTimeIsAnsweredWithItsError) {
  Serve(10 * kSecond, /*request_timeout=*/5 * kSecond);
  TunnelFor("tcA")->BlockDials();
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  brokerResponse response;
  ASSERT_TRUE(json::Unmarshal(answer, response).ok()) << answer;
  EXPECT_NE(response.Error.find(ErrDeadlineExceeded.Text()), std::string::npos) << answer;
  if (conn != nullptr) conn->Close().Ignore();
  TunnelFor("tcA")->Unblock();
}

// The broker serves only its own user, whatever the socket's mode lets through. The other
// user is a child forked from the test, without exec, so that it needs nothing of the file
// system; it reaches the socket through directories the test opens for it.
TEST_F(BrokerServerTest, RefusesAClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
  Serve();
  for (const std::string& d : {dir_.path(), dir_.Join("run")}) {
    ASSERT_EQ(::chmod(d.c_str(), 0711), 0);
  }
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  const std::string line = DialLine("tcA", 22) + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  int report = -1;
  const int pid = testing::ForkAsOtherUser(
      [&](int say) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          char why[8] = {'C'};  // "C" and the errno in decimal
          int e = errno, len = 1;
          for (int div = 1000; div > 0; div /= 10) {
            if (e >= div || len > 1 || div == 1) why[len++] = static_cast<char>('0' + e / div % 10);
          }
          testing::ChildSay(say, why, static_cast<size_t>(len));
          return;
        }
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
          // The answer may have come and the connection gone first: it is read all the same.
        }
        testing::ChildSay(say, "A", 1);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) testing::ChildSay(say, buf, n);
      },
      &report);
  ASSERT_GE(pid, 0);
  const std::string out = testing::CollectChild(pid, report);
  ASSERT_FALSE(out.empty()) << "the child ended without a word";
  if (out[0] == testing::kSwitchRefused) {
    GTEST_SKIP() << "the system refuses a switch to uid " << testing::kOtherUID;
  }
  if (out[0] == 'C') {
    GTEST_SKIP() << "uid " << testing::kOtherUID << " cannot reach " << socket_
                 << " here: " << ErrnoText(std::atoi(out.c_str() + 1));
  }
  EXPECT_EQ(out, "A{\"error\":\"session: tunnel broker: refused a client of another user\"}\n");
  EXPECT_EQ(Made(), 0u);
  EXPECT_EQ(log_.Count("msg=\"tunnel broker refused a client\""), 1) << log_.All();
}

// Every garbage client closes its connection, so the broker's request limit is not what is
// tested here. It is 5 s: long enough that a busy machine does not cut the well-formed requests
// at the end short, and short enough to bound the broker's reading of the oversized lines when
// the test gets little of the machine (the lines are read a byte at a time).
TEST_F(BrokerServerTest, GarbageNeverStopsTheServer) {
  Serve(10 * kSecond, /*request_timeout=*/5 * kSecond);
  const std::vector<std::string> garbage = {
      std::string(100000, '{'),                   // oversized
      std::string("\x00\xff\xfe garbage\n", 12),  // not JSON, with a NUL
      "{\"op\":\"dial\",\"port\":",               // half-written, then closed
      "[1,2,3]\n",                                // not an object
      "{\"op\":\"path\",\"node_key\":7}\n",
      std::string(70000, 'a') + "\n",  // oversized with a newline
  };
  std::vector<std::thread> clients;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& g : garbage) {
      clients.emplace_back([this, g] {
        ConnPtr conn = Connect();
        if (conn == nullptr) return;
        conn->Write(g.data(), g.size()).Ignore();
        conn->Close().Ignore();
      });
    }
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(Answer(DialLine("tcA", 0, kNodeKey, "path")), "{\"path\":\"unknown\"}");
  auto [conn, answer] = Ask(DialLine("tcA", 22));
  EXPECT_EQ(answer, "{}");
  conn->Close().Ignore();
}

}  // namespace
}  // namespace cobble::session
