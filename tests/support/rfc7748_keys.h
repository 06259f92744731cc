// The X25519 test vectors of RFC 7748 section 6.1, in lower-case hex: Alice's and Bob's key
// pairs and the secret they share. Published keys, for tests only.
#ifndef COBBLE_TESTS_SUPPORT_RFC7748_KEYS_H_
#define COBBLE_TESTS_SUPPORT_RFC7748_KEYS_H_

// Also as literals, so that a key text ("privkey:" + hex) can be spelled from them at compile time.
#define COBBLE_RFC7748_ALICE_PRIVATE \
  "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
#define COBBLE_RFC7748_ALICE_PUBLIC \
  "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
#define COBBLE_RFC7748_BOB_PRIVATE \
  "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"
#define COBBLE_RFC7748_BOB_PUBLIC \
  "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"

namespace cobble::testsupport {

inline constexpr char kAlicePrivateHex[] = COBBLE_RFC7748_ALICE_PRIVATE;
inline constexpr char kAlicePublicHex[] = COBBLE_RFC7748_ALICE_PUBLIC;
inline constexpr char kBobPrivateHex[] = COBBLE_RFC7748_BOB_PRIVATE;
inline constexpr char kBobPublicHex[] = COBBLE_RFC7748_BOB_PUBLIC;
inline constexpr char kSharedSecretHex[] =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

}  // namespace cobble::testsupport

#endif  // COBBLE_TESTS_SUPPORT_RFC7748_KEYS_H_
