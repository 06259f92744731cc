// The Noise_IKpsk2 handshake of WireGuard: building and consuming initiations (type 1) and
// responses (type 2), the mac1/mac2 fields, and cookie replies (type 3) for a responder under
// load. Every function is I/O free; the Device decides when to call which.
//
// Thread-safety: none of these types is synchronised; the Device serialises access.
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_NOISE_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_NOISE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform-components/wireguard/crypto.h"
#include "platform-components/wireguard/session.h"

namespace cobble::wg {

// A cookie is used for mac2 for this long after it arrived; the responder's cookie secret
// changes this often.
inline constexpr Duration kCookieLifetime = 120 * kSecond;

// A handshake message that does not fit the state it arrived in: a response or cookie reply for
// a handshake we are not waiting on, or a response asked for without a consumed initiation.
inline const Error ErrUnexpectedMessage = Error::New("wireguard: unexpected handshake message");
// An initiation whose timestamp is not later than the last one accepted from that peer (a
// replay, or a peer whose clock went backwards).
inline const Error ErrStaleTimestamp = Error::New("wireguard: handshake timestamp not newer");

// Our static key pair and the values derived from it once.
class StaticIdentity {
 public:
  // ErrBadKey for the all-zero key.
  static Result<StaticIdentity> Make(const Key& private_key);

  const Key& private_key() const { return private_; }
  const Key& public_key() const { return public_; }
  // HASH("mac1----" || our public key): the mac1 key of messages addressed to us.
  const Key& mac1_key() const { return mac1_key_; }
  // HASH("cookie--" || our public key): seals the cookie replies we send.
  const Key& cookie_key() const { return cookie_key_; }

 private:
  Key private_{}, public_{}, mac1_key_{}, cookie_key_{};
};

// What the identity alone can learn from an initiation: who sent it. The peer's Handshake
// finishes the work (ConsumeInitiation). Holds secrets; wiped on destruction.
struct InitiationStart {
  Key chaining{};
  Key hash{};
  Key initiator_static{};
  Key initiator_ephemeral{};
  uint32_t sender_index = 0;
  std::array<uint8_t, kTimestampSize + kTagSize> sealed_timestamp{};
  ~InitiationStart();
};

// Decrypts the initiator's static key from initiation `msg` (mac1 already checked).
// ErrMalformed for a wrong-sized message, ErrBadKey for an unusable ephemeral key, ErrDecrypt
// when the static key does not authenticate (the sender does not know our public key).
Result<InitiationStart> BeginInitiation(const StaticIdentity& local, Bytes msg);

// Checks mac1 of an initiation or response addressed to `local`.
bool CheckMac1(const StaticIdentity& local, Bytes msg);

// The responder's side of cookies: proves, under load, that an initiator owns its source
// address before any Diffie-Hellman work is spent on it.
class CookieChecker {
 public:
  explicit CookieChecker(const StaticIdentity& local) : cookie_key_(local.cookie_key()) {}

  // Whether mac2 of initiation or response `msg` is the MAC of the cookie for `source` (the
  // sender's address and port, in any stable encoding the caller picks).
  bool CheckMac2(Bytes msg, Bytes source, MonoTime now);
  // A 64-byte cookie reply to `msg` (whose mac1 was valid), for the sender at `source`.
  std::vector<uint8_t> MakeReply(Bytes msg, Bytes source, MonoTime now);

 private:
  Mac CookieFor(Bytes source, MonoTime now);

  Key cookie_key_;
  Key secret_{};
  MonoTime secret_made_{};
  bool have_secret_ = false;
};

// The handshake with one peer, from either side, and the cookie we hold for it.
class Handshake {
 public:
  // `psk` all zero means no pre-shared key. ErrBadKey when the static-static DH fails (the
  // peer's public key is a low-order point).
  static Result<std::unique_ptr<Handshake>> Make(const StaticIdentity& local,
                                                 const Key& peer_public, const Key& psk);
  ~Handshake();

  const Key& peer_public() const { return peer_public_; }

  // Initiator. A new 148-byte initiation with a fresh ephemeral key, sender index
  // `local_index` and timestamp `ts`; replaces any handshake in progress. ErrBadKey when a
  // Diffie-Hellman result is unusable.
  Result<std::vector<uint8_t>> CreateInitiation(uint32_t local_index, const Timestamp& ts,
                                                MonoTime now);
  // Initiator. Consumes response `msg` (mac1 already checked) to the initiation in progress
  // and returns the new keypair (initiator = true, created = now). ErrUnexpectedMessage when
  // no initiation with its receiver index is in progress; ErrDecrypt or ErrBadKey for a
  // response that does not authenticate, which leaves the initiation in progress.
  Result<std::unique_ptr<Keypair>> ConsumeResponse(Bytes msg, MonoTime now);

  // Responder. Finishes an initiation from this peer begun by BeginInitiation: decrypts the
  // timestamp and accepts it only when it is later than the last accepted one.
  // ErrDecrypt, ErrStaleTimestamp. On success a response is due (CreateResponse).
  Error ConsumeInitiation(const InitiationStart& start);
  // Responder. The 92-byte response to the consumed initiation, with sender index
  // `local_index`, and the new keypair (initiator = false). ErrUnexpectedMessage when no
  // initiation was consumed.
  struct Response {
    std::vector<uint8_t> message;
    std::unique_ptr<Keypair> keypair;
  };
  Result<Response> CreateResponse(uint32_t local_index, MonoTime now);

  // Index the initiation in progress was sent with, when one is.
  std::optional<uint32_t> pending_index() const;
  // Forgets the handshake in progress and its ephemeral key (the cookie and the last accepted
  // timestamp stay).
  void Clear();

  // Stores the cookie of reply `msg`, which answered the last initiation or response we sent.
  // ErrUnexpectedMessage when we have sent none; ErrDecrypt when it does not authenticate.
  Error ConsumeCookieReply(Bytes msg, MonoTime now);

 private:
  enum class State { kNone, kInitiationSent, kInitiationConsumed };
  Handshake() = default;
  // Writes mac1 and mac2 at the ends of initiation or response `msg` and remembers mac1.
  void AddMacs(MutableBytes msg, size_t mac1_offset, MonoTime now);

  // Constant after Make.
  Key local_private_{}, local_public_{};
  Key peer_public_{}, psk_{}, static_static_{};
  Key peer_mac1_key_{}, peer_cookie_key_{};

  State state_ = State::kNone;
  Key chaining_{}, hash_{};
  Key ephemeral_private_{};    // ours, while an initiation is in progress
  Key remote_ephemeral_{};     // theirs, after an initiation is consumed
  uint32_t local_index_ = 0;   // sender index of our initiation in progress
  uint32_t remote_index_ = 0;  // sender index of the consumed initiation
  std::optional<Timestamp> last_timestamp_;

  std::optional<Mac> last_sent_mac1_;
  Mac cookie_{};
  std::optional<MonoTime> cookie_received_;
};

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_NOISE_H_
