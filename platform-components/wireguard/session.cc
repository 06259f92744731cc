/*
 * Encrypts and decrypts WireGuard data messages with an established Keypair. SealTransport pads,
 * numbers and encrypts a packet; OpenTransport checks the counter, decrypts, then records the
 * counter in the ReplayWindow. IPPacketLength reads the IP header to tell how much of a padded
 * plaintext is the packet itself.
 */
#include "platform-components/wireguard/session.h"

#include <algorithm>
#include <cstring>

#include "platform-components/wireguard/wire.h"

namespace cobble::wg {

bool ReplayWindow::Check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > greatest_) return true;
  if (greatest_ - counter >= kWindow) return false;
  uint64_t word = bitmap_[(counter / kWordBits) % kWords];
  return (word & (uint64_t{1} << (counter % kWordBits))) == 0;
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (!Check(counter)) return false;
  if (!any_ || counter > greatest_) {
    // Clear the words between the old top word and the new one: their bits belonged to
    // counters a full ring ago. Once the gap spans the ring, every word is cleared.
    uint64_t top = any_ ? greatest_ / kWordBits : 0;
    // If the old top is in word 2 and the new one in word 4, words 3 and 4 are cleared.
    uint64_t gap = std::min<uint64_t>(counter / kWordBits - top, kWords);
    if (!any_) gap = kWords;
    for (uint64_t i = 1; i <= gap; ++i) bitmap_[(top + i) % kWords] = 0;
    greatest_ = counter;
    any_ = true;
  }
  bitmap_[(counter / kWordBits) % kWords] |= uint64_t{1} << (counter % kWordBits);
  return true;
}

Keypair::~Keypair() {
  Wipe(send_key);
  Wipe(recv_key);
}

// Rounds up to a multiple of 16 without letting padding pass mtu: with mtu 1420, 100 gives 112 and
// 1415 gives 1420, not 1424. A packet already above mtu keeps its length, so 1500 stays 1500.
size_t PaddedLength(size_t len, size_t mtu) {
  size_t padded = (len + 15) / 16 * 16;
  if (padded > mtu) padded = std::max(len, mtu);
  return padded;
}

Error SealTransport(Keypair& kp, Bytes packet, size_t mtu, std::vector<uint8_t>* out) {
  if (kp.send_counter >= kRejectAfterMessages) return ErrKeypairExhausted;
  // Advanced before sealing, so a counter is not used twice with the same key.
  const uint64_t counter = kp.send_counter++;
  const size_t padded = PaddedLength(packet.size(), mtu);
  out->assign(kTransportHeaderSize + padded + kTagSize, 0);
  uint8_t* p = out->data();
  p[0] = static_cast<uint8_t>(MessageType::kTransport);
  StoreLE32(p + kTransportReceiver, kp.remote_index);
  StoreLE64(p + kTransportCounter, counter);
  if (!packet.empty()) std::memcpy(p + kTransportHeaderSize, packet.data(), packet.size());
  MutableBytes body(p + kTransportHeaderSize, padded + kTagSize);
  Seal(kp.send_key, counter, body.first(padded), {}, body);
  return Error();
}

Error OpenTransport(Keypair& kp, Bytes msg, std::vector<uint8_t>* plaintext) {
  if (TypeOf(msg) != MessageType::kTransport) return ErrMalformed;
  const uint64_t counter = LoadLE64(msg.data() + kTransportCounter);
  // Recording the counter waits until Open has authenticated the message; otherwise a forged
  // counter could push the window forward and shut out genuine packets.
  if (!kp.replay.Check(counter)) return ErrReplay;
  Bytes sealed = msg.subspan(kTransportHeaderSize);
  plaintext->resize(sealed.size() - kTagSize);
  RETURN_IF_ERROR(Open(kp.recv_key, counter, sealed, {}, *plaintext));
  // Check passed above and nothing else touched the window since, so this cannot fail; it is
  // still the authoritative test.
  if (!kp.replay.Accept(counter)) return ErrReplay;
  return Error();
}

Result<size_t> IPPacketLength(Bytes p) {
  if (p.empty()) return ErrMalformed;
  size_t len = 0;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return ErrMalformed;
      len = size_t{p[2]} << 8 | p[3];
      if (len < 20) return ErrMalformed;
      break;
    case 6:
      if (p.size() < 40) return ErrMalformed;
      // The IPv6 field leaves out the 40-byte header, while the IPv4 field above is the total
      // length: a payload of 64 gives 104.
      len = (size_t{p[4]} << 8 | p[5]) + 40;
      break;
    default:
      return ErrMalformed;
  }
  if (len > p.size()) return ErrMalformed;
  return len;
}

}  // namespace cobble::wg
