/*
 * Dials a relay over TLS, proves possession of the node key, and then carries length-prefixed
 * frames over a non-blocking socket. Dial builds on DialTLS and runs the hello, challenge, proof
 * and welcome exchange with ReadFrame and WriteFrame; after that Run alternates reading and
 * writing on one thread. SSL calls go through Classify, and those that cannot progress are retried
 * after WaitIO, which polls the socket and an eventfd. Other threads touch only the mutex-guarded
 * queue and closed flag, through Send and Close, and use the eventfd to wake the polling thread.
 */
#include "platform-components/peertunnel/relay_proto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "platform-components/wireguard/crypto.h"

namespace cobble::peertunnel::relay {
namespace {

// Checked before each queued frame is added, so a batch can pass it by almost one frame: 262143
// bytes plus a largest frame of 65538 gives 327681.
constexpr size_t kWriteBatch = 256 * 1024;

MonoTime Now() { return std::chrono::steady_clock::now(); }

// inet_pton accepts no brackets, so "::1" counts as a literal while "[::1]" would be treated as a
// host name.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 || inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// The TLS client context: TLS 1.3, peer verification always on, our ALPN protocol.
Result<SSL_CTX*> ClientContext(const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Errorf("relay: tls: %s", TLSErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // With no callback, OpenSSL's own verdict stands and a chain that does not verify aborts the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A named CA file replaces the system store rather than adding to it.
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return Errorf("relay: tls: trust store %q: %s", ca_file, TLSErrors());
  }
  // ALPN lists use a one-byte length before each name, so the 14 characters of kALPN go out as 15
  // bytes, the first being 14.
  std::string alpn(1, static_cast<char>(kALPN.size()));
  alpn += kALPN;
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  return ctx;
}

// The result is owned by the caller until a FrameConn takes it; `fd` is only borrowed, because
// SSL_set_fd does not make the SSL close it.
Result<SSL*> ClientSSL(const DialConfig& cfg, int fd) {
  ASSIGN_OR_RETURN(SSL_CTX * ctx, ClientContext(cfg.ca_file));
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL holds its own reference
  if (!ssl) return Errorf("relay: tls: %s", TLSErrors());
  bool ok = SSL_set_fd(ssl, fd) == 1;
  // Chain verification alone would accept a certificate issued for some other host, so the
  // expected identity is set here too. An IP address is matched against the certificate's IP
  // entries and sends no server name, since SNI carries only DNS names.
  if (IsIPLiteral(cfg.host)) {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.host.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl, cfg.host.c_str()) == 1 &&
         SSL_set1_host(ssl, cfg.host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    return Errorf("relay: tls: %s", TLSErrors());
  }
  // SSL_do_handshake needs to know its role; without this it fails instead of starting as the
  // client.
  SSL_set_connect_state(ssl);
  return ssl;
}

// Runs the client side of registration in lock step, with one deadline shared by all four frames.
// The public key is derived from the private key, so the hello cannot name a key the proof does
// not match. A refusal is accepted in place of either answer, and its body becomes the error text.
Error Register(FrameConn& fc, const DialConfig& cfg, MonoTime deadline) {
  ASSIGN_OR_RETURN(tunneladdr::Key pub, tunneladdr::PublicKeyOf(cfg.node_private));
  std::vector<uint8_t> hello(kHelloMagic.begin(), kHelloMagic.end());
  hello.push_back(kVersion);
  hello.insert(hello.end(), pub.begin(), pub.end());
  RETURN_IF_ERROR(fc.WriteFrame(kHello, hello, deadline));
  ASSIGN_OR_RETURN(Frame challenge, fc.ReadFrame(deadline));
  if (challenge.type == kRefuse) {
    return Errorf("%w: %s", ErrRefused, std::string(challenge.body.begin(), challenge.body.end()));
  }
  if (challenge.type != kChallenge || challenge.body.size() != 64) {
    return Errorf("%w: expected a challenge", ErrProtocol);
  }
  // The size check above makes both copies exact: bytes 0 to 31 are the nonce and bytes 32 to 63
  // the relay's ephemeral key.
  tunneladdr::Key nonce, eph;
  std::copy_n(challenge.body.begin(), 32, nonce.begin());
  std::copy_n(challenge.body.begin() + 32, 32, eph.begin());
  ASSIGN_OR_RETURN(tunneladdr::Key exporter, Exporter(fc.ssl()));
  ASSIGN_OR_RETURN(tunneladdr::Key proof, Proof(cfg.node_private, pub, eph, nonce, exporter));
  RETURN_IF_ERROR(fc.WriteFrame(kProof, proof, deadline));
  ASSIGN_OR_RETURN(Frame answer, fc.ReadFrame(deadline));
  if (answer.type == kRefuse) {
    return Errorf("%w: %s", ErrRefused, std::string(answer.body.begin(), answer.body.end()));
  }
  if (answer.type != kWelcome) return Errorf("%w: expected welcome", ErrProtocol);
  return Error();
}

}  // namespace

// OpenSSL keeps this queue per thread, so call it on the thread whose SSL call failed, before
// another call clears the queue.
std::string TLSErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Result<std::vector<uint8_t>> EncodeFrame(uint8_t type, std::span<const uint8_t> body) {
  if (body.size() > kMaxBody) return Errorf("%w: %d bytes", ErrFrameTooLarge, body.size());
  std::vector<uint8_t> out;
  out.reserve(3 + body.size());
  out.push_back(type);
  // The high byte goes first: a body of 300 bytes is written as 1, 44, and FrameReader::Next
  // rebuilds 1 * 256 + 44.
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The size is not checked here; EncodeFrame rejects the result once the payload exceeds 65535 - 32
// = 65503 bytes.
std::vector<uint8_t> KeyedBody(const tunneladdr::Key& key, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(key.begin(), key.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Consumes nothing until the whole frame is buffered, so a partial header or body stays in place
// for the next Append. With a body length of 300, for example, it returns nullopt until 303 bytes
// are available.
std::optional<Frame> FrameReader::Next() {
  const size_t left = buf_.size() - off_;
  if (left < 3) return std::nullopt;
  const size_t len = size_t{buf_[off_ + 1]} << 8 | buf_[off_ + 2];
  if (left < 3 + len) return std::nullopt;
  Frame f;
  f.type = buf_[off_];
  f.body.assign(buf_.begin() + static_cast<ptrdiff_t>(off_ + 3),
                buf_.begin() + static_cast<ptrdiff_t>(off_ + 3 + len));
  off_ += 3 + len;
  // Consumed bytes are erased only when the buffer is used up or more than 64 KiB of them have
  // built up, so a run of small frames does not shift the remaining bytes each time.
  if (off_ > 64 * 1024 || off_ == buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  return f;
}

namespace {
// Shared by Proof and VerifyProof so that both ends hash the same bytes in the same order. The
// label and the keys have fixed lengths, so the fields need no separators.
tunneladdr::Key ProofMAC(const tunneladdr::Key& shared, const tunneladdr::Key& node_public,
                         const tunneladdr::Key& eph, const tunneladdr::Key& nonce,
                         const tunneladdr::Key& exporter) {
  std::vector<uint8_t> data(kProofLabel.begin(), kProofLabel.end());
  for (const tunneladdr::Key* k : {&nonce, &node_public, &eph, &exporter}) {
    data.insert(data.end(), k->begin(), k->end());
  }
  return wg::Hmac(shared, data);
}
}  // namespace

Result<tunneladdr::Key> Proof(const tunneladdr::Key& node_private,
                              const tunneladdr::Key& node_public,
                              const tunneladdr::Key& relay_ephemeral_public,
                              const tunneladdr::Key& nonce, const tunneladdr::Key& exporter) {
  Result<wg::Key> shared = wg::DH(node_private, relay_ephemeral_public);
  // A low-order public key yields an all-zero secret whatever the private key is, and a MAC under
  // it would prove nothing.
  if (!shared.ok() || wg::IsZero(*shared)) return Errorf("relay: proof: %w", wg::ErrBadKey);
  tunneladdr::Key mac = ProofMAC(*shared, node_public, relay_ephemeral_public, nonce, exporter);
  wg::Wipe(*shared);
  return mac;
}

bool VerifyProof(const tunneladdr::Key& relay_ephemeral_private,
                 const tunneladdr::Key& relay_ephemeral_public, const tunneladdr::Key& node_public,
                 const tunneladdr::Key& nonce, const tunneladdr::Key& exporter,
                 std::span<const uint8_t> proof) {
  // X25519 gives the same secret from the relay's private and the node's public key as the client
  // got from the opposite halves, so the expected MAC can be recomputed here.
  Result<wg::Key> shared = wg::DH(relay_ephemeral_private, node_public);
  if (!shared.ok() || wg::IsZero(*shared) || proof.size() != 32) return false;
  tunneladdr::Key want = ProofMAC(*shared, node_public, relay_ephemeral_public, nonce, exporter);
  wg::Wipe(*shared);
  return wg::Equal(want, proof);
}

Result<tunneladdr::Key> Exporter(SSL* ssl) {
  tunneladdr::Key out;
  if (SSL_export_keying_material(ssl, out.data(), out.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1) {
    return Errorf("relay: tls exporter: %s", TLSErrors());
  }
  return out;
}

// The socket is made non-blocking so that SSL calls return a wait request instead of stalling the
// thread. Partial writes let a call report progress before the whole buffer is out, and the
// moving-buffer mode lets a retry pass the same bytes from another address.
FrameConn::FrameConn(SSL* ssl, ConnPtr conn, size_t queue_limit)
    : ssl_(ssl), conn_(std::move(conn)), queue_limit_(queue_limit), fd_(conn_->Fd()) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// The SSL goes before the connection because it still refers to the connection's descriptor.
FrameConn::~FrameConn() {
  if (before_destroy) before_destroy();
  SSL_free(ssl_);
  conn_->Close().Ignore();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Touches neither the SSL nor the socket, which the I/O thread may be using; it only sets the flag
// and wakes that thread. Frames still queued are dropped. The flag is set before the wake, so a
// woken WaitIO sees it.
void FrameConn::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool FrameConn::Send(uint8_t type, std::span<const uint8_t> body) {
  Result<std::vector<uint8_t>> bytes = EncodeFrame(type, body);
  if (!bytes.ok()) return false;
  bool was_empty;
  {
    MutexLock lock(mu_);
    if (closed_ || queue_.size() >= queue_limit_) return false;
    was_empty = queue_.empty();
    queue_.push_back(std::move(*bytes));
  }
  // A wake is needed only when the queue turns non-empty. If it already held frames, either an
  // earlier wake is outstanding or Run has seen them and polls for writability.
  if (was_empty) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  return true;
}

// Success means only "try the SSL call again": a ready socket, a wake, a timeout and an
// interrupted poll all return it. Callers loop, and the deadline is checked on the next entry.
// With 150 seconds left, an idle wait is cut into polls of about 60, 60 and 30 seconds. Less than
// a millisecond left counts as expired.
Error FrameConn::WaitIO(short events, std::optional<MonoTime> deadline) {
  int timeout = -1;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Now()).count();
    if (left <= 0) return Errorf("relay: %w", ErrDeadline);
    timeout = static_cast<int>(std::min<int64_t>(left, 60 * 1000));
  }
  struct pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
    return Errorf("relay: poll: %w", SysError::From(errno));
  }
  if (fds[1].revents) {
    // One read resets the eventfd however many wakes were written. A Close is not lost by this,
    // because closed_ is checked afterwards.
    uint64_t count;
    (void)!read(wake_fd_, &count, sizeof count);
  }
  MutexLock lock(mu_);
  if (closed_) return Errorf("relay: %w", ErrClosed);
  return Error();
}

// One SSL call's outcome: > 0 bytes, or the events to wait for, or an error.
namespace {
struct IOStep {
  int n = 0;
  short wait = 0;
  Error err;
};
// Call it right after the SSL call and on the same thread, with the error queue and errno cleared
// beforehand. SSL_get_error consults that queue, so a stale entry could turn a plain wait into a
// failure, and errno still at zero is how a bare end of stream is told from a system error.
IOStep Classify(SSL* ssl, int rc) {
  if (rc > 0) return {rc, 0, Error()};
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return {0, POLLIN, Error()};
    case SSL_ERROR_WANT_WRITE:
      return {0, POLLOUT, Error()};
    case SSL_ERROR_ZERO_RETURN:
      return {0, 0, Errorf("relay: connection closed by peer")};
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return {0, 0, Errorf("relay: %w", SysError::From(errno))};
      return {0, 0, Errorf("relay: connection closed by peer")};
    default:
      return {0, 0, Errorf("relay: tls: %s", TLSErrors())};
  }
}
}  // namespace

namespace {
// Translates the "no deadline" value for the raw byte calls. ReadFrame and WriteFrame skip this
// step, so for them MonoTime{} is a time long past and the first wait fails.
std::optional<MonoTime> Until(MonoTime d) {
  if (d == MonoTime{}) return std::nullopt;
  return d;
}
}  // namespace

Error FrameConn::Handshake(MonoTime deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    IOStep s = Classify(ssl_, SSL_do_handshake(ssl_));
    if (!s.err.ok()) return s.err;
    if (s.n > 0) return Error();
    RETURN_IF_ERROR(WaitIO(s.wait, Until(deadline)));
  }
}

Result<size_t> FrameConn::ReadBytes(void* buf, size_t n, MonoTime deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    // An orderly TLS shutdown is the end of the stream here, whereas Classify would report it as
    // an error.
    if (rc <= 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    IOStep s = Classify(ssl_, rc);
    if (!s.err.ok()) return s.err;
    if (s.n > 0) return static_cast<size_t>(s.n);
    RETURN_IF_ERROR(WaitIO(s.wait, Until(deadline)));
  }
}

Error FrameConn::WriteBytes(const void* buf, size_t n, MonoTime deadline) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  for (size_t off = 0; off < n;) {
    ERR_clear_error();
    errno = 0;
    IOStep s = Classify(
        ssl_, SSL_write(ssl_, p + off, static_cast<int>(std::min<size_t>(n - off, 1 << 30))));
    if (!s.err.ok()) return s.err;
    if (s.n > 0) {
      off += static_cast<size_t>(s.n);
      continue;
    }
    RETURN_IF_ERROR(WaitIO(s.wait, Until(deadline)));
  }
  return Error();
}

Result<Frame> FrameConn::ReadFrame(MonoTime deadline) {
  uint8_t buf[16 * 1024];
  for (;;) {
    // Buffered frames come first, since one read may have delivered several; bytes beyond the
    // returned frame stay in reader_ for the next ReadFrame or for Run.
    if (std::optional<Frame> f = reader_.Next()) return std::move(*f);
    ERR_clear_error();
    errno = 0;
    IOStep s = Classify(ssl_, SSL_read(ssl_, buf, sizeof buf));
    if (!s.err.ok()) return s.err;
    if (s.n > 0) {
      reader_.Append(buf, static_cast<size_t>(s.n));
      continue;
    }
    RETURN_IF_ERROR(WaitIO(s.wait, deadline));
  }
}

Error FrameConn::WriteFrame(uint8_t type, std::span<const uint8_t> body, MonoTime deadline) {
  ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, EncodeFrame(type, body));
  for (size_t off = 0; off < bytes.size();) {
    ERR_clear_error();
    errno = 0;
    IOStep s =
        Classify(ssl_, SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off)));
    if (!s.err.ok()) return s.err;
    if (s.n > 0) {
      off += static_cast<size_t>(s.n);
      continue;
    }
    RETURN_IF_ERROR(WaitIO(s.wait, deadline));
  }
  return Error();
}

Error FrameConn::ReadSome(const std::function<void(Frame)>& on_frame) {
  uint8_t buf[16 * 1024];
  // At most 64 reads of 16 KiB, or 1 MiB, are taken per turn. The buffer holds a full TLS record,
  // so a read does not leave part of one inside OpenSSL, where poll could not see it.
  for (int i = 0; i < 64; ++i) {  // then writes get a turn
    ERR_clear_error();
    errno = 0;
    IOStep s = Classify(ssl_, SSL_read(ssl_, buf, sizeof buf));
    if (!s.err.ok()) return s.err;
    if (s.n == 0) return Error();
    reader_.Append(buf, static_cast<size_t>(s.n));
    while (std::optional<Frame> f = reader_.Next()) on_frame(std::move(*f));
  }
  return Error();
}

// Writes until the queue is empty or the socket would block. A batch is refilled only once fully
// written, so a blocked SSL_write is retried with the same bytes, as OpenSSL requires. Frames
// moved into the batch no longer count towards queue_limit_.
Error FrameConn::FlushSome() {
  for (;;) {
    if (written_ == writing_.size()) {
      writing_.clear();
      written_ = 0;
      MutexLock lock(mu_);
      while (!queue_.empty() && writing_.size() < kWriteBatch) {
        writing_.insert(writing_.end(), queue_.front().begin(), queue_.front().end());
        queue_.pop_front();
      }
      if (writing_.empty()) return Error();
    }
    ERR_clear_error();
    errno = 0;
    IOStep s = Classify(ssl_, SSL_write(ssl_, writing_.data() + written_,
                                        static_cast<int>(writing_.size() - written_)));
    if (!s.err.ok()) return s.err;
    if (s.n == 0) return Error();
    written_ += static_cast<size_t>(s.n);
  }
}

// Frames that arrived in the same read as the welcome are handed over first, as the socket may
// never signal for them again. The callback runs without mu_ held, so it may call Send.
Error FrameConn::Run(const std::function<void(Frame)>& on_frame) {
  while (std::optional<Frame> f = reader_.Next()) on_frame(std::move(*f));
  for (;;) {
    RETURN_IF_ERROR(ReadSome(on_frame));
    RETURN_IF_ERROR(FlushSome());
    // Writability is polled only while output remains; an idle socket is nearly always writable,
    // and the loop would spin.
    bool pending = written_ < writing_.size();
    {
      MutexLock lock(mu_);
      pending = pending || !queue_.empty();
    }
    RETURN_IF_ERROR(WaitIO(static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), std::nullopt));
  }
}

Result<std::unique_ptr<FrameConn>> DialTLS(const Context& ctx, const DialConfig& cfg) {
  Result<ConnPtr> conn = DialTCP(ctx, cfg.host, cfg.port);
  if (!conn.ok()) return Errorf("relay: dial: %w", conn.err());
  // A path that silently stops carrying the connection shows as writes never acknowledged.
  const unsigned user_timeout_ms =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(kUserTimeout).count());
  // The option takes milliseconds, so the ten seconds of kUserTimeout become 10000.
  setsockopt((*conn)->Fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
             sizeof user_timeout_ms);
  ASSIGN_OR_RETURN(SSL * ssl, ClientSSL(cfg, (*conn)->Fd()));
  auto fc = std::make_unique<FrameConn>(ssl, *conn);
  MonoTime deadline = Now() + kHandshakeTimeout;
  if (std::optional<MonoTime> d = ctx.Deadline()) deadline = std::min(deadline, *d);
  // Ending the context closes the connection, which wakes the handshake out of its poll. The
  // callback holds a raw pointer, so it is stopped before an error return can destroy `fc`.
  DoneRegistration stop = ctx.OnDone([p = fc.get()] { p->Close(); });
  Error err = fc->Handshake(deadline);
  stop.Stop();
  if (!err.ok()) return err;
  return fc;
}

Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx, const DialConfig& cfg) {
  ASSIGN_OR_RETURN(std::unique_ptr<FrameConn> fc, DialTLS(ctx, cfg));
  // Registration gets a fresh limit: after a TLS handshake of 9 seconds it still has 10, unless
  // the context ends sooner.
  MonoTime deadline = Now() + kHandshakeTimeout;
  if (std::optional<MonoTime> d = ctx.Deadline()) deadline = std::min(deadline, *d);
  DoneRegistration stop = ctx.OnDone([p = fc.get()] { p->Close(); });
  Error err = Register(*fc, cfg, deadline);
  stop.Stop();
  if (!err.ok()) {
    // A cancelled context shows up in Register as a closed connection, so the context's own error
    // is reported instead.
    if (Error c = ctx.Err(); !c.ok()) return Errorf("relay: register: %w", c);
    return err;
  }
  return fc;
}

}  // namespace cobble::peertunnel::relay
