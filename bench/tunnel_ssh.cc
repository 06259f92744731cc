// The end-to-end part of the tunnel benchmark: OpenSSH through cobble-ssh beside OpenSSH over
// the anchor's wireguard-go, on the testbed's link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tunnel_testbed.h"
#include "platform-components/tunneladdr/nodekey.h"
#if defined(COBBLE_SSH_BINARY) && defined(COBBLE_DEVSTACK_REGISTRY)
#include "devstack/registry/config.h"
#include "tests/interop/child.h"
#endif

namespace cobble::peertunnel::bench {

#if defined(COBBLE_SSH_BINARY) && defined(COBBLE_DEVSTACK_REGISTRY)

// OpenSSH run in D two ways to one sshd in T (listening on the there's in-tunnel address):
// through cobble-ssh as its proxy command (the devstack registry, also in D on its loopback,
// hands out the there's key and link endpoint; cobble-ssh's broker carries the tunnel), and
// straight to the address over the anchor's wireguard-go with kernel TCP.
class SSHPart {
 public:
  explicit SSHPart(Testbed& bed) : bed_(bed) {}

  // Empty on success, else what failed or why it cannot run here.
  std::string Start() {
    if (dir_.path().empty()) return "temporary directory";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    ip_ = testing::Output("command -v ip");
    while (!ip_.empty() && std::isspace(static_cast<unsigned char>(ip_.back()))) ip_.pop_back();
    if (ip_.empty()) return "ip not found";
    const std::string& d = dir_.path();
    const std::string reg = d + "/reg", app = d + "/app";
    if (mkdir(reg.c_str(), 0700) != 0 || mkdir(app.c_str(), 0700) != 0) return "mkdir";

    // The registry, and this device enrolled into a fresh app state directory.
    Result<std::unique_ptr<interop::Child>> r = interop::Child::Start(
        {ip_, "netns", "exec", bed_.device_ns().name(), COBBLE_DEVSTACK_REGISTRY, "serve",
         "--listen", "127.0.0.1:0", "--state", reg},
        d + "/registry.log");
    if (!r.ok()) return r.err().Text();
    registry_ = std::move(*r);
    if (Error err = interop::WaitForFile(reg, "base_url", *registry_, 30 * kSecond); !err.ok()) {
      return "registry: " + err.Text();
    }
    std::string base_url;
    std::ifstream(reg + "/base_url") >> base_url;
    std::istringstream enrolled(testing::Output(
        bed_.device_ns().In() + COBBLE_DEVSTACK_REGISTRY + " enroll --state " + reg +
        " --app-state " + app + " --base-url " + base_url + " --device-id bench-device"));
    std::string account_dir, node_key;
    enrolled >> account_dir >> node_key;
    Result<tunneladdr::Key> device = tunneladdr::ParsePublicKey(node_key);
    if (!device.ok()) return "enroll: " + device.err().Text();
    if (std::string err = bed_.AdmitDevice(*device); !err.empty()) return "there: " + err;
    Result<devstack::RegistryConfig> cfg = devstack::LoadConfig(reg + "/registry.json");
    if (!cfg.ok()) return "registry config: " + cfg.err().Text();
    cfg->theres.push_back({.name = "box",
                           .node_key = tunneladdr::FormatPublicKey(bed_.there_public()),
                           .endpoints = {bed_.there_endpoint()},
                           .preshared_key = testing::Hex(bed_.psk()),
                           .services = {"ssh"}});
    if (Error err = devstack::SaveConfig(reg + "/registry.json", *cfg); !err.ok()) {
      return "registry config: " + err.Text();
    }

    // sshd in T, its own host key, one authorized key.
    for (const char* name : {"host_key", "user_key"}) {
      if (!Shell("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + d + "/" + name +
                 " >/dev/null 2>&1")) {
        return "ssh-keygen";
      }
    }
    if (!Shell("cp " + d + "/user_key.pub " + d + "/authorized_keys")) return "authorized_keys";
    // sshd run as root needs its privilege separation directory, which a machine that never
    // ran the service may lack.
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "/run/sshd";
    std::ofstream(d + "/sshd_config")
        << "Port 22\nListenAddress [" << bed_.there_ip() << "]\nHostKey " << d << "/host_key\n"
        << "AuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d << "/sshd.pid\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
    Result<std::unique_ptr<interop::Child>> s =
        interop::Child::Start({ip_, "netns", "exec", bed_.there_ns().name(), "/usr/sbin/sshd", "-D",
                               "-e", "-f", d + "/sshd_config"},
                              d + "/sshd.log");
    if (!s.ok()) return s.err().Text();
    sshd_ = std::move(*s);
    if (!testing::WaitFor([&] {
          std::ifstream f(d + "/sshd.log");
          std::string text((std::istreambuf_iterator<char>(f)), {});
          return text.find("Server listening on") != std::string::npos;
        })) {
      return "sshd did not listen (see its log)";
    }

    // "box" through cobble-ssh, "anchor" straight to the there's address.
    std::ofstream(d + "/ssh_config")
        << "Host box\n  ProxyCommand " << COBBLE_SSH_BINARY << " %h %p\n"
        << "Host anchor\n  HostName " << bed_.there_ip() << "\n"
        << "Host *\n  User root\n  IdentityFile " << d << "/user_key\n  IdentitiesOnly yes\n"
        << "  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
        << "  LogLevel ERROR\n  Compression no\n";
    return "";
  }

  // Runs `script` (sh) in D with cobble-ssh's environment; its seconds, negative when it failed
  // or printed other than `want`. A child process rather than system(3), which would ignore
  // SIGINT meanwhile.
  double Timed(const std::string& script, const std::string& want) {
    const std::string& d = dir_.path();
    std::ofstream(d + "/run.sh") << "(" << script << ") >" << d << "/run.out\n";
    auto t0 = Clock::now();
    Result<std::unique_ptr<interop::Child>> run =
        interop::Child::Start({ip_, "netns", "exec", bed_.device_ns().name(), "/usr/bin/env",
                               "COBBLE_STATE_DIR=" + d + "/app",
                               "COBBLE_SERVER=", "COBBLE_DEBUG=", "/bin/sh", d + "/run.sh"},
                              d + "/ssh.log");
    const bool ok = run.ok() && (*run)->Wait(30 * kMinute) == 0;
    const double secs = Since(t0);
    std::string out;
    std::ifstream(d + "/run.out") >> out;
    if (!ok || out != want) {
      std::fprintf(stderr, "  ssh: \"%s\" failed (printed \"%s\"; see %s/ssh.log)\n",
                   script.c_str(), out.c_str(), d.c_str());
      return -1;
    }
    return secs;
  }

  struct Figures {
    double first_ms = 0, login_ms = 0;  // `ssh HOST echo ok`: the first run, the later ones
    double up = 0, down = 0;            // Mbit/s
  };

  Figures Measure(const std::string& host, uint64_t bytes) {
    const std::string ssh = "ssh -F " + dir_.path() + "/ssh_config " + host;
    const std::string n = std::to_string(bytes);
    Figures f;
    f.first_ms = std::max(0.0, Timed(ssh + " echo ok", "ok") * 1e3);
    std::vector<double> logins;
    for (int i = 0; i < 3; ++i) {
      const double s = Timed(ssh + " echo ok", "ok");
      if (s >= 0) logins.push_back(s * 1e3);
    }
    f.login_ms = Median(logins);
    f.up = Mbits(bytes, Timed("head -c " + n + " /dev/zero | " + ssh + " 'wc -c'", n));
    f.down = Mbits(bytes, Timed(ssh + " 'head -c " + n + " /dev/zero' | wc -c", n));
    return f;
  }

 private:
  Testbed& bed_;
  TempDir dir_;
  std::string ip_;
  // Stopped in reverse: sshd, then the registry (cobble-ssh's broker ends with D).
  std::unique_ptr<interop::Child> registry_, sshd_;
};

void RunSSH(Testbed& bed, const Cell& cell, uint64_t bytes) {
  std::printf("\nssh: OpenSSH, %llu MiB each way (login included), one session at a time; %s\n",
              static_cast<unsigned long long>(bytes >> 20), cell.What().c_str());
  if (std::string err = bed.Use(cell); !err.empty()) {
    std::printf("  not measured: %s\n", err.c_str());
    return;
  }
  SSHPart part(bed);
  if (std::string err = part.Start(); !err.empty()) {
    std::printf("  not measured: %s\n", err.c_str());
    return;
  }
  SSHPart::Figures ours = part.Measure("box", bytes);
  SSHPart::Figures anchor = part.Measure("anchor", bytes);
  std::printf(
      "                                   first login ms  login ms  up Mbit/s  down Mbit/s\n");
  for (const auto& [name, f] :
       {std::pair<const char*, const SSHPart::Figures*>{"ours: through cobble-ssh", &ours},
        {"anchor: kernel TCP, wireguard-go", &anchor}}) {
    std::printf("  %-32s %14.1f  %8.1f  %9.1f  %11.1f\n", name, f->first_ms, f->login_ms, f->up,
                f->down);
  }
  std::printf("  %-32s %14.2f  %8.2f  %9.2f  %11.2f\n", "ours / anchor",
              Ratio(ours.first_ms, anchor.first_ms), Ratio(ours.login_ms, anchor.login_ms),
              Ratio(ours.up, anchor.up), Ratio(ours.down, anchor.down));
  std::printf(
      "  (first login: the first ssh run, which for ours starts the broker and its tunnel; "
      "login: median of 3 after it)\n");
  std::fflush(stdout);
}

#else

void RunSSH(Testbed&, const Cell&, uint64_t) {
  std::printf("\nssh: skipped: built without cobble-ssh and the devstack registry\n");
}

#endif

}  // namespace cobble::peertunnel::bench
