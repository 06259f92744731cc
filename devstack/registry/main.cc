// cobble-devstack-registry: the devstack registry on loopback, and its enrolment helper.
//
//   cobble-devstack-registry [serve] --listen 127.0.0.1:0 --state DIR [--tls]
//       Serves until SIGINT or SIGTERM. Writes into DIR: "ca.pem"/"ca.key" (kept across
//       runs), with --tls "tls.pem"/"tls.key" (a server certificate from that CA for
//       localhost, 127.0.0.1 and ::1), then "address" (host:port) and "base_url"
//       ("http://localhost:PORT" or "https://..."), the last two once it accepts calls.
//       "registry.json" in DIR is the configuration, reread whenever it changes.
//   cobble-devstack-registry enroll --state DIR --app-state APPDIR --base-url URL
//       --device-id ID [--org ORG]
//       Enrols a device into the app state directory and registers it in DIR; prints the
//       account directory and the node public key, separated by a space.
//   cobble-devstack-registry revoke --state DIR --device-id ID
//       Marks the device revoked in DIR's "registry.json"; a running registry rereads it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/connectserver/connectserver.h"
#include "devstack/registry/ca.h"
#include "devstack/registry/enroll.h"
#include "devstack/registry/files.h"
#include "devstack/registry/registry.h"

namespace cobble::devstack {
namespace {

using platform::JoinPath;

// Takes "--tls"/"-tls" out of args; FlagSet has no boolean flags.
bool TakeFlag(std::vector<std::string>& args, std::string_view name) {
  size_t before = args.size();
  std::erase_if(args, [&](const std::string& a) {
    return a == "--" + std::string(name) || a == "-" + std::string(name);
  });
  return args.size() != before;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("bad --listen %q: want host:port", listen);
  Result<uint16_t> port = ParsePort(listen.substr(colon + 1));
  if (!port.ok()) return Errorf("bad --listen %q: bad port", listen);
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, *port);
}

Error WriteTLSFiles(const CA& ca, const std::string& dir, connectserver::Config& cfg) {
  ASSIGN_OR_RETURN(CA::ServerCert cert,
                   ca.IssueServerCert({"localhost", "127.0.0.1", "::1"}, Time::Now(), 24 * kHour));
  cfg.cert_file = JoinPath({dir, "tls.pem"});
  cfg.key_file = JoinPath({dir, "tls.key"});
  RETURN_IF_ERROR(WriteFileAtomic(cfg.cert_file, cert.cert_pem + ca.CertPEM(), 0644));
  return WriteFileAtomic(cfg.key_file, cert.key_pem, 0600);
}

void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

Error Serve(std::vector<std::string> args) {
  bool tls = TakeFlag(args, "tls");
  FlagSet flags("cobble-devstack-registry");
  std::string* listen = flags.String("listen", "127.0.0.1:0", "address to listen on");
  std::string* state = flags.String("state", "", "state directory (required)");
  RETURN_IF_ERROR(flags.Parse(args));
  if (state->empty()) return Error::New("--state is required");
  ASSIGN_OR_RETURN(auto host_port, SplitHostPort(*listen));
  RETURN_IF_ERROR(platform::MkdirAll(*state, 0700));
  ASSIGN_OR_RETURN(std::shared_ptr<const CA> ca, CA::LoadOrCreate(*state, Time::Now()));

  connectserver::Config cfg{.host = host_port.first, .port = host_port.second};
  if (tls) RETURN_IF_ERROR(WriteTLSFiles(*ca, *state, cfg));
  // Declared before the server, so that the server (and its handler threads) stops first on
  // every way out.
  std::unique_ptr<Registry> registry;
  connectserver::Server server(cfg);
  RETURN_IF_ERROR(server.Start());
  std::string scheme = tls ? "https" : "http";
  std::string port = std::to_string(server.port());
  log::Logger logger = log::Logger::Text(STDERR_FILENO, log::Level::kInfo);
  Registry::Options opts;
  opts.ca = ca;
  opts.config_path = JoinPath({*state, kConfigFile});
  opts.audiences = {scheme + "://localhost:" + port, scheme + "://127.0.0.1:" + port};
  opts.logger = logger;
  ASSIGN_OR_RETURN(registry, Registry::New(std::move(opts)));
  registry->Register(server);
  RETURN_IF_ERROR(
      WriteFileAtomic(JoinPath({*state, "address"}), host_port.first + ":" + port + "\n", 0644));
  RETURN_IF_ERROR(WriteFileAtomic(JoinPath({*state, "base_url"}),
                                  scheme + "://localhost:" + port + "\n", 0644));
  logger.Info("registry listening", {{"url", scheme + "://localhost:" + port}});
  WaitForSignal();
  registry->Shutdown();
  server.Stop();
  return Error();
}

Error EnrollCommand(const std::vector<std::string>& args) {
  FlagSet flags("cobble-devstack-registry enroll");
  std::string* state = flags.String("state", "", "the registry's state directory");
  std::string* app = flags.String("app-state", "", "the app state directory (required)");
  std::string* base = flags.String("base-url", "", "the account's base URL (required)");
  std::string* device = flags.String("device-id", "", "the device ID (required)");
  std::string* org = flags.String("org", "org-dev", "the device's organisation");
  RETURN_IF_ERROR(flags.Parse(args));
  EnrollOptions opts;
  opts.app_state_dir = *app;
  opts.base_url = *base;
  opts.device_id = *device;
  opts.org_id = *org;
  opts.registry_state_dir = *state;
  ASSIGN_OR_RETURN(Enrolment e, Enroll(opts));
  std::printf("%s %s\n", e.account_dir.c_str(), e.node_public_key.c_str());
  return Error();
}

Error RevokeCommand(const std::vector<std::string>& args) {
  FlagSet flags("cobble-devstack-registry revoke");
  std::string* state = flags.String("state", "", "the registry's state directory (required)");
  std::string* device = flags.String("device-id", "", "the device to revoke (required)");
  RETURN_IF_ERROR(flags.Parse(args));
  std::string path = JoinPath({*state, kConfigFile});
  ASSIGN_OR_RETURN(RegistryConfig cfg, LoadConfig(path));
  bool found = false;
  for (DeviceEntry& d : cfg.devices) {
    if (d.device_id == *device) {
      d.revoked = true;
      found = true;
    }
  }
  if (!found) return Errorf("device %q is not enrolled in %s", *device, path);
  return SaveConfig(path, cfg);
}

}  // namespace
}  // namespace cobble::devstack

int main(int argc, char** argv) {
  // Signals are taken by sigwait in Serve; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cmd = args.empty() || args[0].starts_with("-") ? "serve" : args[0];
  if (!args.empty() && !args[0].starts_with("-")) args.erase(args.begin());
  cobble::Error err;
  if (cmd == "serve") {
    err = cobble::devstack::Serve(args);
  } else if (cmd == "enroll") {
    err = cobble::devstack::EnrollCommand(args);
  } else if (cmd == "revoke") {
    err = cobble::devstack::RevokeCommand(args);
  } else {
    err = cobble::Errorf("unknown command %q (serve, enroll, revoke)", cmd);
  }
  if (err) {
    std::fprintf(stderr, "cobble-devstack-registry: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
