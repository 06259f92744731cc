/*
 * Exercises the client side of the tunnel broker protocol over real Unix sockets: a JSON request
 * line goes out, a JSON answer line comes back, and after a successful dial the same connection
 * carries the stream. Tests build a Broker from small lambdas, get a tunnel from its Factory, and
 * dial or probe against a ScriptedBroker that answers from its own thread. Sockets live in a
 * TempDir declared ahead of the server, so the server is torn down before its directory. Further
 * tests cover line framing, the choice between broker and fallback, when a broker is started, and
 * the refusal of sockets another user could control.
 */
#include "cli-sdk/here/session/broker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "cli-sdk/here/session/broker_testing.h"

namespace cobble::session {
namespace {

using testing::kNodeKey;
using testing::kNodePublic;
using testing::TempDir;

// The request-line test expects this text verbatim as there_node_key.
const std::string kThere = "nodekey:" + std::string(64, 'a');

// A broker stand-in on a real socket: each connection's request line is recorded and handed
// to `script`, which answers as it likes. Connections are served one after another.
class ScriptedBroker {
 public:
  using Script = std::function<void(Conn& conn, const std::string& request)>;
  // The socket is listening before the constructor returns, so a test may dial at once; a
  // connection made before Serve reaches Accept waits in the backlog.
  ScriptedBroker(const std::string& path, Script script) : script_(std::move(script)) {
    Result<std::unique_ptr<Listener>> ln = ListenUnix(path);
    if (!ln.ok()) ADD_FAILURE() << ln.err().Text();
    ln_ = std::move(*ln);
    // Started last, because Serve uses ln_ as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener makes the blocked Accept fail, which is how Serve ends; joining first
  // would wait forever. A script still running is waited for, so whatever it writes to captured
  // variables is complete once the destructor returns.
  ~ScriptedBroker() {
    ln_->Close().Ignore();
    thread_.join();
  }
  // Returns a copy, since the serving thread may still append to the vector.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      Result<ConnPtr> conn = ln_->Accept();
      // A failed Accept is the only way out of the loop; a bad request line ends just its own
      // connection.
      if (!conn.ok()) return;
      Result<std::string> line = readLine(**conn);
      {
        // The line is recorded before the script can answer, so a client that has its answer can
        // count on finding the request in requests(). The lock is released before the script runs,
        // which may block for long.
        std::lock_guard<std::mutex> lock(mu_);
        // An unreadable line gets a prefix no real request has, so it shows up in a comparison of
        // requests(); the script is not run for it.
        requests_.push_back(line.ok() ? *line : "ERROR: " + line.err().Text());
      }
      if (line.ok()) script_(**conn, *line);
      (*conn)->Close().Ignore();
    }
  }

  // Runs on the serving thread, so variables it shares with the test body need an atomic or a
  // lock.
  Script script_;
  std::unique_ptr<Listener> ln_;
  std::thread thread_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> requests_;
};

// The result of the write is dropped: the peer may already have hung up, and that alone should not
// fail a test.
void Send(Conn& conn, const std::string& bytes) { conn.Write(bytes.data(), bytes.size()).Ignore(); }

// Waits for the client's end of the stream (its Close) and reports whether it came.
bool ClientCloses(Conn& conn) {
  // Without a limit, a client that keeps its connection open would block the script, and with it
  // the join in ~ScriptedBroker.
  conn.SetReadDeadline(MonoTime::clock::now() + 30 * kSecond).Ignore();
  char c;
  Result<size_t> n = conn.Read(&c, 1);
  // A successful read of zero bytes is the end of the stream. A stray byte from the client or the
  // expired deadline both give false.
  return n.ok() && *n == 0;
}

// The address is not well formed, and the default check rejects it with ErrMalformedAddress. Tests
// that want a tunnel must therefore replace Check, as BrokerOn does.
Endpoint TestEndpoint() {
  Endpoint e;
  e.Address = secret::Value("tcADDR");
  e.ThereNodeKey = kThere;
  return e;
}

// Accepts any endpoint and gives the same socket for any key. Start and Fallback stay unset, so a
// test that needs them adds its own.
Broker BrokerOn(const std::string& path) {
  return Broker{.Socket = [path](const std::string&) { return path; },
                .Check = [](const Endpoint&) { return Error(); }};
}

// A Factory error is recorded as a test failure and yields nullptr. Success says nothing about the
// broker, which is contacted only by a later dial or probe.
TunnelPtr TunnelOf(const Broker& b) {
  Result<TunnelPtr> t = b.Factory(TestEndpoint(), secret::Value(kNodeKey));
  EXPECT_TRUE(t.ok()) << t.err().Text();
  return t.ok() ? *t : nullptr;
}

// Dials port 22 through the broker on `path`; a start of a broker is only counted in *starts.
Result<ConnPtr> DialCountingStarts(const std::string& path, int* starts) {
  Broker b = BrokerOn(path);
  // Claims success without making anything listen, so *starts shows whether the client got as far
  // as launching a broker.
  b.Start = [starts](const std::string&) {
    ++*starts;
    return Error();
  };
  return TunnelOf(b)->DialTCPPort(Context(), 22);
}

// readLine must stop exactly at the newline, because what follows belongs to the stream:
// "{}\nSTREAM" gives "{}" and leaves "STREAM" for the next read.
TEST(ReadLineTest, FramingLimits) {
  struct Case {
    const char* name;
    std::string bytes;  // written, then the writer closes
    std::string want_line;
    const Error* want_err;
    std::string want_rest;  // what a later read finds
  };
  // The limit counts the bytes before the newline. So max + "\n" is a valid line, while max +
  // "y\n" fails as soon as the "y" is read and leaves the "\n" behind.
  const std::string max(kMaxBrokerLine, 'x');
  const Case cases[] = {
      {"line and the bytes after it", "{}\nSTREAM", "{}", nullptr, "STREAM"},
      {"longest line", max + "\n", max, nullptr, ""},
      {"one byte too long", max + "y", "", &ErrBrokerLineTooLong, ""},
      {"too long even with a newline later", max + "y\n", "", &ErrBrokerLineTooLong, "\n"},
      {"end of stream mid-line", "{\"op\"", "", &ErrBrokerLineEOF, ""},
      {"empty stream", "", "", &ErrBrokerLineEOF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ConnPtr reader = NewFdConn(fds[0]);
    ConnPtr writer = NewFdConn(fds[1]);
    // Writes from a second thread because the longest lines may not fit the socket buffer, and a
    // write with nobody reading would then block. The close supplies the end of stream that the
    // last cases and ReadAll wait for.
    std::thread w([&] {
      Send(*writer, c.bytes);
      writer->Close().Ignore();
    });
    Result<std::string> line = readLine(*reader);
    if (c.want_err != nullptr) {
      EXPECT_TRUE(Is(line.err(), *c.want_err)) << line.err().Text();
    } else {
      ASSERT_TRUE(line.ok()) << line.err().Text();
      EXPECT_EQ(*line, c.want_line);
    }
    // Checked after failures too, which pins how many bytes readLine consumed before giving up.
    EXPECT_EQ(testing::ReadAll(*reader), c.want_rest);
    w.join();
  }
}

TEST(BrokerTunnelTest, RequestLinesCarryOnlyTheirKeys) {
  TempDir dir;
  const std::string path = dir.Join("b.sock");
  // One answer serves every operation here: an empty object means success, with nothing further to
  // report.
  ScriptedBroker server(path, [](Conn& conn, const std::string&) { Send(conn, "{}\n"); });
  TunnelPtr t = TunnelOf(BrokerOn(path));
  ASSERT_NE(t, nullptr);

  Result<ConnPtr> c22 = t->DialTCPPort(Context(), 22);
  ASSERT_TRUE(c22.ok()) << c22.err().Text();
  (*c22)->Close().Ignore();
  // Port 0 is left out of the request: the second expected line ends after node_key, while the
  // first goes on with "port":22.
  Result<ConnPtr> c0 = t->DialTCPPort(Context(), 0);
  ASSERT_TRUE(c0.ok()) << c0.err().Text();
  (*c0)->Close().Ignore();
  Result<PathProbe> probe = AsPathProber(t.get())->ProbePath(Context());
  ASSERT_TRUE(probe.ok()) << probe.err().Text();
  // An answer without path and latency is no error; it reads as an unknown path and zero latency.
  EXPECT_EQ(probe->Path, kPathUnknown);
  EXPECT_EQ(probe->Latency, Duration(0));
  // Takes the socket path alone, without a tunnel, and its request carries no address or key.
  ASSERT_TRUE(StopBroker(Context(), path).ok());

  const std::string keys = ",\"address\":\"tcADDR\",\"there_node_key\":\"" + kThere +
                           "\",\"node_key\":\"" + kNodeKey + "\"";
  // Whole lines are compared, so the order of the JSON keys is pinned along with their presence.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "{\"op\":\"dial\"" + keys + ",\"port\":22}",
                                   "{\"op\":\"dial\"" + keys + "}",
                                   "{\"op\":\"path\"" + keys + "}",
                                   "{\"op\":\"stop\"}",
                               }));
  EXPECT_TRUE(t->Close().ok());
}

// A client that read ahead while looking for the newline and dropped the surplus would lose "first
// bytes|". The script then sends back the "echo" it receives, so the full stream is "first
// bytes|echo".
TEST(BrokerTunnelTest, BytesAfterTheEmptyAnswerBelongToTheStream) {
  TempDir dir;
  const std::string path = dir.Join("b.sock");
  ScriptedBroker server(path, [](Conn& conn, const std::string&) {
    Send(conn, "{}\nfirst bytes|");  // one write: the answer and the stream's start together
    char buf[64];
    Result<size_t> n = conn.Read(buf, sizeof buf);
    if (n.ok()) Send(conn, std::string(buf, *n));
  });
  TunnelPtr t = TunnelOf(BrokerOn(path));
  Result<ConnPtr> conn = t->DialTCPPort(Context(), 22);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  Send(**conn, "echo");
  // Closes only the sending direction; the echo still has to come back. ReadAll ends when the
  // server closes its side after the script.
  ASSERT_TRUE((*conn)->CloseWrite().ok());
  EXPECT_EQ(testing::ReadAll(**conn), "first bytes|echo");
}

TEST(BrokerTunnelTest, FailedExchanges) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want_err;  // exact text, or its beginning when !exact
    bool exact;
  };
  // An error reported by the broker reaches the caller bare, while a failure of the exchange
  // itself gets the "session: tunnel broker: " prefix. For the non-JSON answer only the beginning
  // is compared, leaving the parser's further detail open.
  const Case cases[] = {
      {"broker's message passes unchanged", "{\"error\":\"x\"}\n", "x", true},
      {"unknown keys ignored", "{\"error\":\"dial failed: no route\",\"more\":1}\n",
       "dial failed: no route", true},
      {"answer not JSON", "nope\n", "session: tunnel broker: json: syntax error", false},
      {"no answer line", "", "session: tunnel broker: " + ErrBrokerLineEOF.Text(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("b.sock");
    // Written on the serving thread and read by the test.
    std::atomic<bool> closed{false};
    {
      // The enclosing block ends the server before `closed` is checked: its destructor joins the
      // serving thread, so ClientCloses has finished by then.
      ScriptedBroker server(path, [&](Conn& conn, const std::string&) {
        Send(conn, c.answer);
        // With an empty answer the script must return at once, so that Serve closes the connection
        // and the client sees the end of the stream. Waiting here would leave both sides waiting
        // for each other.
        if (!c.answer.empty()) closed = ClientCloses(conn);
      });
      TunnelPtr t = TunnelOf(BrokerOn(path));
      Result<ConnPtr> conn = t->DialTCPPort(Context(), 22);
      ASSERT_FALSE(conn.ok());
      const std::string text = conn.err().Text();
      EXPECT_EQ(c.exact ? text : text.substr(0, c.want_err.size()), c.want_err);
    }
    // In the case without an answer ClientCloses is not run, so `closed` stays false there.
    EXPECT_EQ(closed.load(), !c.answer.empty()) << "the client closes the connection";
  }
}

TEST(BrokerTunnelTest, ProbePathAnswers) {
  TempDir dir;
  const std::string path = dir.Join("b.sock");
  ScriptedBroker server(path, [](Conn& conn, const std::string&) {
    // The latency is in nanoseconds: 12300000 ns is 12300 microseconds, or 12.3 ms.
    Send(conn, "{\"path\":\"relayed\",\"latency\":12300000}\n");
  });
  TunnelPtr t = TunnelOf(BrokerOn(path));
  Result<PathProbe> probe = AsPathProber(t.get())->ProbePath(Context());
  ASSERT_TRUE(probe.ok()) << probe.err().Text();
  EXPECT_EQ(probe->Path, kPathRelayed);
  EXPECT_EQ(probe->Latency, 12300 * kMicrosecond);
}

// The broker reads the request and never answers; each way of giving up must end the wait.
TEST(BrokerTunnelTest, WaitForTheAnswerEnds) {
  struct Case {
    const char* name;
    bool cancel;         // cancel the context once the request arrived
    Duration ctx_limit;  // a context deadline, when not 0
    Duration exchange;   // Broker::ExchangeTimeout
    // The two time limits stay distinguishable: an expired context gives ErrDeadlineExceeded, the
    // broker's own exchange limit ErrDeadline.
    const Error* want;   // in the chain
  };
  const Case cases[] = {
      {"cancelled", true, Duration(0), Duration(0), &ErrCanceled},
      // Long enough to be sure to run out while the answer is awaited, not before the
      // connect (which would fail the dial itself): a thread held back on a busy machine.
      {"context deadline", false, 1 * kSecond, Duration(0), &ErrDeadlineExceeded},
      {"exchange limit", false, Duration(0), 50 * kMillisecond, &ErrDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("b.sock");
    std::mutex mu;
    std::condition_variable cv;
    bool got_request = false;
    ScriptedBroker server(path, [&](Conn& conn, const std::string&) {
      {
        std::lock_guard<std::mutex> lock(mu);
        got_request = true;
        cv.notify_all();
      }
      // Holds the connection open until the client gives up. Returning at once would close it, and
      // the client would see an end of stream instead of the cause under test.
      ClientCloses(conn);
    });
    Broker b = BrokerOn(path);
    b.ExchangeTimeout = c.exchange;
    TunnelPtr t = TunnelOf(b);
    auto [ctx, cancel] =
        c.ctx_limit > Duration(0) ? WithTimeout(Context(), c.ctx_limit) : WithCancel(Context());
    std::thread canceller;
    if (c.cancel) {
      // The init-capture gives the thread its own copy of cancel, a structured binding, which not
      // every compiler lets a plain [&] capture.
      canceller = std::thread([&, cancel = cancel] {
        std::unique_lock<std::mutex> lock(mu);
        // Cancelling only after the request has arrived places the cancellation in the wait for
        // the answer, not in the connect. The predicate also covers a request that came before
        // this thread began to wait.
        cv.wait(lock, [&] { return got_request; });
        cancel();
      });
    }
    Result<ConnPtr> conn = t->DialTCPPort(ctx, 22);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(Is(conn.err(), *c.want)) << conn.err().Text();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(conn.err().Text().rfind("session: tunnel broker: ", 0), 0u) << conn.err().Text();
    // Joined inside the iteration because the thread uses this case's mutex and condition
    // variable.
    if (canceller.joinable()) canceller.join();
    cancel();
  }
}

// Factory falls back when the key is empty, Socket is unset, or Socket returns an empty path.
// Otherwise it must give a broker tunnel or an error. Nothing exists at /nonexistent/b.sock, so
// getting a tunnel for it shows that Factory makes no contact.
TEST(BrokerFactoryTest, FallbackAndChecks) {
  auto fallback_tunnel = std::make_shared<testing::FakeTunnel>();
  int fallbacks = 0;
  const Error check_err = Error::New("check failed");
  struct Case {
    const char* name;
    // False leaves Socket unset, which is a different case from a Socket that returns an empty
    // path.
    bool has_socket;
    std::string socket;  // what Socket returns
    std::string key;
    bool check_fails;
    std::string want;  // "fallback", "broker", or an error text
  };
  const Case cases[] = {
      {"empty key", true, "/nonexistent/b.sock", "", false, "fallback"},
      {"no Socket", false, "", kNodeKey, false, "fallback"},
      {"Socket gives no path", true, "", kNodeKey, false, "fallback"},
      {"broker tunnel without contact", true, "/nonexistent/b.sock", kNodeKey, false, "broker"},
      {"check first", true, "/nonexistent/b.sock", kNodeKey, true, "check failed"},
      {"bad key", true, "/nonexistent/b.sock", "nodekey:00", false, "session: parse node key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fallbacks = 0;
    std::string asked;
    Broker b{.Check = [&](const Endpoint&) { return c.check_fails ? check_err : Error(); },
             .Fallback = [&](const Endpoint&, const secret::Value&) -> Result<TunnelPtr> {
               ++fallbacks;
               return TunnelPtr(fallback_tunnel);
             }};
    if (c.has_socket) {
      b.Socket = [&](const std::string& pub) {
        asked = pub;
        return c.socket;
      };
    }
    Result<TunnelPtr> t = b.Factory(TestEndpoint(), secret::Value(c.key));
    if (c.want == "fallback") {
      ASSERT_TRUE(t.ok()) << t.err().Text();
      EXPECT_EQ(*t, fallback_tunnel);
      EXPECT_EQ(fallbacks, 1);
    } else if (c.want == "broker") {
      ASSERT_TRUE(t.ok()) << t.err().Text();
      // The concrete type tells a broker tunnel from the fallback and gives access to the path it
      // will dial.
      auto* bt = dynamic_cast<brokerTunnel*>(t->get());
      ASSERT_NE(bt, nullptr);
      EXPECT_EQ(bt->socket_path(), c.socket);
      // Socket is asked with the public key derived from the node key, never with the private key
      // itself.
      EXPECT_EQ(asked, kNodePublic);
      EXPECT_EQ(fallbacks, 0);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.err().Text().substr(0, c.want.size()), c.want);
      if (c.check_fails) {
        // The error from Check must stay in the chain so that callers can match it, not just read
        // its text.
        EXPECT_TRUE(Is(t.err(), check_err));
      }
      // A failed check or an unparsable key is final; it must not turn quietly into a fallback
      // tunnel.
      EXPECT_EQ(fallbacks, 0);
    }
  }
}

// Check is left unset, so the built-in one applies and refuses the address "tcADDR" when the
// tunnel is made, before any dial.
TEST(BrokerFactoryTest, DefaultCheckRejectsAMalformedAddress) {
  Broker b{.Socket = [](const std::string&) { return std::string("/nonexistent/b.sock"); }};
  Result<TunnelPtr> t = b.AsFactory()(TestEndpoint(), secret::Value(kNodeKey));
  EXPECT_TRUE(Is(t.err(), ErrMalformedAddress)) << t.err().Text();
}

// When nothing listens on the path, a dial calls Start once, if there is one, and then tries to
// connect again. Without Start, or when the second connect fails too, the caller gets the plain
// connect error.
TEST(BrokerReachTest, StartRules) {
  TempDir dir;
  const std::string path = dir.Join("b.sock");
  const Error start_err = Error::New("the tunnel broker did not start");
  // Declared outside the loop so that a broker made inside Start lives on after the callback
  // returns.
  std::unique_ptr<ScriptedBroker> started;
  int starts = 0;
  struct Case {
    const char* name;
    bool has_start;
    int start_mode;  // 0: starts a broker, 1: fails, 2: succeeds but nothing listens
    std::string want_prefix;
  };
  // The case that really starts a broker must come last: all cases share one path, and a broker
  // left listening there would let later dials succeed without Start.
  const Case cases[] = {
      {"no launcher", false, 0, "dial unix " + path + ": connect: no such file or directory"},
      {"launcher fails", true, 1,
       "session: start the tunnel broker: the tunnel broker did not start"},
      {"broker gone after start", true, 2,
       "dial unix " + path + ": connect: no such file or directory"},
      {"launcher starts one", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    starts = 0;
    Broker b = BrokerOn(path);
    if (c.has_start) {
      b.Start = [&](const std::string& p) {
        ++starts;
        EXPECT_EQ(p, path);
        if (c.start_mode == 1) return start_err;
        if (c.start_mode == 0) {
          started = std::make_unique<ScriptedBroker>(
              p, [](Conn& conn, const std::string&) { Send(conn, "{}\n"); });
        }
        return Error();
      };
    }
    Result<ConnPtr> conn = TunnelOf(b)->DialTCPPort(Context(), 22);
    // Exactly one start even when the broker is gone again afterwards, so the client does not loop
    // on launching.
    EXPECT_EQ(starts, c.has_start ? 1 : 0);
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.err().Text();
      (*conn)->Close().Ignore();
    } else {
      ASSERT_FALSE(conn.ok());
      // Compares the whole text, not just its beginning.
      EXPECT_EQ(conn.err().Text(), c.want_prefix);
      if (c.start_mode == 1) {
        EXPECT_TRUE(Is(conn.err(), start_err));
      }
    }
  }
  started.reset();
}

// Nothing is sent, and no broker started, through a socket directory in which another user
// could have put the socket, reached directly or through a symbolic link.
TEST(BrokerOwnershipTest, SocketDirectoryMustBeThisUsersAlone) {
  TempDir dir;
  const std::string refusal = ": session: not this user's tunnel broker";
  struct Case {
    const char* name;
    std::function<bool()> make;  // makes dir/<name>; false when the case cannot be set up
    std::string socket_dir;      // as the socket path names it
    std::string want;            // "" for a dial that goes through
  };
  // The chmod is needed because mkdir's mode is cut by the umask: with umask 022, a requested 0770
  // would come out as 0750 and not be group-writable.
  auto make_dir = [&](const std::string& name, mode_t mode) {
    return ::mkdir(dir.Join(name).c_str(), 0700) == 0 && ::chmod(dir.Join(name).c_str(), mode) == 0;
  };
  // The sticky bit is no excuse: 01777 is refused just like 0770. Behind a link, the message names
  // the path as given, but the mode is that of the directory the link leads to.
  const Case cases[] = {
      {"group-writable", [&] { return make_dir("g", 0770); }, dir.Join("g"),
       "session: tunnel broker socket directory " + dir.Join("g") +
           " is writable by others (mode 0770)" + refusal},
      {"world-writable behind a link",
       [&] { return make_dir("w", 01777) && ::symlink("w", dir.Join("lw").c_str()) == 0; },
       dir.Join("lw"),
       "session: tunnel broker socket directory " + dir.Join("lw") +
           " is writable by others (mode 1777)" + refusal},
      {"another user's",
       [&] {
         // The uid is tested first, so without root nothing is created and the case reports itself
         // as impossible to set up.
         return ::geteuid() == 0 && make_dir("o", 0700) &&
                ::chown(dir.Join("o").c_str(), testing::kOtherUID, testing::kOtherUID) == 0;
       },
       dir.Join("o"),
       "session: tunnel broker socket directory " + dir.Join("o") + " belongs to uid " +
           std::to_string(testing::kOtherUID) + ", not to this user" + refusal},
      {"own, behind a link",
       [&] { return make_dir("mine", 0700) && ::symlink("mine", dir.Join("lm").c_str()) == 0; },
       dir.Join("lm"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) {
      // Root can set up every case, so a failed setup under root is a real failure, not a skip.
      EXPECT_NE(::geteuid(), 0u) << "only the other user's directory may be out of reach";
      continue;  // chown needs root
    }
    const std::string path = c.socket_dir + "/b.sock";
    std::unique_ptr<ScriptedBroker> broker;
    // Refused cases get no broker. A client that missed the directory check would find no socket
    // there and call Start, which the count below would reveal.
    if (c.want.empty()) {
      broker = std::make_unique<ScriptedBroker>(
          path, [](Conn& conn, const std::string&) { Send(conn, "{}\n"); });
    }
    int starts = 0;
    Result<ConnPtr> conn = DialCountingStarts(path, &starts);
    if (c.want.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.err().Text();
      (*conn)->Close().Ignore();
      EXPECT_EQ(broker->requests().size(), 1u);
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.err().Text(), c.want);
      EXPECT_TRUE(Is(conn.err(), ErrBrokerNotOwn));
      EXPECT_EQ(starts, 0);
    }
  }
}

// A listener run by another user on the socket path gets nothing: the node key goes only to a
// broker of this user. The listener is a child forked from the test, without exec, so it
// needs nothing of the file system; its socket is bound by the test in the test's own
// directory and listened on after the switch, which makes the other user its owner.
TEST(BrokerOwnershipTest, NodeKeyGoesOnlyToABrokerOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as a second user";
  TempDir dir;
  const std::string path = dir.Join("b.sock");
  // Close-on-exec does not take the descriptor from the child, which is forked and never execs.
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int report = -1;
  const int pid = testing::ForkAsOtherUser(
      [ln](int say) {
        // On Linux, the credentials a client sees for the listening side are those held at listen,
        // not at bind, so this call has to come after the switch of user.
        if (::listen(ln, 4) != 0) {
          testing::ChildSay(say, "L", 1);
          return;
        }
        // Sent only once the socket is listening, so the parent cannot dial too early. The child's
        // protocol is one byte for its state, "R" or "L", and after "R" one more for the result.
        testing::ChildSay(say, "R", 1);
        int c = ::accept(ln, nullptr, nullptr);
        char buf[4096];
        ssize_t n;
        char got = '0';  // whether any byte came
        while (c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0) got = '1';
        testing::ChildSay(say, &got, 1);
      },
      &report);
  ::close(ln);
  ASSERT_GE(pid, 0);
  char code = 0;
  // Blocks until the child has spoken. A child that ends silently makes the read return something
  // other than 1, and code keeps its 0.
  if (::read(report, &code, 1) != 1 || code != 'R') {
    // Done before any skip or failure below, each of which leaves the test.
    testing::CollectChild(pid, report);
    if (code == testing::kSwitchRefused) {
      GTEST_SKIP() << "the system refuses a switch to uid " << testing::kOtherUID;
    }
    if (code == 'L') GTEST_SKIP() << "uid " << testing::kOtherUID << " cannot listen here";
    FAIL() << "the listener child ended without a word";
  }
  int starts = 0;
  Result<ConnPtr> conn = DialCountingStarts(path, &starts);
  ASSERT_FALSE(conn.ok());
  // The connect itself succeeds here; the refusal comes from the uid found on the other end,
  // before the request is written.
  EXPECT_EQ(conn.err().Text(), "session: the tunnel broker socket " + path + " is served by uid " +
                                   std::to_string(testing::kOtherUID) +
                                   ", not by this user: session: not this user's tunnel broker");
  EXPECT_TRUE(Is(conn.err(), ErrBrokerNotOwn));
  EXPECT_EQ(starts, 0);
  // "R" has already been read, so only the result byte is left. The child sends it once the
  // client's connection is closed, which the failed dial must therefore have done.
  EXPECT_EQ(testing::CollectChild(pid, report), "0") << "the other user's listener got bytes";
}

// A missing socket means there is no broker to stop, so callers need not check first whether one
// is running.
TEST(StopBrokerTest, NothingListeningIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(StopBroker(Context(), dir.Join("none.sock")).ok());
}

}  // namespace
}  // namespace cobble::session
