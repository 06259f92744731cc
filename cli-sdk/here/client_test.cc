/*
 * Drives the SDK's Client and Account against a devstack registry on loopback, with fake tunnels
 * in place of real ones. Plain tests cover construction, URL normalisation, broker socket paths,
 * the node key cache and error mapping without a registry. The AccountTest fixture enrols a device
 * first, and its tests then read three observers together: the registry's call counts, the number
 * of tunnels made and the account state on disk. A dial that the cache can serve starts a
 * background record, so tests let that record end before they inject faults or count calls.
 */
#include "cli-sdk/here/client.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/format.h"
#include "cli-sdk/here/session/broker.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/config.h"
#include "devstack/registry/enroll.h"
#include "devstack/registry/registry.h"
#include "devstack/registry/testutil.h"
#include "gtest/gtest.h"
#include "platform-components/tunneladdr/nodekey.h"
#include "tests/support/log_capture.h"
#include "tests/support/rfc7748_keys.h"
#include "tests/support/temp_dir.h"

namespace cobble::here {
namespace {

using devstack::Registry;

// Waits for `cond` with a generous deadline that only a broken test reaches.
bool Eventually(const std::function<bool()>& cond) {
  // Polls every 5 ms. The condition is tried once more after the deadline, so a thread that slept
  // past the limit still sees a result that arrived in the meantime.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A tunnel standing in for a there: the admission port refuses (which admits the device), any
// other port gives one end of a fresh socket pair. Close returns the tunnel's close error.
class FakeTunnel : public session::Tunnel {
 public:
  FakeTunnel(Error close_err, std::function<void()> on_close)
      : close_err_(std::move(close_err)), on_close_(std::move(on_close)) {}
  // The callback runs before the error is returned, so a close that fails is still recorded as
  // having happened.
  Error Close() override {
    if (on_close_) on_close_();
    return close_err_;
  }
  Result<ConnPtr> DialTCPPort(const Context&, uint16_t port) override {
    // This check comes before a socket pair is made: admission needs no stream, only the refusal.
    // The error has to be ECONNREFUSED itself, because the refusal is what the session takes as
    // admission.
    if (port == session::kAdmissionPort) return SysError::From(ECONNREFUSED);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return SysError::From(errno);
    ::close(fds[1]);
    // The peer end is already closed, so the stream reads end of file at once. That is enough
    // here, since the tests check that a dial succeeds and exchange no data over it.
    return NewFdConn(fds[0]);
  }

 private:
  const Error close_err_;
  const std::function<void()> on_close_;
};

// Counts the tunnels made and gives each the close error set at the time.
struct FakeTunnels {
  // Atomic because tests read it without taking `mu`, while a dial may be making a tunnel.
  std::atomic<int> made{0};
  Mutex mu;
  Error next_close_err GUARDED_BY(mu);
  std::function<void()> on_close GUARDED_BY(mu);  // called by every later tunnel's Close

  session::TunnelFactory Factory() {
    // The factory captures `this`, so the FakeTunnels must outlive every client that was given the
    // factory.
    return [this](const session::Endpoint& ep, const secret::Value&) -> Result<session::TunnelPtr> {
      // An endpoint that does not pass the check returns here, before the counter, so `made`
      // counts just the tunnels that were really handed out.
      RETURN_IF_ERROR(session::CheckEndpoint(ep));
      made++;
      MutexLock l(mu);
      // The error and the callback are copied into the tunnel as it is made. A later CloseWith
      // therefore leaves existing tunnels alone, which lets two sessions fail with different
      // errors.
      return session::TunnelPtr(std::make_shared<FakeTunnel>(next_close_err, on_close));
    };
  }
  void CloseWith(Error err) {
    MutexLock l(mu);
    next_close_err = std::move(err);
  }
};

// Collects log lines.
using LogLines = testsupport::LogCapture;

// Makes a new key pair and keeps just the public half. No private key is needed for the theres,
// because a FakeTunnel does no handshake with them.
std::string NewNodePublicKey() {
  Result<tunneladdr::Key> priv = tunneladdr::NewPrivateKey();
  Result<tunneladdr::Key> pub = tunneladdr::PublicKeyOf(*priv);
  return tunneladdr::FormatPublicKey(*pub);
}

// A devstack registry on loopback with one enrolled device and the theres "box" and "web", and
// a client on the enrolled app state directory whose tunnels are FakeTunnels.
class AccountTest : public ::testing::Test {
 protected:
  // Works in a fixed order. Enrolment comes first, since it yields the base URL and writes both
  // the app state and the registry's configuration. That configuration is loaded back and given
  // two theres, then served by a registry registered on the same server, so the enrolled base URL
  // stays valid. The client comes last and finds the device already enrolled.
  void SetUp() override {
    dir_ = tmp_.path();
    Result<devstack::Enrolment> e = devstack::testing::StartAndEnrollDevice(server_, dir_);
    ASSERT_TRUE(e.ok()) << e.err().Text();
    base_ = e->base_url;
    enrolment_ = *e;

    Result<devstack::RegistryConfig> rc =
        devstack::LoadConfig(dir_ + "/reg/" + std::string(devstack::kConfigFile));
    ASSERT_TRUE(rc.ok()) << rc.err().Text();
    // Both theres offer "ssh" and "tcp:8080", so ports 22 and 8080 are covered while 8081 and 2222
    // are not. Tests use the uncovered ports to get past the cache or to provoke a denial. The
    // loopback endpoint only has to be well formed, because the fake tunnels do not connect to it.
    for (const char* name : {"box", "web"}) {
      rc->theres.push_back({.name = name,
                            .node_key = NewNodePublicKey(),
                            .endpoints = {"127.0.0.1:9"},
                            .services = {"ssh", "tcp:8080"}});
    }
    Result<std::unique_ptr<devstack::CA>> ca = devstack::CA::Generate(Time::Now());
    ASSERT_TRUE(ca.ok());
    Registry::Options opts;
    opts.ca = std::move(ca).value();
    opts.config = *rc;
    opts.audiences = {base_};
    Result<std::unique_ptr<Registry>> reg = Registry::New(std::move(opts));
    ASSERT_TRUE(reg.ok()) << reg.err().Text();
    registry_ = std::move(reg).value();
    registry_->Register(server_);

    keys_ = std::make_shared<platform::FileKeyStore>(dir_ + "/app/keys");
    Result<std::shared_ptr<Client>> c = Client::New({.KeyStore = keys_}, ClientConfig());
    ASSERT_TRUE(c.ok()) << c.err().Text();
    client_ = *c;
  }

  // The client goes first, while the registry can still answer it. Registry shutdown then ends any
  // call that a test left held with SetDelay, before the server itself stops.
  void TearDown() override {
    if (client_) client_->Close().Ignore();
    client_.reset();  // drops the registry clients and their idle connections
    registry_->Shutdown();
    server_.Stop();
  }

  // Sets both a broker Start function and a tunnel factory. The factory takes precedence for
  // making tunnels, so no broker is used for dialling. Start is still needed because stopBrokerOf
  // does nothing without one, and the revocation test expects a stop request.
  Config ClientConfig() {
    return {.StateDir = dir_ + "/app",
            .Dev = true,
            .Logger = logs_.Logger(),
            .TunnelBroker = {.Start = [](const std::string&) { return Error(); }},
            .Tunnels = tunnels_.Factory()};
  }

  // Loads the account file through a stateFile of its own, so tests see what is on disk and not
  // what the account holds in memory. With no file there, the result is a default accountState and
  // not an error.
  Result<accountState> State() { return stateFile({.Dir = enrolment_.account_dir}).load(); }
  // Also false when the state cannot be loaded, so a negative check alone does not tell a dropped
  // entry from an unreadable file.
  bool Cached(const std::string& there) {
    Result<accountState> st = State();
    return st.ok() && st->Theres.count(there) == 1;
  }

  // Members are destroyed in reverse order, so the directory outlives everything that keeps files
  // in it, and `tunnels_` and `logs_` outlive the client that refers to them.
  testsupport::TempDir tmp_{"here-client-"};
  std::string dir_;
  connectserver::Server server_;
  std::unique_ptr<Registry> registry_;
  std::string base_;
  devstack::Enrolment enrolment_;
  platform::KeyStorePtr keys_;
  FakeTunnels tunnels_;
  LogLines logs_;
  std::shared_ptr<Client> client_;
};

// Checks both directions of the match, as a reference to the sub-package's value must give. A
// sentinel redefined here with the same text would fail the first check, because an error the
// sub-package made would no longer match it. The third check makes sure that equal text alone is
// not a match.
TEST(SentinelTest, ReexportsKeepTheirIdentity) {
  struct Case {
    const char* name;
    const Error& ours;
    const Error& theirs;
  };
  const Case cases[] = {
      {"closed", ErrClosed, session::ErrClosed},
      {"port not allowed", ErrPortNotAllowed, session::ErrPortNotAllowed},
      {"there refused", ErrThereRefused, session::ErrThereRefused},
      {"address mismatch", ErrAddressMismatch, session::ErrAddressMismatch},
      {"there name", ErrInvalidThereName, urlrules::ErrInvalidThereName},
      {"broker running", ErrBrokerRunning, session::ErrBrokerRunning},
      {"no device", ErrNoDevice, regclient::ErrNoDevice},
      {"base url", ErrBaseURL, regclient::ErrBaseURL},
      {"no cert", ErrNoCert, relaycert::ErrNoCert},
      {"relay refused", ErrRelayRefused, relaycert::ErrRelayRefused},
      {"machine key", ErrNoMachineKey, platform::ErrNoMachineKey},
      {"retries", ErrRetriesExhausted, backoff::ErrRetriesExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(Errorf("outer: %w", c.theirs), c.ours));
    EXPECT_TRUE(Is(Errorf("outer: %w", c.ours), c.theirs));
    EXPECT_FALSE(Is(Error::New(c.theirs.Text()), c.ours)) << "matched by text, not identity";
  }
}

TEST(ClientNewTest, RequiredFieldsAndStateDir) {
  testsupport::TempDir tmp("here-client-");
  const std::string dir = tmp.path();
  auto keys = std::make_shared<platform::FileKeyStore>(dir + "/keys");
  // A regular file where a parent directory would have to be, so creating "file/s" fails with
  // ENOTDIR whatever user runs the test.
  std::ofstream(dir + "/file") << "x";
  struct Case {
    const char* name;
    Platform p;
    std::string state_dir;
    std::string want;
  };
  const Case cases[] = {
      {"no state dir", {.KeyStore = keys}, "", "here: Config.StateDir is required"},
      {"no key store", {}, dir + "/s", "here: Platform.KeyStore is required"},
      {"state dir under a file",
       {.KeyStore = keys},
       dir + "/file/s",
       "here: state dir: mkdir " + dir + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Client>> client = Client::New(c.p, {.StateDir = c.state_dir});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.err().Text(), c.want);
  }
  Result<std::shared_ptr<Client>> ok =
      Client::New({.KeyStore = keys}, {.StateDir = dir + "/new/state"});
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  // Compares all nine permission bits, so the directory must be exactly 0700. A group or other bit
  // left on fails the test as surely as a missing owner bit.
  EXPECT_EQ(std::filesystem::status(dir + "/new/state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ClientAccountTest, OneAccountPerNormalisedURL) {
  testsupport::TempDir tmp("here-client-");
  const std::string dir = tmp.path();
  auto keys = std::make_shared<platform::FileKeyStore>(dir + "/keys");
  Result<std::shared_ptr<Client>> client = Client::New({.KeyStore = keys}, {.StateDir = dir});
  ASSERT_TRUE(client.ok());
  AccountPtr first = (*client)->Account("https://a.example");
  ASSERT_FALSE(first->err()) << first->err().Text();
  // SHA-256("https://a.example") begins 38612c965a9c4c35.
  EXPECT_EQ(first->dir(), dir + "/accounts/38612c965a9c4c35");
  EXPECT_EQ(first->base(), "https://a.example");
  // The spellings vary the case of the scheme, the case of the host and the trailing slash.
  // Comparing pointers shows that they share one account, where comparing fields would also accept
  // two equal ones.
  for (const char* spelling : {"HTTPS://A.EXAMPLE", "https://a.example/", "https://A.example/"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ((*client)->Account(spelling), first);
  }
  EXPECT_NE((*client)->Account("https://b.example"), first);

  // A refused base URL gives a fresh account with the validation error each time.
  AccountPtr bad = (*client)->Account("http://a.example");
  // Plain http is refused because this client is made without Dev, and the host is not localhost
  // either.
  EXPECT_TRUE(Is(bad->err(), ErrBaseURL)) << bad->err().Text();
  // `bad` is still held while the second account is made, so different pointers really mean
  // different objects and not one address used twice.
  EXPECT_NE((*client)->Account("http://a.example"), bad);
  // The port and the there name are valid, so the construction error is what ends this dial. It
  // also comes ahead of ErrNoDevice, although no device is enrolled.
  Result<ConnPtr> conn = bad->Dial(Context::Background(), "box", 22);
  EXPECT_TRUE(Is(conn.err(), ErrBaseURL));
}

TEST(ClientAccountTest, ConstructionErrorsStayWithTheAccount) {
  testsupport::TempDir tmp("here-client-");
  const std::string dir = tmp.path();
  auto keys = std::make_shared<platform::FileKeyStore>(dir + "/keys");
  Result<std::shared_ptr<Client>> client = Client::New({.KeyStore = keys}, {.StateDir = dir});
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* name;
    const char* base;
    const char* file;  // nullptr: no account.json
    const char* want_prefix;
  };
  // Each case has its own base URL because the client remembers an account even when its
  // construction failed. A second case on the same URL would get the first one's error back. The
  // second file decodes well, and fails only later because its key text is too short.
  const Case cases[] = {
      {"undecodable state", "https://a.example", "{not json", "here: decode account: "},
      {"bad node key", "https://b.example", R"({"device_id":"d","node_key":"privkey:00"})",
       "session: parse node key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string account_dir = dir + "/" + accountDirName(c.base);
    std::filesystem::create_directories(account_dir);
    // The file has to be in place before the first Account call for this URL, since the state is
    // read once, when the account is made.
    std::ofstream(account_dir + "/account.json") << c.file;
    AccountPtr a = (*client)->Account(c.base);
    EXPECT_EQ(a->err().Text().rfind(c.want_prefix, 0), 0u) << a->err().Text();
    // Construction stopped at the state or the node key, before the registry client and the relay
    // manager were made. Code that uses a failed account has to expect null from both.
    EXPECT_EQ(a->reg(), nullptr);
    EXPECT_EQ(a->relay(), nullptr);
    // Mending the file does not mend the account of this client.
    std::ofstream(account_dir + "/account.json", std::ios::trunc) << R"({"device_id":"d"})";
    EXPECT_EQ((*client)->Account(c.base), a);
    EXPECT_TRUE(
        Is((*client)->Account(c.base)->Dial(Context::Background(), "box", 22).err(), a->err()));
  }
  // A state without a node key: no node, a manager on the empty key, and no broker to stop.
  AccountPtr fresh = (*client)->Account("https://c.example");
  ASSERT_FALSE(fresh->err()) << fresh->err().Text();
  EXPECT_EQ(fresh->node().Public, "");
  EXPECT_NE(fresh->relay(), nullptr);
  EXPECT_EQ(fresh->reg()->DeviceID(), "");
  EXPECT_TRUE(Is(fresh->Dial(Context::Background(), "box", 22).err(), ErrNoDevice));
}

// Sets an environment variable for the life of the value; the old value comes back after.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid afterwards. The name is kept as a pointer, so it should be a string literal or otherwise
  // outlive this object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // `had_` keeps a variable that was set to the empty string apart from one that was not set, so
    // the destructor restores exactly the earlier state.
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(BrokerSocketTest, PathsOverOneHundredBytesMoveToAPrivateShortDirectory) {
  std::string node = "nodekey:";
  for (int i = 0; i < 32; i++) node += "ab";
  testsupport::TempDir tmp("here-client-");
  const std::string root = tmp.path();
  // Pointing TMPDIR at the test's own directory puts the short socket directory there too, so the
  // cases can change its mode or replace it without touching the user's real one.
  ScopedEnv tmpdir("TMPDIR", root);
  auto keys = std::make_shared<platform::FileKeyStore>(root + "/keys");
  const std::string short_dir = root + "/cobble-ssh-" + std::to_string(::geteuid());
  // The socket is StateDir + "/run/tunnels-" + 12 hex + ".sock": 30 bytes after the directory.
  struct Case {
    const char* name;
    size_t state_dir_len;
    std::function<void()> before;
    std::string want;  // "same short path": the one the first long case got
  };
  // The cases build on each other and must keep this order. The first long path creates the short
  // directory, and the next two reuse it. Then its mode is opened to others, and finally it is
  // replaced by a link.
  const Case cases[] = {
      {"exactly 100 bytes", 70, [] {}, "in the state directory"},
      {"101 bytes", 71, [] {}, "short"},
      {"101 bytes again", 71, [] {}, "same short path"},
      {"another state directory", 72, [] {}, "another short path"},
      {"private directory open to others",
       71, [&] { ::chmod(short_dir.c_str(), 0755); }, ""},
      {"private directory a link",
       71,
       [&] {
         // The directory is moved aside and a link to it put in its place. The target's mode goes
         // back to 0700 because the case before left it at 0755. That leaves the link as the one
         // reason for the refusal.
         std::filesystem::rename(short_dir, root + "/elsewhere");
         std::filesystem::create_directory_symlink(root + "/elsewhere", short_dir);
         ::chmod((root + "/elsewhere").c_str(), 0700);
       },
       ""},
  };
  std::string first_short;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::string state = root + "/";
    // Pads the state directory to the exact length of the case. With 70 bytes the socket path is
    // 70 + 30 = 100, the longest allowed, and with 71 it is one byte over. The subtraction is
    // unsigned, so the temporary root and its slash must be shorter than the smallest length in
    // the table.
    state += std::string(c.state_dir_len - state.size(), 'd');
    // A new capture for each case, so the warning count below belongs to this case alone.
    LogLines logs;
    Result<std::shared_ptr<Client>> client =
        Client::New({.KeyStore = keys}, {.StateDir = state, .Logger = logs.Logger()});
    ASSERT_TRUE(client.ok()) << client.err().Text();
    std::string path = (*client)->brokerSocket(node);
    const std::string want = c.want;
    if (want == "in the state directory") {
      // SHA-256 of the key text begins 0290338d8121.
      EXPECT_EQ(path, state + "/run/tunnels-0290338d8121.sock");
      EXPECT_EQ(path.size(), 100u);
    } else if (want == "short") {
      EXPECT_EQ(path.rfind(short_dir + "/tunnels-", 0), 0u) << path;
      // 26 is "/tunnels-" (9) plus 12 hex digits plus ".sock" (5).
      EXPECT_EQ(path.size(), short_dir.size() + 26) << path;
      struct stat st {};
      ASSERT_EQ(::lstat(short_dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      first_short = path;
    } else if (want == "same short path") {
      EXPECT_EQ(path, first_short);
    } else if (want == "another short path") {
      EXPECT_EQ(path.rfind(short_dir + "/tunnels-", 0), 0u) << path;
      // The node key is the same in both cases, so the difference comes from the state directory,
      // which is part of the digest. Without it, two state directories would share one broker in
      // the short directory.
      EXPECT_NE(path, first_short);
    } else {
      EXPECT_EQ(path, "");
    }
    // The one expected warning goes with an empty path. Moving to the short directory is normal
    // operation and must log nothing.
    EXPECT_EQ(logs.Count("level=WARN msg=\"state directory path too long for a tunnel broker "
                         "socket: tunnels run in this process\""),
              want.empty() ? 1 : 0);
  }
}

TEST(NodeKeyCacheTest, PublicHalfComesFromTheCacheOnlyForTheSameText) {
  const secret::Value alice(std::string("privkey:") + testsupport::kAlicePrivateHex);
  const secret::Value bob(std::string("privkey:") + testsupport::kBobPrivateHex);
  const std::string alice_public = std::string("nodekey:") + testsupport::kAlicePublicHex;
  // A public text no derivation gives: returned only when the cache was read.
  const std::string planted = "nodekey:" + std::string(64, 'a');
  // Builds the cache file's one line: the digest over the label and the private text, a space, and
  // the public text. The label must match the one accountNodeKey uses byte for byte, or every
  // planted line would count as written for another key.
  auto line = [](const secret::Value& text, const std::string& pub) {
    return sha256Hex("cobble-ssh node public key\n" + text.Reveal(), 32) + " " + pub + "\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no cache file
    std::string want;
  };
  // The torn line keeps 80 bytes: 64 of digest, the space, "nodekey:" and 7 of the 64 key digits.
  // Its digest therefore still matches, and only the check of the public text can turn it down.
  // The line for another key is the opposite case, with a sound public text under the wrong
  // digest.
  const Case cases[] = {
      {"no cache", std::nullopt, alice_public},
      {"cache for this text", line(alice, planted), planted},
      {"cache for another key", line(bob, planted), alice_public},
      {"malformed public text", line(alice, "nodekey:xyz"), alice_public},
      {"torn line", line(alice, planted).substr(0, 80), alice_public},
      {"empty", "", alice_public},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("node_key.pub");
    if (c.file) std::ofstream(path) << *c.file;
    Result<session::NodeKey> key = accountNodeKey(dir.path(), alice, log::Logger());
    ASSERT_TRUE(key.ok()) << key.err().Text();
    EXPECT_EQ(key->Public, c.want);
    EXPECT_TRUE(secret::Equal(key->Private, alice));
    // Later parses of the text in this process give the same pair.
    EXPECT_EQ(session::ParseNodeKey(alice)->Public, c.want);
    std::ifstream in(path);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whatever the file held before, it ends up with the full line for the key returned. A damaged
    // cache is thus replaced, and the next start can use it.
    EXPECT_EQ(written, line(alice, c.want));
    // Mode 0600 is checked where accountNodeKey itself had to create the file. In the other cases
    // the test created it first, with whatever mode the umask gave.
    if (!c.file) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The memo above holds the planted pair last; a real parse of another key replaces it.
  EXPECT_EQ(session::ParseNodeKey(bob)->Public,
            std::string("nodekey:") + testsupport::kBobPublicHex);
  EXPECT_EQ(session::ParseNodeKey(alice)->Public, alice_public);
}

TEST(NodeKeyCacheTest, BadKeyTextFailsAsWithoutCache) {
  testsupport::TempDir dir;
  // Well-formed text of the right length that is still not a usable key. The planted cache line
  // has the right digest for it, so the test shows that a matching cache does not hide the parse
  // error.
  const secret::Value zero("privkey:" + std::string(64, '0'));
  std::ofstream(dir.Join("node_key.pub"))
      << sha256Hex("cobble-ssh node public key\n" + zero.Reveal(), 32) +
             " nodekey:" + std::string(64, 'a') + "\n";
  Result<session::NodeKey> key = accountNodeKey(dir.path(), zero, log::Logger());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.err().Text(), session::ParseNodeKey(zero).err().Text());
}

TEST(PlainFunctionTest, CheckPort) {
  struct Case {
    int port;
    bool ok;
  };
  // The values sit on both sides of each limit. A bare cast to uint16_t would turn 65536 into 0
  // and -1 into 65535, so the range has to be checked on the int.
  for (const Case& c : {Case{0, false}, Case{-1, false}, Case{65536, false}, Case{1, true},
                        Case{22, true}, Case{65535, true}}) {
    SCOPED_TRACE(c.port);
    Result<uint16_t> p = checkPort(c.port);
    EXPECT_EQ(p.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*p, c.port);
    } else {
      EXPECT_EQ(p.err().Text(), Sprintf("here: port %d out of range", c.port));
    }
  }
}

TEST(PlainFunctionTest, RuleDeniedReplacesOnlyThePortSentinel) {
  Error not_allowed = Errorf("%w: port 2222 on there \"box\"", session::ErrPortNotAllowed);
  // The sentinel lies two wraps deep, so a match on the outermost error alone would miss it.
  Error denied = ruleDenied(Errorf("outer: %w", not_allowed));
  const auto* reg = As<regclient::Error>(denied);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->Code, connect::Code::kPermissionDenied);
  EXPECT_EQ(reg->Reason, regclient::registryv1::REASON_RULE_DENIED);
  EXPECT_EQ(denied.Text(),
            "registry: permission_denied (rule_denied): outer: session: port not in this "
            "device's allowlist entry: port 2222 on there \"box\"");
  // The new error carries the text but does not wrap the old one. Callers therefore see one kind
  // of denial, whether the registry or the session refused the port.
  EXPECT_FALSE(Is(denied, ErrPortNotAllowed));

  Error other = Error::New("session: something else");
  // SameAs asks for the very same error value, so an unrelated error must come back without a new
  // wrapper. Success likewise stays success.
  EXPECT_TRUE(ruleDenied(other).SameAs(other));
  EXPECT_TRUE(ruleDenied(Error()).ok());
}

TEST(PlainFunctionTest, RegistryErrorClassesByCode) {
  // Sets only the code, since the classification under test goes by code alone.
  auto coded = [](connect::Code code) {
    auto e = std::make_shared<regclient::Error>();
    e->Code = code;
    return Error(std::move(e));
  };
  struct Case {
    const char* name;
    Error err;
    bool unreachable;
  };
  // True means that no answer was had and the cached entry stays, false that the there's access is
  // dropped. The joined case makes sure that the code is still found when the retry sentinel comes
  // first in the error.
  const Case cases[] = {
      {"unknown", coded(connect::Code::kUnknown), true},
      {"deadline exceeded", coded(connect::Code::kDeadlineExceeded), true},
      {"unavailable", coded(connect::Code::kUnavailable), true},
      {"unavailable after retries",
       Join(backoff::ErrRetriesExhausted, coded(connect::Code::kUnavailable)), true},
      {"not a registry error", Error::New("here: anything"), true},
      {"canceled says nothing about the there", coded(connect::Code::kCanceled), true},
      {"canceled by the transport",
       Error::Make<connect::CallError>(connect::Code::kCanceled, "context canceled"), true},
      {"not found", coded(connect::Code::kNotFound), false},
      {"permission denied", coded(connect::Code::kPermissionDenied), false},
      {"unauthenticated", coded(connect::Code::kUnauthenticated), false},
      {"invalid argument", coded(connect::Code::kInvalidArgument), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registryUnreachable(c.err), c.unreachable);
  }
}

TEST_F(AccountTest, FirstDialAsksTheRegistryAndCachesTheEndpoint) {
  AccountPtr a = client_->Account(base_);
  ASSERT_FALSE(a->err()) << a->err().Text();
  EXPECT_EQ(a->dir(), enrolment_.account_dir) << "the app and the client agree on the directory";
  EXPECT_EQ(a->node().Public, enrolment_.node_public_key);

  Result<ConnPtr> conn = a->Dial(Context::Background(), "box", 22);
  ASSERT_TRUE(conn.ok()) << conn.err().Text();
  EXPECT_EQ(registry_->Calls("Connect"), 1);
  EXPECT_TRUE(Cached("box"));
  EXPECT_FALSE(a->recording("box")) << "a registry answer needs no background record";

  // The same there again: one session, served from the cache, recorded in the background.
  Result<ConnPtr> again = a->Dial(Context::Background(), "box", 22);
  ASSERT_TRUE(again.ok()) << again.err().Text();
  // Waits for both conditions, because the registry counts the call before the background task has
  // handled the answer. The count alone could be reached while the record still runs.
  ASSERT_TRUE(Eventually([&] { return registry_->Calls("Connect") == 2 && !a->recording("box"); }));
  EXPECT_EQ(tunnels_.made, 1) << "the held tunnel serves the second dial";

  // Another there makes another session and tunnel.
  ASSERT_TRUE(a->Dial(Context::Background(), "web", 8080).ok());
  EXPECT_EQ(tunnels_.made, 2);
  EXPECT_TRUE(Cached("web"));
}

TEST_F(AccountTest, CachedDialWorksWithoutTheRegistryAndRecordsOncePerThere) {
  AccountPtr a = client_->Account(base_);
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  ASSERT_EQ(registry_->Calls("Connect"), 1);
  // From now on the registry holds every Connect until it is shut down.
  registry_->SetDelay("Connect", 10 * kMinute);

  Result<ConnPtr> cached = a->Dial(Context::Background(), "box", 22);
  ASSERT_TRUE(cached.ok()) << cached.err().Text();
  // The registry counts a call when it arrives, so a held call shows up here although it has no
  // answer yet.
  ASSERT_TRUE(Eventually([&] { return registry_->Calls("Connect") == 2; }));
  EXPECT_TRUE(a->recording("box"));
  // With the present moment as its limit, waitRecordings does not block and just tells whether a
  // record is running.
  EXPECT_FALSE(a->waitRecordings(MonoTime::clock::now())) << "the record is held";

  // A second cached dial while the record runs starts none.
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  EXPECT_EQ(registry_->Calls("Connect"), 2);
  // The held call, and the registry client's retries of it, end with unavailable; every record
  // ends with one warning.
  registry_->Shutdown();
  // The limit is well above kRecordTimeout (30 s), so a record that got no answer would end by its
  // own timeout before this wait gives up.
  ASSERT_TRUE(a->waitRecordings(MonoTime::clock::now() + std::chrono::minutes(2)));
  EXPECT_FALSE(a->recording("box"));
  // Each record that ends this way logs one warning, so a count of 1 shows that the two cached
  // dials shared one record. The call count above could not prove this alone, as a second call
  // might still have been on its way.
  EXPECT_EQ(logs_.Count("registry unreachable; the connection was not recorded"), 1);
  EXPECT_TRUE(Cached("box")) << "an unreachable registry leaves the entry";
}

TEST_F(AccountTest, HeldRecordsWaitForTheirRelease) {
  AccountPtr a = client_->Account(base_);
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  ASSERT_EQ(registry_->Calls("Connect"), 1);

  // Two holds: the record waits for the last release, not the first.
  a->holdRecords();
  a->holdRecords();
  Result<ConnPtr> cached = a->Dial(Context::Background(), "box", 22);
  ASSERT_TRUE(cached.ok()) << cached.err().Text();
  EXPECT_TRUE(a->recording("box")) << "the record is started, only its registry call waits";
  a->releaseRecords();
  // Absence cannot be waited for as an event: a record that ignored the holds would have
  // reached the loopback registry well within this time.
  EXPECT_FALSE(a->waitRecordings(MonoTime::clock::now() + 200 * kMillisecond));
  EXPECT_EQ(registry_->Calls("Connect"), 1) << "asked the registry while held";

  a->releaseRecords();
  a->releaseRecords();  // one too many is harmless
  ASSERT_TRUE(a->waitRecordings(MonoTime::clock::now() + std::chrono::minutes(2)));
  EXPECT_EQ(registry_->Calls("Connect"), 2);
  EXPECT_EQ(logs_.Count("registry unreachable; the connection was not recorded"), 0);

  // A hold that is never released delays the next record by kRecordHoldLimit, no more.
  a->holdRecords();
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  ASSERT_TRUE(a->waitRecordings(MonoTime::clock::now() + std::chrono::minutes(2)));
  EXPECT_EQ(registry_->Calls("Connect"), 3);
  EXPECT_EQ(logs_.Count("registry unreachable; the connection was not recorded"), 0);
  a->releaseRecords();
}

TEST_F(AccountTest, RegistryFailuresByClass) {
  struct Case {
    const char* name;
    connect::Code code;
    int reason;
    bool dropped;
  };
  const Case cases[] = {
      {"unknown keeps the entry", connect::Code::kUnknown, 0, false},
      {"deadline keeps the entry", connect::Code::kDeadlineExceeded, 0, false},
      {"not found drops the entry", connect::Code::kNotFound,
       regclient::registryv1::REASON_THERE_UNKNOWN, true},
  };
  AccountPtr a = client_->Account(base_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This dial puts the cache entry in place for the case. If the entry is already there, the
    // dial is served from it and starts a background record.
    ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
    // The injected fault applies to one call only. A background record still running could use it
    // up, and the foreground dial below would then get a normal answer.
    ASSERT_TRUE(Eventually([&] { return !a->recording("box"); }));
    ASSERT_TRUE(Cached("box"));
    // Port 8081 is not covered by the cached entry, so the registry is asked in the foreground.
    registry_->InjectFault("Connect", {.code = c.code, .reason = c.reason, .times = 1});
    Result<ConnPtr> conn = a->Dial(Context::Background(), "box", 8081);
    ASSERT_FALSE(conn.ok());
    const auto* reg = As<regclient::Error>(conn.err());
    ASSERT_NE(reg, nullptr) << conn.err().Text();
    EXPECT_EQ(reg->Code, c.code);
    EXPECT_EQ(Cached("box"), !c.dropped);
  }
}

TEST_F(AccountTest, CancelledRegistryCallLeavesTheEntryAndTheSession) {
  AccountPtr a = client_->Account(base_);
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  ASSERT_TRUE(Eventually([&] { return !a->recording("box"); }));
  // The count before the held call. The interrupter compares with it to notice when the foreground
  // call has reached the registry.
  const int calls = registry_->Calls("Connect");
  registry_->SetDelay("Connect", 10 * kMinute);

  // The caller gives up (an interrupt, say) while the registry holds the foreground call for an
  // uncovered port.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread interrupter([&, cancel = cancel] {
    // Cancelling only after the registry has counted the call makes sure that a call under way is
    // interrupted, not a dial that has yet to ask.
    Eventually([&] { return registry_->Calls("Connect") > calls; });
    cancel();
  });
  Result<ConnPtr> conn = a->Dial(ctx, "box", 8081);
  // The join has to come before the ASSERT below. A failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  interrupter.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(regclient::CodeOf(conn.err()), connect::Code::kCanceled) << conn.err().Text();
  EXPECT_TRUE(Cached("box")) << "a cancelled call is no refusal";

  registry_->Shutdown();  // ends the held call
  registry_->SetDelay("Connect", Duration::zero());
  // The registry is shut down by now, so this dial can only succeed from the kept cache entry,
  // over the session's existing tunnel.
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  EXPECT_EQ(tunnels_.made, 1) << "the session kept its tunnel";
  ASSERT_TRUE(Eventually([&] { return !a->recording("box"); }));
}

TEST_F(AccountTest, BackgroundRefusalDropsTheThere) {
  AccountPtr a = client_->Account(base_);
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  // The fault is meant for the background record of the next dial, which is itself served from the
  // cache. It is used up by that record, so the last dial gets a normal answer.
  registry_->InjectFault("Connect", {.code = connect::Code::kPermissionDenied,
                                     .reason = regclient::registryv1::REASON_RULE_DENIED});
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok()) << "served from the cache";
  // Both conditions are needed: the entry is dropped by the record's task, and the dial below must
  // not start until that task is done with the session.
  ASSERT_TRUE(Eventually([&] { return !a->recording("box") && !Cached("box"); }));
  EXPECT_EQ(logs_.Count("registry refused the connection; dropping the there"), 1);
  // The session stays and asks the registry again.
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  EXPECT_TRUE(Cached("box"));
  // The second tunnel shows that the session was disconnected but kept. It gave up its held tunnel
  // and made another on the next dial.
  EXPECT_EQ(tunnels_.made, 2) << "the refusal disconnected the held tunnel";
}

TEST_F(AccountTest, DialErrorsBeforeAnySession) {
  AccountPtr a = client_->Account(base_);
  struct Case {
    const char* name;
    std::string there;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"port 0", "box", 0, "here: port 0 out of range"},
      {"port 65536", "box", 65536, "here: port 65536 out of range"},
      {"bad name", "Box", 22,
       "urlrules: invalid there name \"Box\": only a-z, 0-9 and '-' are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ConnPtr> conn = a->Dial(Context::Background(), c.there, c.port);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Text(), c.want);
  }
  // Both counts at zero show that these checks are local: neither a wrong port nor a wrong name
  // costs a registry call or a tunnel.
  EXPECT_EQ(registry_->Calls("Connect"), 0);
  EXPECT_EQ(tunnels_.made, 0);
}

TEST_F(AccountTest, UncoveredPortIsARuleDenial) {
  AccountPtr a = client_->Account(base_);
  // The there exists and the device may use it, but 2222 is in neither of its services. The
  // session's ErrPortNotAllowed then passes through ruleDenied, and the caller gets the code and
  // reason of a registry denial with the session's text inside.
  Result<ConnPtr> conn = a->Dial(Context::Background(), "box", 2222);
  ASSERT_FALSE(conn.ok());
  const auto* reg = As<regclient::Error>(conn.err());
  ASSERT_NE(reg, nullptr) << conn.err().Text();
  EXPECT_EQ(reg->Code, connect::Code::kPermissionDenied);
  EXPECT_EQ(reg->Reason, regclient::registryv1::REASON_RULE_DENIED);
  EXPECT_NE(conn.err().Text().find("session: port not in this device's allowlist entry"),
            std::string::npos)
      << conn.err().Text();
  EXPECT_FALSE(Is(conn.err(), ErrPortNotAllowed));
}

TEST_F(AccountTest, CloseJoinsSessionFailuresAndLeavesTheAccountUsable) {
  AccountPtr a = client_->Account(base_);
  Error box_err = Error::New("fake: close box");
  Error web_err = Error::New("fake: close web");
  // Has to be set before the dial, because a tunnel takes its close error when it is made. Each
  // there thus gets an error of its own to look for in the joined result.
  tunnels_.CloseWith(box_err);
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  tunnels_.CloseWith(web_err);
  ASSERT_TRUE(a->Dial(Context::Background(), "web", 22).ok());

  Error err = client_->Close();
  EXPECT_TRUE(Is(err, box_err));
  EXPECT_TRUE(Is(err, web_err));
  EXPECT_NE(err.Text().find("fake: close box"), std::string::npos);
  EXPECT_NE(err.Text().find("\n"), std::string::npos) << err.Text();

  // Nothing left to close, and the account dials again with a new session.
  EXPECT_TRUE(client_->Close().ok());
  tunnels_.CloseWith(Error());
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  // Two tunnels from the dials before the close and one from the new session.
  EXPECT_EQ(tunnels_.made, 3);
  EXPECT_TRUE(a->Close().ok());
  EXPECT_EQ(client_->Account(base_), a);
}

// What the account's shutdown closed, in order.
struct CloseOrder {
  // The mutex is needed because the proxy's handler adds its entry from another thread than the
  // test's.
  Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  void Add(std::string what) {
    MutexLock l(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> Get() {
    MutexLock l(mu);
    return seen;
  }
};

class RecordedView : public engine::View {
 public:
  RecordedView(CloseOrder& order, std::string name, Error err)
      : order_(order), name_(std::move(name)), err_(std::move(err)) {}
  Error Close() override {
    // Recorded before the error is returned, so the order shows failed closes as well.
    order_.Add(name_);
    return err_;
  }

 private:
  CloseOrder& order_;
  const std::string name_;
  const Error err_;
};

TEST_F(AccountTest, ShutdownEndsTabsThenTheProxyThenTheSessionAndFinallyTheEngine) {
  AccountPtr a = client_->Account(base_);
  CloseOrder order;
  {
    MutexLock l(tunnels_.mu);
    // The callback refers to the local `order`, while `tunnels_` belongs to the fixture and lives
    // longer. Every tunnel dialled here must be closed before the test ends, or its close in
    // TearDown would reach an object that is gone. DisconnectThere and Close below take care of
    // that.
    tunnels_.on_close = [&order] { order.Add("session"); };
  }
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());

  // Tabs of two theres; the one of box fails to close.
  const Error view_err = Error::New("fake: view close");
  auto eng = std::make_shared<engine::Engine>(engine::Config{});
  ASSERT_FALSE(eng->Attach("box", {.ID = "t1", .URL = "http://box/"},
                           std::make_shared<RecordedView>(order, "tab box", view_err)));
  ASSERT_FALSE(eng->Attach("web", {.ID = "t2", .URL = "http://web/"},
                           std::make_shared<RecordedView>(order, "tab web", Error())));
  // The test keeps its own reference, because the account lets go of the engine in Close and the
  // engine's lifetime is still checked after that.
  a->setEngine(eng);

  // A local proxy for box with one client connection, whose handler ends with the proxy.
  Result<std::unique_ptr<Listener>> ln = ListenUnix(dir_ + "/box-proxy.sock");
  ASSERT_TRUE(ln.ok()) << ln.err().Text();
  auto local = std::make_shared<proxy::Proxy>(std::move(ln).value(),
                                              [&order](const Context& ctx, const ConnPtr&) {
                                                // The handler blocks until its context ends, so
                                                // "proxy" is recorded when the proxy is shut down
                                                // and not when the client connects.
                                                ctx.Wait();
                                                order.Add("proxy");
                                              });
  local->Serve();
  Result<ConnPtr> client_conn = DialUnix(Context::Background(), dir_ + "/box-proxy.sock");
  ASSERT_TRUE(client_conn.ok()) << client_conn.err().Text();
  // The proxy accepts on its own thread. Disconnecting before the connection is open could end the
  // proxy with no handler started, and "proxy" would then be absent from the order.
  ASSERT_TRUE(Eventually([&] { return local->OpenConns() == 1; }));
  EXPECT_EQ(a->setProxy("box", local), nullptr);

  Error err = a->DisconnectThere("box");
  EXPECT_TRUE(Is(err, view_err)) << err.Text();
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"tab box", "proxy", "session"}))
      << "a failing view stops nothing else";
  EXPECT_EQ(local->OpenConns(), 0u);
  EXPECT_FALSE(eng->Lifetime().Done()) << "the engine outlives one there";
  EXPECT_TRUE(a->DisconnectThere("box").ok()) << "nothing is left to close twice";

  EXPECT_TRUE(a->Close().ok());
  // Only "tab web" is new. That there has neither a session nor a proxy, so the engine's shutdown
  // is what closes its tab, and nothing of box is closed again.
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"tab box", "proxy", "session", "tab web"}));
  EXPECT_TRUE(eng->Lifetime().Done()) << "the account's close shuts the engine down";
  (*client_conn)->Close().Ignore();
}

// A broker socket that records whether it was asked to stop.
class StopRecorder {
 public:
  // Makes the parent directory itself, since no real broker has run to create it. When the socket
  // cannot be opened no thread is started, and callers check listening() first.
  explicit StopRecorder(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Result<std::unique_ptr<Listener>> l = ListenUnix(path);
    if (!l.ok()) return;
    listener_ = std::move(l).value();
    thread_ = std::thread([this] {
      // Accepts a single connection, so one recorder notices one stop request and then its thread
      // ends.
      Result<ConnPtr> conn = listener_->Accept();
      if (!conn.ok()) return;
      Result<std::string> line = session::readLine(**conn);
      if (line.ok()) request_ = *line;
      done_ = true;  // before the answer, so a caller that has its answer sees it
      (*conn)->Write("{}\n", 3).Ignore();
      (*conn)->Close().Ignore();
    });
  }
  ~StopRecorder() {
    // Closing the listener wakes an Accept that nobody connected to. Without this the join below
    // would wait forever in the cases where no stop request comes.
    if (listener_) listener_->Close().Ignore();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listener_ != nullptr; }
  bool done() const { return done_; }
  const std::string& request() const { return request_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  // A plain string written by the thread before it sets `done_`. Read it only after done() has
  // returned true; the atomic flag is what makes the written text visible to the reader.
  std::string request_;
};

TEST(StopBrokerTest, OnlyWithABrokerAndAKey) {
  testsupport::TempDir tmp("here-client-");
  const std::string dir = tmp.path();
  auto keys = std::make_shared<platform::FileKeyStore>(dir + "/keys");
  const std::string node = NewNodePublicKey();
  struct Case {
    const char* name;
    bool broker;
    std::string key;
    bool asked;
  };
  const Case cases[] = {
      {"no broker configured", false, node, false},
      {"empty key", true, "", false},
      {"broker and key", true, node, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{.StateDir = dir};
    if (c.broker) cfg.TunnelBroker.Start = [](const std::string&) { return Error(); };
    Result<std::shared_ptr<Client>> client = Client::New({.KeyStore = keys}, cfg);
    ASSERT_TRUE(client.ok());
    // Listens on the real key's socket in every case, also when stopBroker gets the empty key, so
    // a request sent by mistake would be noticed.
    StopRecorder broker((*client)->brokerSocket(node));
    ASSERT_TRUE(broker.listening());
    (*client)->stopBroker(c.key);
    // Needs no waiting. stopBroker blocks until it has its answer or reaches its limit, and the
    // recorder sets the flag before it answers.
    EXPECT_EQ(broker.done(), c.asked);
  }
}

TEST_F(AccountTest, RevocationWipesTheDevice) {
  AccountPtr a = client_->Account(base_);
  // Checked first so that the file's absence at the end proves a removal, and not that it was
  // never written.
  ASSERT_TRUE(std::filesystem::exists(enrolment_.account_dir + "/node_key.pub"));
  ASSERT_TRUE(a->Dial(Context::Background(), "box", 22).ok());
  StopRecorder broker(client_->brokerSocket(enrolment_.node_public_key));
  // The recorder must listen before the refused dial below, because the stop request is sent while
  // the account is being wiped.
  ASSERT_TRUE(broker.listening());
  ASSERT_TRUE(registry_->Revoke("dev-1"));

  // Port 8081 is not covered by the cached entry, so the registry is asked and finds the
  // device revoked.
  Result<ConnPtr> conn = a->Dial(Context::Background(), "box", 8081);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(regclient::ReasonOf(conn.err()), regclient::registryv1::REASON_DEVICE_REVOKED)
      << conn.err().Text();

  EXPECT_FALSE(std::filesystem::exists(enrolment_.account_dir + "/account.json"));
  EXPECT_FALSE(std::filesystem::exists(enrolment_.account_dir + "/node_key.pub"));
  EXPECT_TRUE(Is(keys_->MachineKey(base_).err(), ErrNoMachineKey));
  EXPECT_EQ(a->node().Public, "");
  // The manager is replaced, not removed, so code that asks for it still gets one. The zero expiry
  // shows that no certificate was carried over from the revoked key.
  ASSERT_NE(a->relay(), nullptr);
  EXPECT_EQ(a->relay()->Status().CertNotAfter, Time());
  ASSERT_TRUE(Eventually([&] { return broker.done(); }));
  EXPECT_EQ(broker.request(), R"({"op":"stop"})");
  Result<accountState> st = State();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, accountState());
  // The same account object lives on, but now acts like one that was never enrolled.
  EXPECT_TRUE(Is(a->Dial(Context::Background(), "box", 22).err(), ErrNoDevice));
}

TEST_F(AccountTest, WipeReportsARemovalFailureAfterClearingTheKey) {
  AccountPtr a = client_->Account(base_);
  // A directory where the file belongs cannot be removed as a file.
  std::filesystem::remove(enrolment_.account_dir + "/account.json");
  // The entry "x" keeps the directory from being empty, so even a removal call that accepts empty
  // directories fails. The failure is also something other than a missing file, which wipe would
  // not report.
  std::filesystem::create_directories(enrolment_.account_dir + "/account.json/x");
  Error err = a->wipe();
  EXPECT_FALSE(err.ok());
  // The key is cleared although the removal failed, so a file that cannot be deleted does not
  // leave this account working with a revoked device.
  EXPECT_EQ(a->node().Public, "");
  // Wiping again with the key already empty runs the same steps and gives the same error, so a
  // caller can repeat it.
  EXPECT_EQ(a->wipe().Text(), err.Text());
}

}  // namespace
}  // namespace cobble::here
