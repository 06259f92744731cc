/*
 * Compares the crypto functions with fixed expected values, so that a changed constant, byte order
 * or digest length shows up as a different hex string. Inputs are built from hex text or counting
 * byte ranges, and results are compared as lower-case hex. Where an operation has an inverse or a
 * second party, the tests also go round: seal then open, and both sides of a key agreement.
 * Failure cases check for the exact error value, since callers tell ErrBadKey and ErrDecrypt
 * apart.
 */
#include "platform-components/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/rfc7748_keys.h"

namespace cobble::wg {
namespace {

// Takes two digits at a time, so an odd last digit is ignored: "abc" gives the single byte 0xab.
// std::stoi throws when a pair does not start with a hex digit, which fails the test.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class T>
std::string ToHex(const T& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // Reading each element as uint8_t keeps both table indexes within 0..15: 0xa7 gives 10 and 7,
  // hence "a7".
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// `hex` must decode to at most 32 bytes, because the copy runs for the decoded length. Shorter
// text leaves the remaining bytes zero.
Key KeyFromHex(std::string_view hex) {
  Key k{};
  auto v = FromHex(hex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Borrows the characters without copying them or adding a terminating NUL, so the text must
// outlive the returned span.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Counts up modulo 256: Range(0xa0, 32) is a0, a1, ... bf.
std::vector<uint8_t> Range(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Reference values below were computed independently with Python's hashlib, hmac and the
// cryptography package, or come from RFC 7748 and the XChaCha20 draft.

TEST(CryptoTest, HashChainStartsFromTheProtocolConstants) {
  Key c0 = Hash({Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(ToHex(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  // The first hash is an input of the second, so a single changed byte in either string changes
  // h0.
  Key h0 = Hash({c0, Text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  EXPECT_EQ(ToHex(h0), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(CryptoTest, Blake2FamilyMatchesReferenceValues) {
  const auto key = Range(0, 32);
  const auto data = Range(0xa0, 32);
  EXPECT_EQ(ToHex(Hash({data})),
            "22276e018234d709744bf5b92772be872601e1971c70d1736011c46cfb4cf64e");
  // Split input hashes as the concatenation.
  EXPECT_EQ(Hash({Bytes(data).first(5), Bytes(data).subspan(5)}), Hash({data}));
  // 200 bytes span several 64-byte BLAKE2s blocks (3 * 64 + 8), which the 32-byte input above does
  // not.
  EXPECT_EQ(ToHex(Hash({std::vector<uint8_t>(200, 0)})),
            "3c94fdf9c93a0d2f4e63bfd0e4a181dfb7ad5dc6e1e479cf9f8f1cb2b22d93ae");
  // Keyed BLAKE2s with a 16-byte digest, 32-byte key (mac1) and 16-byte key (mac2).
  EXPECT_EQ(ToHex(MAC(key, data)), "ec074080f1671aac54d14331ea179a3a");
  // BLAKE2s mixes the key length into its initial state, so a 16-byte key is not the same as that
  // key padded with zeros.
  EXPECT_EQ(ToHex(MAC(Bytes(key).first(16), data)), "d3d376b612f1636f0981a5f16932949a");
  Key k = KeyFromHex(ToHex(key));
  EXPECT_EQ(ToHex(Hmac(k, data)),
            "aab8efb2ae1574b076f0b5eb3f677e96a3cceaf35f65ef7e1cc353667ac7ae79");
}

TEST(CryptoTest, KdfMatchesReferenceValues) {
  Key k = KeyFromHex(ToHex(Range(0, 32)));
  Key out[3];
  // The length of the array selects how many outputs are derived, here three and below two.
  Kdf(k, Range(0xa0, 32), out);
  EXPECT_EQ(ToHex(out[0]), "9d01113b74478ba15419224ba266980acc1510807a277a10187e0fd4b26f022a");
  EXPECT_EQ(ToHex(out[1]), "60bb1d2c4422248ac29b056edfd1e200431aab15b1a0a608ead5b7681a27f538");
  EXPECT_EQ(ToHex(out[2]), "a4ac0f828df6dcde75e17f7a3e2c114c2680678aead098ab9fbf3352775a82df");
  // The transport keys come from an empty input.
  Key two[2];
  Kdf(k, {}, two);
  EXPECT_EQ(ToHex(two[0]), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
  EXPECT_EQ(ToHex(two[1]), "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd");
}

TEST(CryptoTest, X25519MatchesRfc7748AndRejectsBadKeys) {
  Key alice = KeyFromHex(testsupport::kAlicePrivateHex);
  Key bob_pub = KeyFromHex(testsupport::kBobPublicHex);
  auto pub = PublicKey(alice);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(ToHex(*pub), testsupport::kAlicePublicHex);
  auto shared = DH(alice, bob_pub);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(ToHex(*shared), testsupport::kSharedSecretHex);

  EXPECT_TRUE(Is(PublicKey(Key{}).err(), ErrBadKey));
  EXPECT_TRUE(Is(DH(Key{}, bob_pub).err(), ErrBadKey));
  // Low-order points give an all-zero secret.
  Key one{};
  // Keys are little-endian, so this is the point u = 1. It has order 4 and u = 0 has order 2; a
  // clamped private key is a multiple of 8, so both products vanish whatever the key.
  one[0] = 1;
  EXPECT_TRUE(Is(DH(alice, Key{}).err(), ErrBadKey));
  EXPECT_TRUE(Is(DH(alice, one).err(), ErrBadKey));

  // Generated keys agree from both sides.
  Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
  // Dereferencing PublicKey without a check holds here because clamping sets a high bit, so a
  // generated key is never all zero.
  auto ab = DH(a, *PublicKey(b));
  auto ba = DH(b, *PublicKey(a));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
}

TEST(CryptoTest, AeadUsesTheLittleEndianCounterNonce) {
  Key k = KeyFromHex(ToHex(Range(0, 32)));
  std::string_view msg = "hello wireguard";
  std::vector<uint8_t> sealed(msg.size() + kTagSize);
  // Eight different counter bytes expose a wrong byte order: the nonce must be four zero bytes,
  // then 08 07 06 05 04 03 02 01.
  Seal(k, 0x0102030405060708ULL, Text(msg), Text("ad"), sealed);
  EXPECT_EQ(ToHex(sealed), "982cc188c4199d7116ce4db9120a0530cb9a4e8b1b80adc5c1079c2bfbe8ee");

  std::vector<uint8_t> opened(msg.size());
  ASSERT_TRUE(Open(k, 0x0102030405060708ULL, sealed, Text("ad"), opened).ok());
  EXPECT_EQ(std::string(opened.begin(), opened.end()), msg);

  std::vector<uint8_t> tag(kTagSize);
  // With no plaintext the output is the 16-byte tag alone, the form a keepalive takes.
  Seal(k, 0, {}, {}, tag);
  EXPECT_EQ(ToHex(tag), "10324f800a160bd9a1794255be7ec29d");

  struct Case {
    const char* name;
    uint64_t counter;
    std::string_view ad;
    size_t flip;  // byte to corrupt, or npos
  };
  const Case cases[] = {
      {"wrong counter", 1, "ad", std::string_view::npos},
      {"wrong ad", 0x0102030405060708ULL, "xx", std::string_view::npos},
      {"corrupt body", 0x0102030405060708ULL, "ad", 3},
      {"corrupt tag", 0x0102030405060708ULL, "ad", sealed.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one corruption does not carry over into the next.
    auto bad = sealed;
    if (c.flip != std::string_view::npos) bad[c.flip] ^= 1;
    EXPECT_TRUE(Is(Open(k, c.counter, bad, Text(c.ad), opened), ErrDecrypt));
  }
  // Five bytes cannot hold a 16-byte tag, and an unsigned size minus 16 would wrap. Short input
  // must come back as the ordinary ErrDecrypt.
  EXPECT_TRUE(Is(Open(k, 0, Bytes(sealed).first(5), {}, opened), ErrDecrypt));

  // In place, as the transport path uses it.
  std::vector<uint8_t> buf(sealed);
  ASSERT_TRUE(Open(k, 0x0102030405060708ULL, buf, Text("ad"), buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg.size()), msg);
}

TEST(CryptoTest, XAeadMatchesTheDraftVector) {
  Key k = KeyFromHex(ToHex(Range(0x80, 32)));
  std::array<uint8_t, kXNonceSize> nonce;
  auto n = Range(0x40, 24);
  std::copy(n.begin(), n.end(), nonce.begin());
  std::string_view pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(pt.size() + kTagSize);
  XSeal(k, nonce, Text(pt), ad, out);
  EXPECT_EQ(ToHex(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3"
            "a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2b"
            "c369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8"
            "780acf49");
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(XOpen(k, nonce, out, ad, back).ok());
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
  // One flipped ciphertext bit must be enough to fail the tag.
  out[0] ^= 1;
  EXPECT_TRUE(Is(XOpen(k, nonce, out, ad, back), ErrDecrypt));
}

TEST(CryptoTest, Tai64nIsBigEndianAndOrdered) {
  using namespace std::chrono;
  // The sum is in nanoseconds and converts implicitly only if system_clock ticks at least that
  // finely, as it does in libstdc++.
  system_clock::time_point t{seconds(1700000000) + nanoseconds(123456789)};
  Timestamp ts = Tai64n(t);
  // 0x400000000000000a + 1700000000 = 0x400000006553f10a; 123456789 = 0x075bcd15.
  EXPECT_EQ(ToHex(ts), "400000006553f10a075bcd15");
  Timestamp later = Tai64n(t + nanoseconds(1));
  // std::array compares byte by byte from the front, which matches time order only because both
  // fields are big-endian.
  EXPECT_LT(ts, later);
  // The right side is exactly 1700000001 s with zero nanoseconds, so the seconds must outweigh a
  // smaller nanosecond field.
  EXPECT_LT(later, Tai64n(t + seconds(1) - nanoseconds(123456789)));
}

TEST(CryptoTest, ConstantTimeHelpers) {
  auto a = Range(1, 8), b = Range(1, 8);
  EXPECT_TRUE(Equal(a, b));
  // The difference sits in the top bit of the last byte, where a comparison that stops early would
  // miss it.
  b[7] ^= 0x80;
  EXPECT_FALSE(Equal(a, b));
  EXPECT_FALSE(Equal(a, Bytes(a).first(7)));
  EXPECT_TRUE(IsZero(std::vector<uint8_t>(5, 0)));
  EXPECT_FALSE(IsZero(a));
  Wipe(a);
  EXPECT_TRUE(IsZero(a));
}

}  // namespace
}  // namespace cobble::wg
