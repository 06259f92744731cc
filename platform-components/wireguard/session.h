// Transport sessions: the keypair a handshake yields, its send counter and receive replay
// window, and the sealing and opening of type-4 transport messages.
//
// Thread-safety: a Keypair is not synchronised; its owner (the Device) serialises access. The
// free functions are pure apart from the Keypair they are given.
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_SESSION_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_SESSION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform-components/wireguard/crypto.h"

namespace cobble::wg {

// Counters at or past this value are never sent or accepted: 2^64 - 2^13 - 1 keeps a full
// replay window of headroom below the point where the 64-bit nonce would wrap.
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
// Inner MTU of the tunnel: a 1500-byte underlay less 80 bytes of IPv6, UDP and message header.
inline constexpr size_t kDefaultMTU = 1420;

// The keypair has sent kRejectAfterMessages messages and may send no more.
inline const Error ErrKeypairExhausted = Error::New("wireguard: keypair send counter exhausted");
// A transport message repeated a counter already seen or fell behind the replay window.
inline const Error ErrReplay = Error::New("wireguard: replayed or too old transport counter");
// A message is malformed: wrong type, length or inner IP header.
inline const Error ErrMalformed = Error::New("wireguard: malformed message");

// A sliding window of recently accepted receive counters: accepts a counter above the highest
// seen, or one inside the window not seen before; rejects duplicates, counters more than
// kWindow below the highest, and counters at or past kRejectAfterMessages.
class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 8192;
  static constexpr uint64_t kWordBits = 64;
  // One word of the ring is always the one being filled, so this much history is exact.
  static constexpr uint64_t kWindow = kBits - kWordBits;

  // Whether Accept(counter) would succeed; changes nothing. Used to drop stale messages before
  // spending a decryption on them.
  bool Check(uint64_t counter) const;
  // Records `counter`; false (and no change) when it must be rejected. Call only after the
  // message authenticated, so forged counters cannot move the window.
  bool Accept(uint64_t counter);

 private:
  static constexpr size_t kWords = kBits / kWordBits;
  std::array<uint64_t, kWords> bitmap_{};
  uint64_t greatest_ = 0;
  bool any_ = false;
};

// Directional transport keys and the state that goes with them. Keys are wiped on destruction.
struct Keypair {
  Key send_key{};
  Key recv_key{};
  uint32_t local_index = 0;   // the index we chose; peers put it in messages to us
  uint32_t remote_index = 0;  // the index the peer chose; we put it in messages to it
  bool initiator = false;     // true when we initiated the handshake that made it
  MonoTime created{};
  uint64_t send_counter = 0;  // next counter to send
  ReplayWindow replay;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();
};

// The plaintext length after padding `len` bytes to a multiple of 16, never past `mtu` (a
// packet already longer than `mtu` is not padded).
size_t PaddedLength(size_t len, size_t mtu);

// Seals `packet` (empty for a keepalive) into a transport message for the peer, using and
// advancing kp.send_counter. Replaces the contents of *out. ErrKeypairExhausted when the counter
// has reached kRejectAfterMessages (nothing is written then).
Error SealTransport(Keypair& kp, Bytes packet, size_t mtu, std::vector<uint8_t>* out);

// Opens transport message `msg` addressed to kp.local_index (the caller looked the index up).
// Writes the padded plaintext (empty for a keepalive) to *plaintext. ErrMalformed for a message
// that is not a transport message, ErrReplay for a counter the window rejects, ErrDecrypt when
// it does not authenticate; the window changes only on success.
Error OpenTransport(Keypair& kp, Bytes msg, std::vector<uint8_t>* plaintext);

// The length of the IP packet at the start of padded plaintext `p`: IPv4 total length or IPv6
// payload length + 40. ErrMalformed when the version is neither 4 nor 6 or the header claims
// more bytes than `p` holds.
Result<size_t> IPPacketLength(Bytes p);

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_SESSION_H_
