/*
 * Runs the WireGuard handshake as a chaining key c and a transcript hash h that both sides update
 * with the same inputs in the same order; one differing step makes a later Open fail. The
 * initiator calls CreateInitiation, then ConsumeResponse. The responder goes through CheckMac1,
 * BeginInitiation, ConsumeInitiation and CreateResponse, and state_ rejects calls made out of
 * turn. Either route ends in a Keypair whose send and receive keys are swapped between the sides.
 * CookieChecker issues cookies for the responder, and ConsumeCookieReply stores one for AddMacs to
 * use in later messages.
 */
#include "platform-components/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {
namespace {

Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// These labels are hashed byte for byte into the starting state and the MAC keys, so both peers
// need identical strings; changing one character breaks interoperation.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The chaining key and hash every handshake starts from.
const Key& InitialChaining() {
  static const Key c0 = Hash({Text(kConstruction)});
  return c0;
}
const Key& InitialHash() {
  static const Key h0 = Hash({InitialChaining(), Text(kIdentifier)});
  return h0;
}

// The old h goes in first, so the result depends on the order of the calls as well as on their
// data.
void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }

Key Kdf1(const Key& c, Bytes input) {
  Key out[1];
  Kdf(c, input, out);
  return out[0];
}

// (c, k) = KDF2(c, input).
void Kdf2(Key& c, Bytes input, Key& k) {
  Key out[2];
  Kdf(c, input, out);
  c = out[0];
  k = out[1];
  Wipe(out[0]);
  Wipe(out[1]);
}

// Wipes the bytes b refers to when the scope ends, which covers the early returns hidden in
// ASSIGN_OR_RETURN and RETURN_IF_ERROR. Declare it after the variable it guards: destruction runs
// in reverse, so the variable still exists then.
struct Wiper {
  MutableBytes b;
  ~Wiper() { Wipe(b); }
};

// Treats anything but an initiation as a response, so the type has to be established beforehand.
// CheckMac1 and CheckMac2 do that through IsHandshake, while MakeReply relies on its caller.
size_t Mac1Offset(Bytes msg) {
  return TypeOf(msg) == MessageType::kInitiation ? kInitiationMac1 : kResponseMac1;
}

bool IsHandshake(Bytes msg) {
  MessageType t = TypeOf(msg);
  return t == MessageType::kInitiation || t == MessageType::kResponse;
}

}  // namespace

Result<StaticIdentity> StaticIdentity::Make(const Key& private_key) {
  StaticIdentity id;
  ASSIGN_OR_RETURN(id.public_, PublicKey(private_key));
  id.private_ = private_key;
  id.mac1_key_ = Hash({Text(kLabelMac1), id.public_});
  id.cookie_key_ = Hash({Text(kLabelCookie), id.public_});
  return id;
}

InitiationStart::~InitiationStart() {
  Wipe(chaining);
  Wipe(hash);
}

bool CheckMac1(const StaticIdentity& local, Bytes msg) {
  if (!IsHandshake(msg)) return false;
  size_t off = Mac1Offset(msg);
  Mac want = MAC(local.mac1_key(), msg.first(off));
  return Equal(want, msg.subspan(off, kMacSize));
}

Result<InitiationStart> BeginInitiation(const StaticIdentity& local, Bytes msg) {
  if (TypeOf(msg) != MessageType::kInitiation) return ErrMalformed;
  InitiationStart start;
  Key c = InitialChaining();
  Key h = Hash({InitialHash(), local.public_key()});
  std::memcpy(start.initiator_ephemeral.data(), msg.data() + kInitiationEphemeral, kKeySize);
  c = Kdf1(c, start.initiator_ephemeral);
  MixHash(h, start.initiator_ephemeral);
  // Our static private key with their ephemeral public key gives the same secret as DH(e_priv,
  // peer_public_) in CreateInitiation.
  ASSIGN_OR_RETURN(Key es, DH(local.private_key(), start.initiator_ephemeral));
  Key k;
  Wiper wipe_k{k}, wipe_es{es}, wipe_c{c};
  Kdf2(c, es, k);
  Bytes sealed_static = msg.subspan(kInitiationStatic, kKeySize + kTagSize);
  // h is authenticated along with the ciphertext, so it must be the transcript up to here; the
  // ciphertext itself is mixed in afterwards, as on the sealing side.
  RETURN_IF_ERROR(Open(k, 0, sealed_static, h, start.initiator_static));
  MixHash(h, sealed_static);
  // Kept sealed because its key also depends on the static-static secret, which the matching
  // peer's Handshake holds.
  std::memcpy(start.sealed_timestamp.data(), msg.data() + kInitiationTimestamp,
              start.sealed_timestamp.size());
  start.sender_index = LoadLE32(msg.data() + kInitiationSender);
  start.chaining = c;
  start.hash = h;
  return start;
}

Mac CookieChecker::CookieFor(Bytes source, MonoTime now) {
  // Cookies are recomputed from the secret and not stored per source. Replacing the secret once it
  // is 120 seconds old therefore invalidates the cookies made with it.
  if (!have_secret_ || now - secret_made_ >= kCookieLifetime) {
    RandomBytes(secret_);
    secret_made_ = now;
    have_secret_ = true;
  }
  return MAC(secret_, source);
}

bool CookieChecker::CheckMac2(Bytes msg, Bytes source, MonoTime now) {
  if (!IsHandshake(msg)) return false;
  size_t off = Mac1Offset(msg) + kMacSize;
  Mac cookie = CookieFor(source, now);
  Mac want = MAC(cookie, msg.first(off));
  return Equal(want, msg.subspan(off, kMacSize));
}

std::vector<uint8_t> CookieChecker::MakeReply(Bytes msg, Bytes source, MonoTime now) {
  std::vector<uint8_t> out(kCookieReplySize, 0);
  out[0] = static_cast<uint8_t>(MessageType::kCookieReply);
  // Both handshake types carry the sender's index at offset 4.
  std::memcpy(out.data() + kCookieReplyReceiver, msg.data() + kInitiationSender, 4);
  std::array<uint8_t, kXNonceSize> nonce;
  RandomBytes(nonce);
  std::memcpy(out.data() + kCookieReplyNonce, nonce.data(), nonce.size());
  Mac cookie = CookieFor(source, now);
  Bytes mac1 = msg.subspan(Mac1Offset(msg), kMacSize);
  // mac1 of the message being answered is bound into the reply, so the sender must still remember
  // that mac1 to open it.
  XSeal(cookie_key_, nonce, cookie, mac1,
        MutableBytes(out.data() + kCookieReplyCookie, kMacSize + kTagSize));
  return out;
}

Result<std::unique_ptr<Handshake>> Handshake::Make(const StaticIdentity& local,
                                                   const Key& peer_public, const Key& psk) {
  ASSIGN_OR_RETURN(Key ss, DH(local.private_key(), peer_public));
  std::unique_ptr<Handshake> hs(new Handshake());
  hs->local_private_ = local.private_key();
  hs->local_public_ = local.public_key();
  hs->peer_public_ = peer_public;
  hs->psk_ = psk;
  hs->static_static_ = ss;
  hs->peer_mac1_key_ = Hash({Text(kLabelMac1), peer_public});
  hs->peer_cookie_key_ = Hash({Text(kLabelCookie), peer_public});
  Wipe(ss);
  return hs;
}

Handshake::~Handshake() {
  Clear();
  Wipe(local_private_);
  Wipe(psk_);
  Wipe(static_static_);
}

// Both roles share this state, so clearing also drops a handshake in the other role.
// last_sent_mac1_ is left alone, so a cookie reply can still be opened afterwards.
void Handshake::Clear() {
  state_ = State::kNone;
  Wipe(chaining_);
  Wipe(hash_);
  Wipe(ephemeral_private_);
  Wipe(remote_ephemeral_);
}

std::optional<uint32_t> Handshake::pending_index() const {
  if (state_ != State::kInitiationSent) return std::nullopt;
  return local_index_;
}

// Call this once the rest of msg is final, since both MACs cover the bytes before them. mac1 is
// written first because mac2 covers it too.
void Handshake::AddMacs(MutableBytes msg, size_t mac1_offset, MonoTime now) {
  Mac mac1 = MAC(peer_mac1_key_, msg.first(mac1_offset));
  std::memcpy(msg.data() + mac1_offset, mac1.data(), kMacSize);
  last_sent_mac1_ = mac1;
  // Stays zero unless the cookie is younger than 120 seconds: at 119 seconds it is used, at 120 it
  // is not.
  Mac mac2{};
  if (cookie_received_ && now - *cookie_received_ < kCookieLifetime) {
    mac2 = MAC(cookie_, msg.first(mac1_offset + kMacSize));
  }
  std::memcpy(msg.data() + mac1_offset + kMacSize, mac2.data(), kMacSize);
}

Result<std::vector<uint8_t>> Handshake::CreateInitiation(uint32_t local_index, const Timestamp& ts,
                                                         MonoTime now) {
  // Clearing up front means that a DH failure below leaves no handshake pending, not even the
  // previous one.
  Clear();
  std::vector<uint8_t> msg(kInitiationSize, 0);
  msg[0] = static_cast<uint8_t>(MessageType::kInitiation);
  StoreLE32(msg.data() + kInitiationSender, local_index);
  Key c = InitialChaining();
  Key h = Hash({InitialHash(), peer_public_});
  Key e_priv = GeneratePrivateKey();
  Wiper wipe_e{e_priv};
  ASSIGN_OR_RETURN(Key e_pub, PublicKey(e_priv));
  c = Kdf1(c, e_pub);
  std::memcpy(msg.data() + kInitiationEphemeral, e_pub.data(), kKeySize);
  MixHash(h, e_pub);
  ASSIGN_OR_RETURN(Key es, DH(e_priv, peer_public_));
  Key k;
  Wiper wipe_k{k}, wipe_es{es};
  Kdf2(c, es, k);
  MutableBytes sealed_static(msg.data() + kInitiationStatic, kKeySize + kTagSize);
  Seal(k, 0, local_public_, h, sealed_static);
  MixHash(h, sealed_static);
  // Derives a new k, so nonce 0 can serve again for the timestamp without repeating a key and
  // nonce pair.
  Kdf2(c, static_static_, k);
  MutableBytes sealed_ts(msg.data() + kInitiationTimestamp, kTimestampSize + kTagSize);
  Seal(k, 0, ts, h, sealed_ts);
  MixHash(h, sealed_ts);
  AddMacs(msg, kInitiationMac1, now);
  state_ = State::kInitiationSent;
  chaining_ = c;
  hash_ = h;
  ephemeral_private_ = e_priv;
  local_index_ = local_index;
  Wipe(c);
  return msg;
}

Result<std::unique_ptr<Keypair>> Handshake::ConsumeResponse(Bytes msg, MonoTime now) {
  if (TypeOf(msg) != MessageType::kResponse) return ErrMalformed;
  if (state_ != State::kInitiationSent ||
      LoadLE32(msg.data() + kResponseReceiver) != local_index_) {
    return ErrUnexpectedMessage;
  }
  // Work on copies: a forged response must leave the initiation intact for the real one.
  Key e;
  std::memcpy(e.data(), msg.data() + kResponseEphemeral, kKeySize);
  Key c = Kdf1(chaining_, e);
  Key h = hash_;
  Wiper wipe_c{c};
  MixHash(h, e);
  // The responder reaches the same two secrets from its own key halves, ee before se; swapping the
  // steps would change c.
  ASSIGN_OR_RETURN(Key ee, DH(ephemeral_private_, e));
  Wiper wipe_ee{ee};
  c = Kdf1(c, ee);
  ASSIGN_OR_RETURN(Key se, DH(local_private_, e));
  Wiper wipe_se{se};
  c = Kdf1(c, se);
  Key out[3];
  // The outputs are the next chaining key, a value for the transcript and the key of the empty
  // payload. A different psk_ on the other side therefore shows up as a failed Open.
  Kdf(c, psk_, out);
  Wiper wipe_t{out[1]}, wipe_k{out[2]};
  MixHash(h, out[1]);
  uint8_t none[1];
  RETURN_IF_ERROR(Open(out[2], 0, msg.subspan(kResponseEmpty, kTagSize), h, MutableBytes(none, 0)));
  auto kp = std::make_unique<Keypair>();
  Key transport[2];
  Kdf(out[0], {}, transport);
  Wipe(out[0]);
  kp->send_key = transport[0];
  kp->recv_key = transport[1];
  Wipe(transport[0]);
  Wipe(transport[1]);
  kp->local_index = local_index_;
  kp->remote_index = LoadLE32(msg.data() + kResponseSender);
  kp->initiator = true;
  kp->created = now;
  // Only success gets here. The error returns above leave state_ as it was, and after this a
  // repeated response is refused.
  Clear();
  return kp;
}

Error Handshake::ConsumeInitiation(const InitiationStart& start) {
  if (!Equal(start.initiator_static, peer_public_)) return ErrUnexpectedMessage;
  Key c = start.chaining;
  Key k;
  Wiper wipe_c{c}, wipe_k{k};
  Kdf2(c, static_static_, k);
  Timestamp ts;
  RETURN_IF_ERROR(Open(k, 0, start.sealed_timestamp, start.hash, ts));
  // Big-endian TAI64N: byte order is time order.
  if (last_timestamp_ && std::memcmp(ts.data(), last_timestamp_->data(), ts.size()) <= 0) {
    return ErrStaleTimestamp;
  }
  // Nothing below can fail, so an initiation that does not decrypt or is stale cannot disturb a
  // handshake in progress.
  Clear();
  last_timestamp_ = ts;
  state_ = State::kInitiationConsumed;
  chaining_ = c;
  hash_ = start.hash;
  MixHash(hash_, start.sealed_timestamp);
  remote_ephemeral_ = start.initiator_ephemeral;
  remote_index_ = start.sender_index;
  return Error();
}

Result<Handshake::Response> Handshake::CreateResponse(uint32_t local_index, MonoTime now) {
  if (state_ != State::kInitiationConsumed) return ErrUnexpectedMessage;
  std::vector<uint8_t> msg(kResponseSize, 0);
  msg[0] = static_cast<uint8_t>(MessageType::kResponse);
  StoreLE32(msg.data() + kResponseSender, local_index);
  StoreLE32(msg.data() + kResponseReceiver, remote_index_);
  Key e_priv = GeneratePrivateKey();
  Wiper wipe_e{e_priv};
  ASSIGN_OR_RETURN(Key e_pub, PublicKey(e_priv));
  Key c = Kdf1(chaining_, e_pub);
  Key h = hash_;
  Wiper wipe_c{c}, wipe_h{h};
  std::memcpy(msg.data() + kResponseEphemeral, e_pub.data(), kKeySize);
  MixHash(h, e_pub);
  ASSIGN_OR_RETURN(Key ee, DH(e_priv, remote_ephemeral_));
  Wiper wipe_ee{ee};
  c = Kdf1(c, ee);
  ASSIGN_OR_RETURN(Key se, DH(e_priv, peer_public_));
  Wiper wipe_se{se};
  c = Kdf1(c, se);
  Key out[3];
  Kdf(c, psk_, out);
  Wiper wipe_c2{out[0]}, wipe_t{out[1]}, wipe_k{out[2]};
  MixHash(h, out[1]);
  MutableBytes empty(msg.data() + kResponseEmpty, kTagSize);
  Seal(out[2], 0, {}, h, empty);
  AddMacs(msg, kResponseMac1, now);
  Response r;
  r.message = std::move(msg);
  r.keypair = std::make_unique<Keypair>();
  Key transport[2];
  Kdf(out[0], {}, transport);
  // Mirrors ConsumeResponse: the initiator sends with transport[0], so that is our receive key.
  r.keypair->send_key = transport[1];
  r.keypair->recv_key = transport[0];
  Wipe(transport[0]);
  Wipe(transport[1]);
  r.keypair->local_index = local_index;
  r.keypair->remote_index = remote_index_;
  r.keypair->initiator = false;
  r.keypair->created = now;
  // Allows one response per consumed initiation; the error returns above skip this, so another
  // attempt remains possible after a failure.
  Clear();
  return r;
}

Error Handshake::ConsumeCookieReply(Bytes msg, MonoTime now) {
  if (TypeOf(msg) != MessageType::kCookieReply) return ErrMalformed;
  if (!last_sent_mac1_) return ErrUnexpectedMessage;
  std::array<uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), msg.data() + kCookieReplyNonce, nonce.size());
  // A local buffer keeps the stored cookie intact when XOpen fails.
  Mac cookie;
  RETURN_IF_ERROR(
      XOpen(peer_cookie_key_, nonce, msg.subspan(kCookieReplyCookie), *last_sent_mac1_, cookie));
  cookie_ = cookie;
  cookie_received_ = now;
  return Error();
}

}  // namespace cobble::wg
