/*
 * Runs a relay that passes packets between nodes over TLS and answers admission calls over HTTP on
 * the same port. One thread accepts, and each connection gets a worker that does the TLS handshake
 * and then follows the negotiated ALPN to the packet loop or the HTTP server. A packet connection
 * must first prove that it holds its node key, which puts it in nodes_; admission is separate,
 * arrives through Admit and is checked for each packet sent. The node table, admissions, counters
 * and test switches are shared between threads under mu_. Stop closes the connections, then joins
 * the acceptor before the workers.
 */
#include "devstack/relay/relay.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "cli-sdk/internal/relaycert/cert.h"
#include "cobbleward/relay/v1/admit.pb.h"
#include "contracts/cobbleward/procedures.h"
#include "platform-components/wireguard/crypto.h"

namespace cobble::devrelay {
namespace {

namespace rp = peertunnel::relay;
namespace rv1 = cobbleward::relay::v1;

// Monotonic time, used for connection deadlines. Certificate and admission times come from clock_
// instead, so a substituted clock does not affect the deadlines.
MonoTime Now() { return std::chrono::steady_clock::now(); }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("devrelay: read %q: cannot open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Picks our protocol when offered, else HTTP/1.1 when offered, else no ALPN at all.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const unsigned char* http = nullptr;
  // The offer is a run of entries, each a length byte followed by that many bytes. An entry that
  // would run past inlen ends the scan.
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    std::string_view p(reinterpret_cast<const char*>(in + i + 1), len);
    if (p == rp::kALPN) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    // Only remembered, since our protocol may still follow and wins wherever it stands in the
    // list. The pointer is to the length byte, so the name starts at http + 1.
    if (p == "http/1.1") http = in + i;
    i += 1 + len;
  }
  // NOACK lets the handshake go on without a protocol, and Serve then treats the connection as
  // HTTP.
  if (!http) return SSL_TLSEXT_ERR_NOACK;
  *out = http + 1;
  *outlen = http[0];
  return SSL_TLSEXT_ERR_OK;
}

// A TLS connection as a byte stream, for the HTTPS side.
class TLSStream : public Conn {
 public:
  explicit TLSStream(std::unique_ptr<rp::FrameConn> fc) : fc_(std::move(fc)) {}
  Result<size_t> Read(void* buf, size_t n) override { return fc_->ReadBytes(buf, n, read_); }
  Error Write(const void* buf, size_t n) override { return fc_->WriteBytes(buf, n, write_); }
  Error Close() override {
    fc_->Close();
    return Error();
  }
  // Deadlines are only stored here; the next Read or Write passes them to the frame connection.
  Error SetReadDeadline(MonoTime t) override {
    read_ = t;
    return Error();
  }
  Error SetWriteDeadline(MonoTime t) override {
    write_ = t;
    return Error();
  }

 private:
  const std::unique_ptr<rp::FrameConn> fc_;
  MonoTime read_{};
  MonoTime write_{};
};

// Checks that `pem` (leaf first, then any intermediates) chains to `ca_pem` at `now`. Empty
// when it does, else the refusal's reason.
std::string VerifyChain(const std::string& pem, const std::string& ca_pem, Time now) {
  // Reads certificates until the first failed PEM read, which is also how the normal end of the
  // text looks. That read leaves an entry in OpenSSL's error queue, so the queue is cleared to
  // keep it out of later TLS error reports.
  auto load = [](const std::string& text) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    BIO_free(bio);
    ERR_clear_error();
    return out;
  };
  std::vector<X509*> chain = load(pem);
  std::vector<X509*> cas = load(ca_pem);
  std::string reason;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : cas) X509_STORE_add_cert(store, c);
  // The leaf at index 0 is the certificate being checked. The others only help to build the path
  // and are not trust anchors.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  if (chain.empty()) {
    reason = "certificate is not a relay certificate";
  } else if (X509_STORE_CTX_init(sctx, store, chain[0], untrusted) != 1) {
    reason = "certificate not issued by this relay's registry";
  } else {
    // Validity is judged at the caller's time instead of the system clock, so it agrees with the
    // relay's configured clock.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(sctx), static_cast<time_t>(now.UnixSec()));
    if (X509_verify_cert(sctx) != 1) {
      const int code = X509_STORE_CTX_get_error(sctx);
      reason = code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID
                   ? "certificate expired"
                   : "certificate not issued by this relay's registry";
    }
  }
  ERR_clear_error();
  // Frees the stack but not its certificates, which chain still owns and which are freed below.
  // The store holds its own references to the CA certificates.
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(sctx);
  X509_STORE_free(store);
  for (X509* c : chain) X509_free(c);
  for (X509* c : cas) X509_free(c);
  return reason;
}

}  // namespace

// By the time clock_ is set, cfg has been moved from, so the test reads cfg_. This relies on cfg_
// being declared before clock_.
Relay::Relay(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.clock ? cfg_.clock : &clock::RealClock()) {
  std::tie(root_, cancel_root_) = WithCancel(Context::Background());
}

Result<std::unique_ptr<Relay>> Relay::Start(Config cfg) {
  if (cfg.host.empty()) cfg.host = "127.0.0.1";
  if (cfg.admission <= Duration(0)) cfg.admission = 10 * kMinute;
  std::unique_ptr<Relay> r(new Relay(std::move(cfg)));
  // When Init fails, r is destroyed and its destructor runs Stop, which therefore has to cope with
  // a missing listener and an acceptor that was never started.
  RETURN_IF_ERROR(r->Init());
  return r;
}

Error Relay::Init() {
  // Read once at startup, so a CA file replaced later has no effect on a running relay.
  ASSIGN_OR_RETURN(registry_ca_pem_, ReadFile(cfg_.registry_ca_file));
  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ssl_ctx_) return Errorf("devrelay: tls: %s", rp::TLSErrors());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ssl_ctx_, cfg_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ssl_ctx_, cfg_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Errorf("devrelay: tls certificate or key: %s", rp::TLSErrors());
  }
  SSL_CTX_set_alpn_select_cb(ssl_ctx_, SelectALPN, nullptr);
  http_.Handle<rv1::AdmitRequest, rv1::AdmitResponse>(
      std::string(contracts::kRelayServiceAdmit),
      [this](const Context& ctx, const rv1::AdmitRequest& req, rv1::AdmitResponse* resp,
             const connectserver::RequestInfo&) {
        bool admitted = false;
        std::string reason;
        Time until;
        RETURN_IF_ERROR(Admit(ctx, req.cert_pem(), &admitted, &reason, &until));
        resp->set_admitted(admitted);
        if (admitted) {
          resp->mutable_until()->set_seconds(until.UnixSec());
          resp->mutable_until()->set_nanos(until.Nanosecond());
        } else {
          resp->set_reason(reason);
        }
        return Error();
      });
  Result<std::unique_ptr<Listener>> l = ListenTCP(cfg_.host, cfg_.port);
  if (!l.ok()) return Errorf("devrelay: listen: %w", l.err());
  listener_ = std::move(*l);
  const std::string addr = listener_->Addr();
  port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Started last, because connections may be served as soon as this thread runs and they need the
  // TLS context and the HTTP handler in place.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Error();
}

Relay::~Relay() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

// Later calls return at once, so an explicit Stop followed by the destructor is fine. It must not
// be called from a worker, since it joins them.
void Relay::Stop() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Closing makes blocked reads and writes end so that the workers can finish. The objects stay
    // owned by their workers.
    for (rp::FrameConn* c : open_) c->Close();
    cv_.SignalAll();
  }
  cancel_root_();
  if (listener_) listener_->Close().Ignore();
  // Once the acceptor has ended, nothing more is added to workers_, so the swap below takes the
  // full set.
  if (acceptor_.joinable()) acceptor_.join();
  {
    MutexLock lock(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, because workers lock it on their way out to leave nodes_ and open_.
  for (auto& t : workers) t.join();
}

std::string Relay::BaseURL() const { return Sprintf("https://127.0.0.1:%d", int{port_}); }

void Relay::SetRefuse(std::string reason) {
  MutexLock lock(mu_);
  refuse_ = std::move(reason);
}
void Relay::SetAdmitDelay(Duration delay) {
  MutexLock lock(mu_);
  admit_delay_ = delay;
}
void Relay::SetDrop(bool drop) {
  MutexLock lock(mu_);
  drop_ = drop;
}

void Relay::SetAnswerPings(bool answer) {
  MutexLock lock(mu_);
  answer_pings_ = answer;
}

// Counts each ping, but a pong only when answering is switched on. Reading the switch and counting
// under one lock keeps the two figures consistent.
bool Relay::TakePing() {
  MutexLock lock(mu_);
  ++stats_.pings;
  if (answer_pings_) ++stats_.pongs;
  return answer_pings_;
}

bool Relay::Registered(const tunneladdr::Key& key) const {
  MutexLock lock(mu_);
  return nodes_.count(key) > 0;
}

bool Relay::WaitRegistered(const Context& ctx, const tunneladdr::Key& key) const {
  // Registered before mu_ is taken, since the callback locks it too. That lock also keeps the
  // signal from falling between the loop's check of ctx and its wait.
  DoneRegistration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.SignalAll();
  });
  MutexLock lock(mu_);
  while (!nodes_.count(key) && !ctx.Done() && !stopped_) cv_.Wait(mu_);
  // Looks at the table again, so a key that registered just as ctx ended still counts as found.
  return nodes_.count(key) > 0;
}

Stats Relay::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void Relay::AcceptLoop() {
  for (;;) {
    Result<ConnPtr> c = listener_->Accept();
    if (!c.ok()) return;
    MutexLock lock(mu_);
    // Stop may have set the flag after Accept returned, so it is checked under the same lock that
    // adds the worker.
    if (stopped_) {
      (*c)->Close().Ignore();
      return;
    }
    workers_.emplace_back([this, conn = *c] { ServeConn(conn); });
  }
}

void Relay::ServeConn(ConnPtr conn) {
  SSL* ssl = SSL_new(ssl_ctx_);
  if (!ssl || SSL_set_fd(ssl, conn->Fd()) != 1) {
    if (ssl) SSL_free(ssl);
    conn->Close().Ignore();
    return;
  }
  SSL_set_accept_state(ssl);
  auto fc = std::make_unique<rp::FrameConn>(ssl, conn);
  rp::FrameConn* const raw = fc.get();
  {
    MutexLock lock(mu_);
    // Stop has already gone through open_ and would miss this connection. Returning destroys it,
    // before before_destroy is set.
    if (stopped_) return;
    open_.insert(raw);
  }
  // Serve hands the connection on and it is destroyed wherever its last owner ends; Stop closes
  // every connection in open_, so each one leaves open_ as its destruction begins.
  fc->before_destroy = [this, raw] {
    MutexLock lock(mu_);
    open_.erase(raw);
  };
  Serve(std::move(fc));
}

void Relay::Serve(std::unique_ptr<rp::FrameConn> fc) {
  if (!fc->Handshake(Now() + rp::kHandshakeTimeout).ok()) return;
  SSL* ssl = fc->ssl();
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == rp::kALPN) {
    ServePackets(std::move(fc));
    return;
  }
  http_.ServeConn(root_, std::make_shared<TLSStream>(std::move(fc)), "relay-client").Ignore();
}

// Hello, challenge and proof share a single deadline, so a slow client cannot gain time by
// spreading out its frames. Returns the node key once its possession is proved.
Result<tunneladdr::Key> Relay::Register(rp::FrameConn& fc) {
  const MonoTime deadline = Now() + rp::kHandshakeTimeout;
  ASSIGN_OR_RETURN(rp::Frame hello, fc.ReadFrame(deadline));
  const size_t magic = rp::kHelloMagic.size();
  // The body is the magic, one version byte and a 32-byte node key. The size is tested first,
  // which keeps the reads after it in range.
  if (hello.type != rp::kHello || hello.body.size() != magic + 1 + 32 ||
      !std::equal(rp::kHelloMagic.begin(), rp::kHelloMagic.end(), hello.body.begin()) ||
      hello.body[magic] != rp::kVersion) {
    const std::string why = "unsupported hello";
    fc.WriteFrame(rp::kRefuse, std::span(reinterpret_cast<const uint8_t*>(why.data()), why.size()),
                  deadline)
        .Ignore();
    return Errorf("%w: %s", rp::ErrProtocol, why);
  }
  tunneladdr::Key node;
  std::copy_n(hello.body.begin() + static_cast<ptrdiff_t>(magic + 1), 32, node.begin());
  const wg::Key eph_private = wg::GeneratePrivateKey();
  ASSIGN_OR_RETURN(wg::Key eph_public, wg::PublicKey(eph_private));
  tunneladdr::Key nonce;
  wg::RandomBytes(nonce);
  std::vector<uint8_t> challenge(nonce.begin(), nonce.end());
  challenge.insert(challenge.end(), eph_public.begin(), eph_public.end());
  RETURN_IF_ERROR(fc.WriteFrame(rp::kChallenge, challenge, deadline));
  ASSIGN_OR_RETURN(rp::Frame proof, fc.ReadFrame(deadline));
  // The exporter value comes from this TLS session, so a proof made for another connection does
  // not verify here.
  ASSIGN_OR_RETURN(tunneladdr::Key exporter, rp::Exporter(fc.ssl()));
  if (proof.type != rp::kProof ||
      !rp::VerifyProof(eph_private, eph_public, node, nonce, exporter, proof.body)) {
    {
      MutexLock lock(mu_);
      ++stats_.bad_proofs;
    }
    const std::string why = "proof of key possession failed";
    fc.WriteFrame(rp::kRefuse, std::span(reinterpret_cast<const uint8_t*>(why.data()), why.size()),
                  deadline)
        .Ignore();
    return Errorf("%w: %s", rp::ErrRefused, why);
  }
  return node;
}

void Relay::ServePackets(std::unique_ptr<rp::FrameConn> fc) {
  Result<tunneladdr::Key> node = Register(*fc);
  if (!node.ok()) return;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    // The newest connection for a key wins. The old one is only closed here; its own worker
    // removes and destroys it.
    if (auto it = nodes_.find(*node); it != nodes_.end()) it->second->Close();
    nodes_[*node] = fc.get();
    ++stats_.registered;
    cv_.SignalAll();
  }
  if (fc->WriteFrame(rp::kWelcome, {}, Now() + rp::kHandshakeTimeout).ok()) {
    rp::FrameConn* conn = fc.get();
    // Stays here for as long as the connection runs, which keeps the raw pointer in the handler
    // valid. A send frame needs more than 32 bytes, the destination key and at least one byte of
    // payload; other frames that match neither case are ignored.
    fc->Run([this, conn, from = *node](rp::Frame f) {
        if (f.type == rp::kSend && f.body.size() > 32) {
          Forward(from, f.body);
        } else if (f.type == rp::kPing && f.body.size() <= rp::kMaxPingBody && TakePing()) {
          conn->Send(rp::kPong, f.body);
        }
      }).Ignore();
  }
  MutexLock lock(mu_);
  // The entry may already belong to a newer connection with the same key, so it is erased only if
  // it still points here. The lock is released before fc is destroyed, and before_destroy needs
  // that because it locks mu_.
  if (auto it = nodes_.find(*node); it != nodes_.end() && it->second == fc.get()) nodes_.erase(it);
}

// The caller must hold mu_. Configured keys pass without any expiry. For others the end time is
// exclusive: an admission until 12:10:00 no longer counts at 12:10:00.
bool Relay::AdmittedLocked(const tunneladdr::Key& key, Time now) const {
  if (std::find(cfg_.there_keys.begin(), cfg_.there_keys.end(), key) != cfg_.there_keys.end()) {
    return true;
  }
  auto it = admitted_.find(key);
  return it != admitted_.end() && now.Before(it->second);
}

// The sender is the key proved in Register, not something read from the frame. In a 132-byte body
// the first 32 bytes name the destination and the other 100 are passed on.
void Relay::Forward(const tunneladdr::Key& from, const std::vector<uint8_t>& body) {
  tunneladdr::Key to;
  std::copy_n(body.begin(), 32, to.begin());
  const Time now = clock_->Now();
  // Held through the sends, because a connection leaves nodes_ under mu_ before it is destroyed,
  // so the pointers found here stay valid.
  MutexLock lock(mu_);
  uint8_t reason = 0;
  auto dst = nodes_.find(to);
  // The first match decides the reason: a dropping relay hides a missing admission, which in turn
  // hides an absent destination. Zero means deliver, so dst is known to be valid below.
  if (drop_) {
    reason = rp::kDroppedByRelay;
  } else if (!AdmittedLocked(from, now)) {
    reason = rp::kSenderNotAdmitted;
  } else if (dst == nodes_.end()) {
    reason = rp::kDestinationNotConnected;
  }
  if (reason == 0) {
    ++stats_.forwarded;
    dst->second->Send(rp::kRecv, rp::KeyedBody(from, std::span(body).subspan(32)));
    return;
  }
  ++stats_.undelivered;
  // Tells the sender which destination failed and why, unless it has left the table in the
  // meantime.
  if (auto src = nodes_.find(from); src != nodes_.end()) {
    src->second->Send(rp::kUndelivered, rp::KeyedBody(to, std::span(&reason, 1)));
  }
}

// A refusal is a normal answer: no error, a reason set, and *admitted left at the caller's false.
// An error is returned only when ctx ends during the delay.
Error Relay::Admit(const Context& ctx, const std::string& cert_pem, bool* admitted,
                   std::string* reason, Time* until) {
  Duration delay;
  std::string refuse;
  {
    // The settings are copied so that the wait below does not hold mu_ and stall forwarding.
    MutexLock lock(mu_);
    delay = admit_delay_;
    refuse = refuse_;
  }
  if (delay > Duration(0) && ctx.WaitFor(delay)) return ctx.Err();
  if (!refuse.empty()) {
    *reason = refuse;
    return Error();
  }
  const Time now = clock_->Now();
  Result<relaycert::Cert> cert = relaycert::Parse(cert_pem);
  if (!cert.ok()) {
    *reason = "certificate is not a relay certificate";
    return Error();
  }
  if (std::string why = VerifyChain(cert_pem, registry_ca_pem_, now); !why.empty()) {
    *reason = why;
    return Error();
  }
  // Makes the end time itself count as expired, the same exclusive rule AdmittedLocked uses.
  if (!now.Before(cert->NotAfter)) {
    *reason = "certificate expired";
    return Error();
  }
  Result<tunneladdr::Key> node = tunneladdr::ParsePublicKey(cert->NodeKey);
  if (!node.ok()) {
    *reason = "certificate names no node key";
    return Error();
  }
  *until = std::min(cert->NotAfter, now.Add(cfg_.admission));
  *admitted = true;
  MutexLock lock(mu_);
  // Replaces an earlier admission of the same key. The end is the sooner of the certificate's end
  // and now plus the admission period: with 10 minutes configured and 4 left on the certificate,
  // it lasts 4. The node need not be connected yet.
  admitted_[*node] = *until;
  return Error();
}

}  // namespace cobble::devrelay
