/*
 * Tests the node key texts, public key derivation and tunnel addresses against fixed vectors.
 * Private keys go from text through ParsePrivateKey and PublicKeyOf back to text, so parser,
 * derivation and formatters are checked as one chain. Rejection tables change one valid key text
 * in one way at a time, and addresses are compared with a digest computed separately in the test.
 */
#include "platform-components/tunneladdr/nodekey.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "tests/support/rfc7748_keys.h"

namespace cobble::tunneladdr {
namespace {

// RFC 7748 section 6.1.
constexpr auto& kAlicePrivate = testsupport::kAlicePrivateHex;
constexpr auto& kAlicePublic = testsupport::kAlicePublicHex;
constexpr auto& kBobPrivate = testsupport::kBobPrivateHex;
constexpr auto& kBobPublic = testsupport::kBobPublicHex;

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(NodeKeyTest, PublicKeyMatchesX25519Vectors) {
  struct Case {
    const char* name;
    std::string private_text;
    const char* private_hex;  // what FormatPrivateKey writes back
    const char* public_hex;
  };
  // The last row feeds upper-case digits but expects lower case back, since formatting does not
  // keep the case of the input.
  const Case cases[] = {
      {"alice", std::string("privkey:") + kAlicePrivate, kAlicePrivate, kAlicePublic},
      {"bob", std::string("privkey:") + kBobPrivate, kBobPrivate, kBobPublic},
      {"upper-case private hex", "privkey:" + Upper(kAlicePrivate), kAlicePrivate, kAlicePublic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Key> priv = ParsePrivateKey(c.private_text);
    ASSERT_TRUE(priv.ok()) << priv.err().Text();
    Result<Key> pub = PublicKeyOf(*priv);
    ASSERT_TRUE(pub.ok()) << pub.err().Text();
    EXPECT_EQ(FormatPublicKey(*pub), std::string("nodekey:") + c.public_hex);
    EXPECT_EQ(FormatPrivateKey(*priv), std::string("privkey:") + c.private_hex);
  }
}

TEST(NodeKeyTest, MalformedPrivateKeyTextIsRejectedWithoutEcho) {
  const std::string hex = kAlicePrivate;
  struct Case {
    const char* name;
    std::string text;
  };
  // Dropping the first digit and adding "g" restores the length to 64, so that row can fail only
  // on the digit check, not on the size. The all-zero row has a perfect shape and fails on the
  // value alone.
  const Case cases[] = {
      {"empty", ""},
      {"no prefix", hex},
      {"public prefix", "nodekey:" + hex},
      {"upper-case prefix", "PRIVKEY:" + hex},
      {"63 digits", "privkey:" + hex.substr(1)},
      {"65 digits", "privkey:" + hex + "0"},
      {"non-hex digit", "privkey:" + hex.substr(1) + "g"},
      {"trailing newline", "privkey:" + hex + "\n"},
      {"all zero", "privkey:" + std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Key> got = ParsePrivateKey(c.text);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.err().Text().rfind("tunneladdr: ", 0), 0u) << got.err().Text();
    // Looks for 16 digits from inside the key, which also survive in the rows that drop the first
    // digit, so an error quoting the input would be caught.
    EXPECT_EQ(got.err().Text().find(hex.substr(8, 16)), std::string::npos) << got.err().Text();
  }
}

// Passes the key as bytes because ParsePrivateKey would already refuse its text; PublicKeyOf needs
// its own check.
TEST(NodeKeyTest, AllZeroKeyHasNoPublicKey) {
  Result<Key> pub = PublicKeyOf(Key{});
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.err().Text(), "tunneladdr: private key is all zeros");
}

TEST(NodeKeyTest, PublicKeyTextIsStrictlyLowerCase) {
  const std::string text = std::string("nodekey:") + kAlicePublic;
  Result<Key> key = ParsePublicKey(text);
  ASSERT_TRUE(key.ok()) << key.err().Text();
  EXPECT_EQ(FormatPublicKey(*key), text);
  // In turn: upper-case digits, the private prefix, and two digits too few. Upper is applied to
  // the digits only, so the prefix stays correct in the first.
  for (const std::string& bad :
       {"nodekey:" + Upper(kAlicePublic), std::string("privkey:") + kAlicePublic,
        std::string("nodekey:") + std::string(kAlicePublic).substr(2)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePublicKey(bad).ok());
  }
}

TEST(NodeKeyTest, NewPrivateKeysAreDistinctAndUsable) {
  Result<Key> a = NewPrivateKey();
  Result<Key> b = NewPrivateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(PublicKeyOf(*a).ok());
  // A fresh key must survive the trip through its own text form.
  EXPECT_TRUE(ParsePrivateKey(FormatPrivateKey(*a)).ok());
}

TEST(TunnelIPv6Test, IsFdThenDigestPrefix) {
  struct Case {
    const char* name;
    Key key;
    const char* want_text;  // from an independent SHA-256 implementation
  };
  Result<Key> alice = ParsePublicKey(std::string("nodekey:") + kAlicePublic);
  ASSERT_TRUE(alice.ok());
  // The first group pair shows the layout: fd, then digest bytes 30 0c 9c, printed as fd30:c9c
  // because leading zeros in a group are dropped.
  const Case cases[] = {
      {"alice", *alice, "fd30:c9c:9603:b92a:4b39:ed39:58bf:9240"},
      {"zero key", Key{}, "fd66:687a:adf8:62bd:776c:8fc1:8b8e:9f8e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(c.key.data(), c.key.size(), digest, &len, EVP_sha256(), nullptr), 1);
    std::array<uint8_t, 16> want{};
    want[0] = 0xfd;
    // Copies 15 digest bytes behind the leading 0xfd, filling want[1] to want[15].
    std::copy(digest, digest + 15, want.begin() + 1);
    EXPECT_EQ(TunnelIPv6(c.key), want);
    EXPECT_EQ(TunnelIPv6Text(c.key), c.want_text);
    // Parsing the expected text back proves that the fixed string and the computed bytes name the
    // same address, independently of TunnelIPv6Text.
    std::array<uint8_t, 16> parsed{};
    ASSERT_EQ(inet_pton(AF_INET6, c.want_text, parsed.data()), 1);
    EXPECT_EQ(parsed, want);
  }
}

}  // namespace
}  // namespace cobble::tunneladdr
