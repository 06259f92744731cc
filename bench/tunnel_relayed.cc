// The relayed part of the tunnel benchmark: our client to the peer tunnel's test there only
// through the devstack relay server, beside the same two straight over loopback UDP.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tunnel_testbed.h"
#include "cli-sdk/internal/relaycert/admit.h"
#include "devstack/connectserver/testcerts.h"
#include "devstack/registry/ca.h"
#include "devstack/there/there_child.h"
#include "platform-components/connect/connect.h"

namespace cobble::peertunnel::bench {
namespace {

// The peer tunnel's test there (lwIP at both ends, the there a process of its own) reached two
// ways by our client: straight over loopback UDP (the anchor), and only through the devstack
// relay (a process of its own too, TLS over loopback) after the device's admission there.
class RelayedPath {
 public:
  ~RelayedPath() {
    relay_.reset();  // stopped before its certificate's directory goes
    if (!dir_.empty()) testcerts::RemoveAll(dir_);
  }

  // Empty on success, else what failed.
  std::string Start(const std::string& relay_binary, const std::string& there_binary) {
    Result<std::string> dir = testcerts::MakeTempDir("cobble-tunnel-bench-" + Pid() + "-");
    if (!dir.ok()) return dir.err().Text();
    dir_ = *dir;
    Result<testcerts::LocalhostFiles> pki = testcerts::WriteLocalhostPKI(dir_);
    if (!pki.ok()) return pki.err().Text();
    pki_ = *pki;
    Result<std::unique_ptr<devstack::CA>> ca = devstack::CA::Generate(Time::Now());
    if (!ca.ok()) return ca.err().Text();
    Result<std::string> ca_file = testcerts::WriteFile(dir_, "registry-ca.pem", (*ca)->CertPEM());
    if (!ca_file.ok()) return ca_file.err().Text();
    there_key_ = MustNewKey();
    device_key_ = MustNewKey();
    psk_ = MustNewKey();
    const tunneladdr::Key there_pub = MustPublic(there_key_);
    if (std::string err = StartRelay(relay_binary, *ca_file, there_pub); !err.empty()) return err;
    const std::string relay_at = "127.0.0.1:" + std::to_string(relay_port_);
    if (std::string err = there_.Start(there_binary, there_key_, MustPublic(device_key_), psk_,
                                       {"--relay", relay_at, "--relay-ca", pki_.ca_file,
                                        "--relay-region", std::to_string(kRegion)});
        !err.empty()) {
      return "test there: " + err;
    }
    if (std::string err = Admit(**ca); !err.empty()) return err;
    direct_address_ = AddressText(there_pub, {there_.endpoint()}, psk_);
    tunneladdr::Address a;
    a.server_key = there_pub;
    a.preshared_key = psk_;
    tunneladdr::RelayNode node;
    node.host = "127.0.0.1";
    node.relay_port = relay_port_;
    node.insecure_for_tests = true;
    tunneladdr::RelayRegion region;
    region.id = kRegion;
    region.code = "lo";
    region.nodes = {node};
    a.regions = {region};
    relayed_address_ = tunneladdr::Encode(a);
    return "";
  }

  // A client on one path; the there has one peer, so one client at a time.
  Result<std::shared_ptr<Client>> MakeClient(bool relayed) {
    Config cfg;
    cfg.address = relayed ? relayed_address_ : direct_address_;
    cfg.node_key = device_key_;
    cfg.relay_ca_file = pki_.ca_file;
    return Client::Make(std::move(cfg));
  }

 private:
  static constexpr int kRegion = 7;

  // Starts the relay admitting the there, and reads the port it listens on.
  std::string StartRelay(const std::string& binary, const std::string& registry_ca,
                         const tunneladdr::Key& there_pub) {
    relay_ = std::make_unique<devstack::testing::ChildProcess>();
    std::string line;
    std::string err =
        relay_->Start({binary, "--cert", pki_.cert_file, "--key", pki_.key_file, "--registry-ca",
                       registry_ca, "--theres", tunneladdr::FormatPublicKey(there_pub)},
                      20000, &line);
    if (err == "no line") return "relay did not start";
    if (err == "exited") return "relay exited";
    if (!err.empty()) return err;
    if (line.rfind("listening ", 0) != 0) return "relay said: " + line;
    relay_port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 10));
    return "";
  }

  // The device's admission at the relay, with a relay certificate from the registry's CA.
  std::string Admit(const devstack::CA& ca) {
    Result<devstack::IssuedCert> cert = ca.IssueRelayCert(
        "bench-device", "bench-org", tunneladdr::FormatPublicKey(MustPublic(device_key_)), "",
        Time::Now(), kHour);
    if (!cert.ok()) return cert.err().Text();
    connect::HTTPConfig hc;
    hc.ca_file = pki_.ca_file;
    relaycert::Admitter admit =
        relaycert::ConnectAdmitter(std::make_shared<connect::HTTPClient>(hc));
    relaycert::Relay r;
    r.Host = "127.0.0.1";
    r.Port = relay_port_;
    cobbleward::relay::v1::AdmitRequest req;
    req.set_cert_pem(cert->pem);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    Result<cobbleward::relay::v1::AdmitResponse> resp = admit(ctx, r, req);
    cancel();
    if (!resp.ok()) return "admission: " + resp.err().Text();
    if (!resp->admitted()) return "admission refused: " + resp->reason();
    return "";
  }

  std::string dir_;
  testcerts::LocalhostFiles pki_;
  tunneladdr::Key there_key_{}, device_key_{}, psk_{};
  std::unique_ptr<devstack::testing::ChildProcess> relay_;
  uint16_t relay_port_ = 0;
  testing::ThereProcess there_;
  std::string direct_address_, relayed_address_;
};

// Seconds to send `bytes` into an echo and read them all back (both directions at once);
// negative on failure.
double EchoTransfer(Conn& c, uint64_t bytes) {
  auto start = Clock::now();
  bool write_ok = true;
  std::thread writer([&] {
    std::vector<uint8_t> buf(kChunk, 0xa5);
    for (uint64_t off = 0; off < bytes && write_ok;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
      write_ok = c.Write(buf.data(), n).ok();
      off += n;
    }
    write_ok = write_ok && c.CloseWrite().ok();
  });
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    Result<size_t> n = c.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  writer.join();
  return write_ok && got == bytes ? Since(start) : -1;
}

// The best echo throughput (Mbit/s each way) of `runs` transfers of `bytes` on fresh streams to
// the test there's echo, after a short warm-up; 0 on failure, which is printed.
double EchoBest(Client& client, uint64_t bytes, int runs) {
  double best = 0;
  for (int i = -1; i < runs; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    Result<ConnPtr> c = client.Dial(ctx, testing::kEchoPort);
    cancel();
    if (!c.ok()) {
      std::fprintf(stderr, "dial: %s\n", c.err().Text().c_str());
      return 0;
    }
    const uint64_t n = i < 0 ? std::min<uint64_t>(bytes, 1 << 20) : bytes;
    const double secs = EchoTransfer(**c, n);
    (*c)->Close().Ignore();
    if (secs < 0) {
      std::fprintf(stderr, "echo transfer failed\n");
      return 0;
    }
    if (i >= 0) best = std::max(best, Mbits(n, secs));
  }
  return best;
}

}  // namespace

// Prints the echo throughput through the relay server beside the direct path's, both measured
// here and now.
int RunRelayed(uint64_t mib) {
#if defined(COBBLE_DEVSTACK_RELAY) && defined(PEERTUNNEL_TEST_THERE)
  RelayedPath path;
  if (std::string err = path.Start(COBBLE_DEVSTACK_RELAY, PEERTUNNEL_TEST_THERE); !err.empty()) {
    std::fprintf(stderr, "tunnel_bench: devstack relay set-up failed: %s\n", err.c_str());
    return 1;
  }
  double mbits[2] = {0, 0};  // direct, relayed
  for (int relayed = 0; relayed < 2; ++relayed) {
    Result<std::shared_ptr<Client>> c = path.MakeClient(relayed == 1);
    if (!c.ok()) return std::fprintf(stderr, "client: %s\n", c.err().Text().c_str()), 1;
    mbits[relayed] = EchoBest(**c, mib << 20, 2);
    (*c)->Close().Ignore();
  }
  std::printf(
      "relay: %llu MiB echoed through one stream to the test there (lwIP at both ends), "
      "best of 2, Mbit/s each way\n",
      static_cast<unsigned long long>(mib));
  std::printf("  anchor: direct, loopback UDP                %7.0f\n", mbits[0]);
  std::printf("  through the devstack relay (TLS, loopback)  %7.0f\n", mbits[1]);
  std::printf("  ratio relay / direct                        %7.2f\n",
              mbits[0] > 0 ? mbits[1] / mbits[0] : 0);
  return mbits[0] > 0 && mbits[1] > 0 ? 0 : 1;
#else
  (void)mib;
  std::printf("relay: skipped: built without the test there and the devstack relay\n");
  return 0;
#endif
}

}  // namespace cobble::peertunnel::bench
