#include "clients/cmd/cobble-ssh/cmd.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "cli-sdk/here/client.h"
#include "cli-sdk/here/platform/keystore.h"
#include "cli-sdk/here/platform/path.h"
#include "clients/cmd/cobble-ssh/broker_cmd.h"
#include "clients/cmd/cobble-ssh/fdpass.h"
#include "clients/cmd/cobble-ssh/known_hosts.h"
#include "clients/cmd/cobble-ssh/signals.h"
#include "clients/cmd/cobble-ssh/text.h"
#include "clients/cmd/cobble-ssh/version.h"
#include "clients/internal/broker/launcher.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace cobble::cobblessh {
namespace {

// The working directory at program start, for making a relative executable path or state
// directory absolute: by the time run needs it the process may have changed directory.
Result<std::string> CaptureCwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return Errorf("getwd: %w", SysError::From(errno));
  return std::string(buf);
}
const Result<std::string> g_start_cwd = CaptureCwd();

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path the system reports for the running executable; "" when it reports none.
std::string ReportedExecutable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return path;
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (EndsWith(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
#endif
}

// What the proxy run gathers before connecting.
struct ProxyPlan {
  Invocation inv;
  std::string state_dir;
  std::string base_url;
  std::string executable;
  platform::KeyStorePtr key_store;
  log::Logger logger;
  bool dev = false;
  bool debug = false;
  int release_fd = -1;  // with --fdpass: lets the parent process go (SplitForFdpass)
};

// The limit on getting connected; the copying afterwards has none.
constexpr Duration kDialTimeout = 45 * kSecond;

// The signed-in account's connection to the there's port, got within kDialTimeout.
Result<ConnPtr> dialThere(const Context& ctx, here::Client& client, const ProxyPlan& plan) {
  here::AccountPtr account = client.Account(plan.base_url);
  // The account's own error is not shown: to the user any of them means "sign in again". The
  // debug log keeps it, so a torn "account.json" or a bad node key can still be told apart.
  Error unusable = account->err();
  if (!unusable && (account->reg() == nullptr || account->reg()->DeviceID().empty())) {
    unusable = here::ErrNoDevice;
  }
  if (unusable) {
    plan.logger.Debug("account not usable", {{"account", plan.base_url}, {"err", unusable}});
    return Errorf("the CobbleWard app is not signed in to %s", plan.base_url);
  }
  auto [dial_ctx, release] = WithTimeout(ctx, kDialTimeout);
  Result<ConnPtr> conn = account->Dial(dial_ctx, plan.inv.there, plan.inv.port);
  release();
  if (!conn.ok()) return Errorf("%s: %w", plan.inv.there, conn.err());
  return conn;
}

// How long a run that handed its connection to ssh stays for the background records: theirs
// is kRecordTimeout, and a little more lets them log how they ended.
constexpr Duration kRecordsWait = here::kRecordTimeout + 5 * kSecond;

// The --fdpass ending of a run: passes the connection to ssh, lets the parent process exit,
// leaves ssh's way and then finishes alone: the copy through a socket pair when the connection
// had no descriptor of its own, then the account's background records. Failures after the
// hand-off reach nobody, so they are dropped.
Error handOff(const Context& ctx, here::Client& client, const ConnPtr& conn,
              const ProxyPlan& plan) {
  ASSIGN_OR_RETURN(ConnPtr relay, PassConnection(conn, STDOUT_FILENO));
  ReleaseParent(plan.release_fd);
  DetachFromSsh(/*keep_stderr=*/plan.debug);
  if (relay != nullptr) {
    proxyStreams(ctx, conn, relay, relay).Ignore();
    relay->Close().Ignore();
  }
  client.Account(plan.base_url)->waitRecordings(MonoTime::clock::now() + kRecordsWait);
  return Error();
}

// A hold on an account's background records (Account::holdRecords), released at most once,
// from whichever thread gets there first.
class recordHold {
 public:
  explicit recordHold(here::AccountPtr account) : account_(std::move(account)) {
    account_->holdRecords();
  }
  void release() {
    std::call_once(released_, [this] { account_->releaseRecords(); });
  }

 private:
  const here::AccountPtr account_;
  std::once_flag released_;
};

// Connects to the there and copies standard input and output, or hands the connection to ssh.
// The background record of a connect served from the cache waits until the first bytes from
// the there reached standard output, so that its set-up does not delay them.
// The connection, then the client, is closed on every way out.
Error connectAndProxy(const Context& ctx, const ProxyPlan& plan) {
  plan.logger.Debug("proxy set up", {{"there", plan.inv.there},
                                     {"port", static_cast<int>(plan.inv.port)},
                                     {"account", plan.base_url},
                                     {"version", kVersion}});
  ASSIGN_OR_RETURN(std::shared_ptr<here::Client> client,
                   here::Client::New({.KeyStore = plan.key_store},
                                     {.StateDir = plan.state_dir,
                                      .AppVersion = "cobble-ssh",
                                      .Dev = plan.dev,
                                      .Logger = plan.logger,
                                      .TunnelBroker = {.Start = broker::Start(plan.executable)}}));
  auto hold = std::make_shared<recordHold>(client->Account(plan.base_url));
  Result<ConnPtr> conn = dialThere(ctx, *client, plan);
  // With --fdpass ssh reads the there's first bytes itself.
  if (!conn.ok() || plan.inv.fdpass) hold->release();
  Error err = !conn.ok()        ? conn.err()
              : plan.inv.fdpass ? handOff(ctx, *client, *conn, plan)
                                : proxyStdio(ctx, *conn, [hold] { hold->release(); });
  hold->release();
  if (conn.ok()) (*conn)->Close().Ignore();
  client->Close().Ignore();
  return err;
}

}  // namespace

std::string NormalizeThereName(std::string_view arg) {
  std::string name = LowerCase(arg);
  if (EndsWith(name, ".")) name.pop_back();
  if (EndsWith(name, kThereDomainSuffix)) name.resize(name.size() - kThereDomainSuffix.size());
  return name;
}

Result<uint16_t> ParsePort(std::string_view arg) {
  std::string_view digits = arg;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() && !negative;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) ok = false;  // also stops the sum from growing further
    if (!ok) break;
  }
  if (!ok || value < 1) return Errorf("bad port %q", arg);
  return static_cast<uint16_t>(value);
}

Result<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                    const std::string& server_default) {
  FlagSet flags("cobble-ssh");
  std::string* server =
      flags.String("server", server_default,
                   "the control plane of the account to use (default: the app's active account)");
  bool* fdpass =
      flags.Bool("fdpass", false, "hand the connection to ssh itself (for ProxyUseFdpass yes)");
  RETURN_IF_ERROR(flags.Parse(args));
  const std::vector<std::string>& pos = flags.Args();
  if (pos.empty() || pos.size() > 2) return Error::New(std::string(kUsage));
  Invocation inv;
  inv.server = *server;
  inv.fdpass = *fdpass;
  inv.there = NormalizeThereName(pos[0]);
  if (pos.size() == 2) {
    ASSIGN_OR_RETURN(inv.port, ParsePort(pos[1]));
  }
  return inv;
}

Result<std::string> stateDirFrom(const StateDirEnv& env) {
  if (!env.state_dir.empty()) return env.state_dir;
  std::string config;
#if defined(__APPLE__)
  if (env.home.empty()) return Error::New("$HOME is not defined");
  config = platform::JoinPath({env.home, "Library/Application Support"});
#else
  // The base-directory rule: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (!env.xdg_config_home.empty() && env.xdg_config_home[0] == '/') {
    config = env.xdg_config_home;
  } else if (env.home.empty()) {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  } else {
    config = env.home + "/.config";
  }
#endif
  return platform::JoinPath({config, "CobbleWard"});
}

Result<std::string> absoluteStateDir(const std::string& dir, const Result<std::string>& start_cwd) {
  if (!dir.empty() && dir[0] == '/') return dir;
  if (!start_cwd.ok()) return Errorf("state directory %q: %w", dir, start_cwd.err());
  return platform::JoinPath({*start_cwd, dir});
}

Result<std::string> stateDir() {
  ASSIGN_OR_RETURN(std::string dir, stateDirFrom({.state_dir = Getenv("COBBLE_STATE_DIR"),
                                                  .xdg_config_home = Getenv("XDG_CONFIG_HOME"),
                                                  .home = Getenv("HOME")}));
  return absoluteStateDir(dir, g_start_cwd);
}

Result<std::string> ResolveExecutable(const std::string& reported,
                                      const Result<std::string>& start_cwd) {
  if (reported.empty()) return Error::New("cannot find executable path");
  if (reported[0] == '/') return reported;
  if (!start_cwd.ok()) return start_cwd.err();
  std::string rel = reported;
  if (rel.size() > 2 && rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  return *start_cwd + "/" + rel;
}

Result<std::string> ExecutablePath() {
  return ResolveExecutable(ReportedExecutable(), g_start_cwd);
}

bool IsDevBaseURL(std::string_view base_url) {
  return base_url.size() >= 7 && base_url.substr(0, 7) == "http://";
}

Error run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "known-hosts") {
    return runKnownHosts(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "tunnel-broker") {
    SignalCancel signals(Context::Background());
    return runBroker(signals.ctx(), std::vector<std::string>(args.begin() + 1, args.end()));
  }
  const bool debug = !Getenv("COBBLE_DEBUG").empty();
  ProxyPlan plan;
  ASSIGN_OR_RETURN(plan.inv, ParseCommandLine(args, Getenv("COBBLE_SERVER")));
  // The hand-off forks, which is only sound before this process starts a thread (the signal
  // handling below is the first).
  if (plan.inv.fdpass) {
    RETURN_IF_ERROR(CheckFdpassOutput(STDOUT_FILENO));
    ASSIGN_OR_RETURN(plan.release_fd, SplitForFdpass());
  }
  SignalCancel signals(Context::Background());
  ASSIGN_OR_RETURN(plan.state_dir, stateDir());
  // The account comes before the key store, so a machine without the app's files is left
  // without a new directory.
  ASSIGN_OR_RETURN(plan.base_url, pickAccount(plan.state_dir, plan.inv.server));
  ASSIGN_OR_RETURN(plan.executable, ExecutablePath());
  ASSIGN_OR_RETURN(auto store,
                   platform::NewFileKeyStore(platform::JoinPath({plan.state_dir, "keys"})));
  plan.key_store = std::move(store);
  plan.logger = debug ? log::Logger::Text(STDERR_FILENO, log::Level::kDebug) : log::Logger();
  plan.dev = IsDevBaseURL(plan.base_url);
  plan.debug = debug;
  return connectAndProxy(signals.ctx(), plan);
}

}  // namespace cobble::cobblessh
