// Wire layouts of the four WireGuard message types and the little-endian helpers that read and
// write their fields. Every integer field is little-endian; the three bytes after the type are
// zero.
//
// Thread-safety: constants and pure functions.
#ifndef COBBLE_PLATFORM_COMPONENTS_WIREGUARD_WIRE_H_
#define COBBLE_PLATFORM_COMPONENTS_WIREGUARD_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace cobble::wg {

enum class MessageType : uint8_t {
  kInvalid = 0,
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

// Type 1, handshake initiation.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitiationSender = 4;
inline constexpr size_t kInitiationEphemeral = 8;
inline constexpr size_t kInitiationStatic = 40;     // 32 + 16
inline constexpr size_t kInitiationTimestamp = 88;  // 12 + 16
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kInitiationMac2 = 132;

// Type 2, handshake response.
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kResponseSender = 4;
inline constexpr size_t kResponseReceiver = 8;
inline constexpr size_t kResponseEphemeral = 12;
inline constexpr size_t kResponseEmpty = 44;  // tag only
inline constexpr size_t kResponseMac1 = 60;
inline constexpr size_t kResponseMac2 = 76;

// Type 3, cookie reply.
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReplyReceiver = 4;
inline constexpr size_t kCookieReplyNonce = 8;
inline constexpr size_t kCookieReplyCookie = 32;  // 16 + 16

// Type 4, transport data: header, then the sealed, padded inner packet.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportReceiver = 4;
inline constexpr size_t kTransportCounter = 8;
inline constexpr size_t kTransportMinSize = 32;  // header + tag: a keepalive

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The type of `msg`, or kInvalid when its first four bytes are not 1..4 as a little-endian u32
// or its length does not fit the type (fixed sizes for 1..3, at least 32 bytes for 4).
inline MessageType TypeOf(std::span<const uint8_t> msg) {
  if (msg.size() < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) return MessageType::kInvalid;
  switch (msg[0]) {
    case 1:
      return msg.size() == kInitiationSize ? MessageType::kInitiation : MessageType::kInvalid;
    case 2:
      return msg.size() == kResponseSize ? MessageType::kResponse : MessageType::kInvalid;
    case 3:
      return msg.size() == kCookieReplySize ? MessageType::kCookieReply : MessageType::kInvalid;
    case 4:
      return msg.size() >= kTransportMinSize ? MessageType::kTransport : MessageType::kInvalid;
    default:
      return MessageType::kInvalid;
  }
}

}  // namespace cobble::wg

#endif  // COBBLE_PLATFORM_COMPONENTS_WIREGUARD_WIRE_H_
