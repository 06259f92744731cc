// The relay protocol: how WireGuard datagrams travel between two nodes through a relay server
// when no direct UDP path works. Clients (devices and theres) and the devstack relay both build
// on this header; it is the one definition of the wire format.
//
// Transport. TLS 1.3 to the relay node's host and relay port ("d", 443 when absent), with the
// relay's certificate verified against the system trust store or a CA file the caller names;
// the address's "x" flag never turns verification off. The client offers the ALPN protocol
// "cobble-relay/1"; the relay serves its HTTPS admission service on the same port for every
// other ALPN value (or none).
//
// Framing. Every message is one frame: type (1 byte), body length (2 bytes, big-endian), body.
//
//   1 hello        client -> relay   "CRLY", version 1, the client's node public key (32)
//   2 challenge    relay  -> client  nonce (32), the relay's ephemeral X25519 public key (32)
//   3 proof        client -> relay   Proof(...) below (32)
//   4 welcome      relay  -> client  empty: the node is registered
//   5 refuse       relay  -> client  reason text; the relay then closes the connection
//  16 send         client -> relay   destination node public key (32), one WireGuard datagram
//  17 recv         relay  -> client  source node public key (32), one WireGuard datagram
//  18 undelivered  relay  -> client  destination node public key (32), reason (1 byte)
//  19 ping         client -> relay   up to 32 opaque bytes
//  20 pong         relay  -> client  the body of the ping it answers
//
// Liveness. After welcome the relay answers every ping with a pong carrying the ping's body. A
// relay that predates these two types ignores them, as it ignores every type it does not know
// after welcome; clients must not take a relay that has never answered a ping as dead for its
// silence. Clients also bound unacknowledged writes on the TCP connection (TCP_USER_TIMEOUT,
// kUserTimeout), which catches a silent path to such a relay as well.
//
// Proof of key possession. The client proves it holds the private half of the node key it
// named: Proof = HMAC-BLAKE2s(key = X25519(node private, relay ephemeral public), data =
// "cobble-relay proof v1" || nonce || node public || relay ephemeral public || exporter), where
// exporter is 32 bytes of TLS keying material (RFC 5705/8446 exporter, label
// "EXPORTER-cobble-relay", no context). Only a holder of the node private key (or of the
// relay's fresh ephemeral key) can compute it, and the exporter binds it to this TLS session,
// so a proof cannot be replayed or forwarded onto another connection. An all-zero X25519
// result (a low-order key) fails the exchange.
//
// Forwarding. After welcome, a send frame from node A to node B is delivered to B as a recv
// frame when B is connected and A's admission has not ended; otherwise the relay may answer
// with undelivered. Frames are datagrams: the relay and both ends may drop them under load.
//
// Thread-safety: the free functions are pure; a FrameConn is described below.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_PROTO_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_PROTO_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform-components/tunneladdr/nodekey.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace cobble::peertunnel::relay {

inline constexpr std::string_view kALPN = "cobble-relay/1";
inline constexpr std::string_view kHelloMagic = "CRLY";
inline constexpr uint8_t kVersion = 1;
inline constexpr std::string_view kProofLabel = "cobble-relay proof v1";
inline constexpr std::string_view kExporterLabel = "EXPORTER-cobble-relay";
inline constexpr size_t kMaxBody = 65535;
inline constexpr Duration kHandshakeTimeout = 10 * kSecond;
// Longest time a client's written bytes may stay unacknowledged before the connection fails.
inline constexpr Duration kUserTimeout = 10 * kSecond;
inline constexpr size_t kMaxPingBody = 32;

enum FrameType : uint8_t {
  kHello = 1,
  kChallenge = 2,
  kProof = 3,
  kWelcome = 4,
  kRefuse = 5,
  kSend = 16,
  kRecv = 17,
  kUndelivered = 18,
  kPing = 19,
  kPong = 20,
};

// Reasons in an undelivered frame.
enum Undelivered : uint8_t {
  kSenderNotAdmitted = 1,
  kDestinationNotConnected = 2,
  kDroppedByRelay = 3,
};

// Refused by the relay during registration (the refuse frame's reason follows in the text).
inline const Error ErrRefused = Error::New("relay: registration refused");
// The peer broke the protocol (bad frame, unexpected type, wrong proof length).
inline const Error ErrProtocol = Error::New("relay: protocol error");
// A frame body longer than the length field can carry (kMaxBody).
inline const Error ErrFrameTooLarge = Error::New("relay: frame body too large");

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> body{};
};

// The frame's bytes on the wire, or ErrFrameTooLarge when body.size() > kMaxBody (the 16-bit
// length field would wrap and the peer would misread the stream from there on).
Result<std::vector<uint8_t>> EncodeFrame(uint8_t type, std::span<const uint8_t> body);
// A send/recv/undelivered body: the node key, then `payload`.
std::vector<uint8_t> KeyedBody(const tunneladdr::Key& key, std::span<const uint8_t> payload);

// Splits a byte stream into frames, however the stream was cut into reads. It does not look at
// the type: unknown types come out like known ones, for the caller to judge.
class FrameReader {
 public:
  void Append(const uint8_t* data, size_t n) { buf_.insert(buf_.end(), data, data + n); }
  // The next complete frame, or nullopt when more bytes are needed.
  std::optional<Frame> Next();

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// The proof a client sends; see the header comment. Fails with a "relay: " error when the
// X25519 result is all zero or a key is unusable.
Result<tunneladdr::Key> Proof(const tunneladdr::Key& node_private,
                              const tunneladdr::Key& node_public,
                              const tunneladdr::Key& relay_ephemeral_public,
                              const tunneladdr::Key& nonce, const tunneladdr::Key& exporter);
// The relay's check of a proof, with its ephemeral private key. Constant-time comparison.
bool VerifyProof(const tunneladdr::Key& relay_ephemeral_private,
                 const tunneladdr::Key& relay_ephemeral_public, const tunneladdr::Key& node_public,
                 const tunneladdr::Key& nonce, const tunneladdr::Key& exporter,
                 std::span<const uint8_t> proof);
// The TLS exporter value the proof binds to.
Result<tunneladdr::Key> Exporter(SSL* ssl);

// One TLS connection carrying frames, after the TLS handshake. Blocking ReadFrame/WriteFrame
// serve the registration exchange; Run then pumps frames in both directions on the calling
// thread until the connection fails or Close is called: received frames go to `on_frame` (on
// that thread), and frames given to Send are written in order. Send never blocks: past
// `queue_limit` queued frames it drops the frame and returns false, as a congested link would;
// it also returns false for a body over kMaxBody.
//
// Thread-safety: Send and Close from any thread; ReadFrame, WriteFrame and Run on one thread.
class FrameConn {
 public:
  // Takes ownership of `ssl` (set up on `conn`'s descriptor, handshake done) and keeps `conn`.
  FrameConn(SSL* ssl, ConnPtr conn, size_t queue_limit = 1024);
  // Runs `before_destroy` first (when set), then frees the connection.
  ~FrameConn();

  // Called at the start of destruction, on the destroying thread: an owner that keeps a registry
  // of live connections (to Close them from elsewhere) takes this one out of it there, so it is
  // never reached once it starts going away. Set before the connection is handed on.
  std::function<void()> before_destroy;
  FrameConn(const FrameConn&) = delete;
  FrameConn& operator=(const FrameConn&) = delete;

  // Completes the TLS handshake (either role), waiting until `deadline`.
  Error Handshake(MonoTime deadline);
  // Raw bytes, for a connection that turns out not to carry frames (the relay's HTTPS side):
  // up to `n` bytes (0 at the end of the stream), and all of `n` bytes. MonoTime{}: no deadline.
  Result<size_t> ReadBytes(void* buf, size_t n, MonoTime deadline);
  Error WriteBytes(const void* buf, size_t n, MonoTime deadline);

  // Reads one frame, waiting until `deadline`.
  Result<Frame> ReadFrame(MonoTime deadline);
  // ErrFrameTooLarge (nothing written) for a body over kMaxBody.
  Error WriteFrame(uint8_t type, std::span<const uint8_t> body, MonoTime deadline);

  // Returns the reason the connection ended (ErrClosed in the chain after Close).
  Error Run(const std::function<void(Frame)>& on_frame);
  bool Send(uint8_t type, std::span<const uint8_t> body);
  // Ends Run and makes later calls fail. Idempotent.
  void Close();

  SSL* ssl() const { return ssl_; }

 private:
  // Waits for the descriptor (`events`) or the wake event until `deadline`.
  Error WaitIO(short events, std::optional<MonoTime> deadline);
  Error ReadSome(const std::function<void(Frame)>& on_frame);
  Error FlushSome();

  SSL* const ssl_;
  const ConnPtr conn_;
  const size_t queue_limit_;
  const int fd_;
  int wake_fd_ = -1;
  FrameReader reader_;
  std::vector<uint8_t> writing_;  // bytes of frames taken from the queue, not yet written
  size_t written_ = 0;

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(mu_);
};

// Where a client reaches a relay and how it checks the relay's certificate.
struct DialConfig {
  std::string host{};
  uint16_t port = 443;
  // PEM file of the CA certificates to trust; empty: the system trust store.
  std::string ca_file{};
  tunneladdr::Key node_private{};
};

// Connects, verifies the relay's certificate for `host`, and registers the node key (hello,
// challenge, proof, welcome). Errors: the dial's and TLS errors ("relay: tls: ..."),
// ErrRefused with the relay's reason, ErrProtocol.
Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx, const DialConfig& cfg);

// Only the TCP connection and the verified TLS handshake, without registering; for tools and
// tests that speak the frames themselves.
Result<std::unique_ptr<FrameConn>> DialTLS(const Context& ctx, const DialConfig& cfg);

// The OpenSSL error queue as text (emptied), for error messages.
std::string TLSErrors();

}  // namespace cobble::peertunnel::relay

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_RELAY_PROTO_H_
