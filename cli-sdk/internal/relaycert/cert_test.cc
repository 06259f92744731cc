/*
 * Checks Parse and the time rules of Cert against certificates signed on the spot by a shared test
 * authority. LeafWith turns a list of URIs and a validity into PEM text, which goes through Parse
 * and is compared field by field or by error text. Where the encoding itself matters, DERof
 * unwraps such a leaf and PEMof wraps the altered bytes again. The renewal and usability tests
 * skip parsing and fill a Cert by hand. Times are fixed instants passed in as arguments, so no
 * outcome here depends on the wall clock.
 */
#include "cli-sdk/internal/relaycert/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli-sdk/internal/relaycert/testing/certs.h"

namespace cobble {
// Failure messages show times as text.
inline void PrintTo(const Time& t, std::ostream* os) { *os << t.RFC3339Nano(); }
}  // namespace cobble

namespace cobble::relaycert {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Time kTen = Time::Unix(1767261600, 0);  // 2026-01-01T10:00:00Z
// Two hours after kTen, so a certificate valid from kTen to kTwelve has its renewal point at
// exactly 11:00, kTen plus kHour.
const Time kTwelve = kTen.Add(2 * kHour);

// Built at first use and then shared by the tests. Its own validity does not limit the leaves:
// Parse never compares a leaf with its issuer, so a test may issue one that starts in 1950.
const certs::CA& TestCA() {
  static const certs::CA* ca = [] {
    Result<certs::CA> made =
        certs::CA::New("relaycert test CA", kTen.Add(-kHour * 24), kTen.Add(kHour * 24 * 365));
    EXPECT_TRUE(made.ok()) << made.err().Text();
    // Never deleted, so the authority stays valid until the process ends and no destructor runs at
    // exit.
    return new certs::CA(std::move(made).value());
  }();
  return *ca;
}

// Issues one leaf with these URIs as its names. When issuing fails, the expectation records it and
// the empty string returned is then refused by Parse as "not a PEM certificate".
std::string LeafWith(std::vector<std::string> uris, Time from = kTen, Time to = kTwelve) {
  certs::Leaf leaf;
  leaf.uris = std::move(uris);
  leaf.not_before = from;
  leaf.not_after = to;
  Result<std::string> pem = TestCA().Issue(leaf);
  EXPECT_TRUE(pem.ok()) << pem.err().Text();
  return pem.value_or("");
}

TEST(ParseTest, ReadsNamesFromURIs) {
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    const char* device;
    const char* org;
    const char* node;
  };
  const Case cases[] = {
      {"all three",
       {"cobble://device/d1", "cobble://org/o1", "cobble://node/nodekey:ab"},
       "d1",
       "o1",
       "nodekey:ab"},
      {"no node name", {"cobble://device/d1", "cobble://org/o1"}, "d1", "o1", ""},
      {"scheme in upper case", {"COBBLE://device/d1", "Cobble://org/o1"}, "d1", "o1", ""},
      {"host in upper case ignored",
       {"cobble://device/d1", "cobble://org/o1", "cobble://DEVICE/d2", "cobble://Node/n"},
       "d1",
       "o1",
       ""},
      {"later URI wins",
       {"cobble://device/d1", "cobble://org/o1", "cobble://device/d2", "cobble://org/o2"},
       "d2",
       "o2",
       ""},
      {"percent-decoded, one slash removed",
       {"cobble://device/a%2Fb", "cobble://org//o1", "cobble://node/nodekey%3Aab"},
       "a/b",
       "/o1",
       "nodekey:ab"},
      {"query and fragment are not the value",
       {"cobble://device/d1?x=1", "cobble://org/o1#frag"},
       "d1",
       "o1",
       ""},
      {"other schemes and hosts ignored",
       {"https://device/x", "spiffe://org/x", "cobble://team/t", "cobble://device/d1",
        "cobble://org/o1", "urn:cobble:node"},
       "d1",
       "o1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pem = LeafWith(c.uris);
    Result<Cert> cert = Parse(pem);
    // Stops the whole test at the first case that does not parse, since the fields below can only
    // be read from a successful result.
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    EXPECT_EQ(cert->DeviceID, c.device);
    EXPECT_EQ(cert->OrgID, c.org);
    EXPECT_EQ(cert->NodeKey, c.node);
    EXPECT_EQ(cert->PEM, pem);
  }
}

TEST(ParseTest, RejectsWhatIsNotARelayCertificate) {
  // The BEGIN and END lines are well formed but the body does not decode, so PEM_read_bio finds no
  // block and the failure is reported before any DER is read.
  std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string good = LeafWith({"cobble://device/d1", "cobble://org/o1"});
  struct Case {
    const char* name;
    std::string text;
    const char* error_prefix;
  };
  // A private key ahead of a good certificate still fails because only the first block is looked
  // at. In the escape case 'z' is no hex digit, and ParseURI's error makes Parse fail instead of
  // the URI being skipped like one of a foreign scheme.
  const Case cases[] = {
      {"empty", "", "relaycert: not a PEM certificate"},
      {"no PEM at all", "hello", "relaycert: not a PEM certificate"},
      {"another block type first", TestCA().KeyPEM() + good, "relaycert: not a PEM certificate"},
      {"broken base64 in the block", bad_base64, "relaycert: not a PEM certificate"},
      {"DER that is no certificate",
       "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n",
       "relaycert: parse leaf: "},
      {"malformed escape in a cobble URI", LeafWith({"cobble://device/%zz", "cobble://org/o1"}),
       "relaycert: parse leaf: "},
      {"no org", LeafWith({"cobble://device/d1", "cobble://node/n"}),
       "relaycert: leaf names no device and org"},
      {"no device", LeafWith({"cobble://org/o1"}), "relaycert: leaf names no device and org"},
      {"no names at all", LeafWith({}), "relaycert: leaf names no device and org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Cert> cert = Parse(c.text);
    ASSERT_FALSE(cert.ok());
    EXPECT_THAT(cert.err().Text(), StartsWith(c.error_prefix));
  }
}

TEST(ParseTest, KeepsTheWholeTextAndTheLeafValidityEvenWhenExpired) {
  Time from = kTen.Add(-kHour * 24 * 30);
  Time to = kTen.Add(-kHour * 24);
  Result<std::string> chain = certs::IssueRelayCert(TestCA(), "d1", "o1", "nodekey:ab", from, to);
  ASSERT_TRUE(chain.ok()) << chain.err().Text();
  // The PEM reader skips the text before the first BEGIN line, but Parse stores its input whole,
  // so that text must come back in PEM.
  Result<Cert> cert = Parse("leading text\n" + *chain);
  ASSERT_TRUE(cert.ok()) << cert.err().Text();
  EXPECT_EQ(cert->PEM, "leading text\n" + *chain);
  EXPECT_EQ(cert->NotBefore, from);
  EXPECT_EQ(cert->NotAfter, to);
  // The key matches and the certificate is present, so the validity that ended a day before kTen
  // is the sole reason for the refusal.
  EXPECT_FALSE(cert->Usable(kTen, "nodekey:ab"));
}

// The DER of the first PEM block of `pem`, and a "CERTIFICATE" PEM block around `der`.
std::string DERof(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so `pem` has to stay alive
  // and unchanged until BIO_free.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EXPECT_EQ(PEM_read_bio(in, &name, &header, &data, &len), 1);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  // PEM_read_bio allocates these three buffers and hands them to the caller; the bytes were copied
  // into `der` above, so they can go now.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(in);
  return der;
}

std::string PEMof(const std::string& der) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* text = nullptr;
  // `text` points into the BIO's own buffer and has no terminating zero, so the string is built
  // from pointer and length before the BIO is freed.
  long n = BIO_get_mem_data(out, &text);
  std::string pem(text, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

TEST(ParseTest, ReadsBothTimeFormsAndOnlyURINames) {
  // UTCTime has two year digits, and TimeOf puts 50 and up in the 1900s and anything lower in the
  // 2000s: "50" becomes 1950, "49" becomes 2049. These are the two ends of that range, and one
  // second past y2049 the four-digit form takes over.
  const Time y1950 = Time::Unix(-631152000, 0);  // 1950-01-01T00:00:00Z, UTCTime "50..."
  const Time y2049 = Time::Unix(2524607999, 0);  // 2049-12-31T23:59:59Z, UTCTime "49..."
  const Time y2050 = Time::Unix(2524608000, 0);  // 2050-01-01T00:00:00Z, GeneralizedTime
  const Time leap = Time::Unix(1709164800, 0);   // 2024-02-29T00:00:00Z
  struct Case {
    const char* name;
    Time from, to;
  };
  const Case cases[] = {
      {"UTCTime in both centuries", y1950, y2049},
      {"GeneralizedTime", y2049, y2050},
      {"a leap day", leap, kTwelve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    certs::Leaf leaf;
    leaf.uris = {"cobble://device/d1", "cobble://org/o1", "cobble://node/nodekey:ab"};
    // DNS and IP names share the extension with the URIs under other tags; ApplyURINames must step
    // over them and still find the three cobble names.
    leaf.dns_names = {"localhost"};
    leaf.ip_addresses = {"127.0.0.1"};
    leaf.not_before = c.from;
    leaf.not_after = c.to;
    Result<std::string> pem = TestCA().Issue(leaf);
    ASSERT_TRUE(pem.ok()) << pem.err().Text();
    Result<Cert> cert = Parse(*pem);
    ASSERT_TRUE(cert.ok()) << cert.err().Text();
    EXPECT_EQ(cert->NotBefore, c.from);
    EXPECT_EQ(cert->NotAfter, c.to);
    EXPECT_EQ(cert->DeviceID, "d1");
    EXPECT_EQ(cert->OrgID, "o1");
    EXPECT_EQ(cert->NodeKey, "nodekey:ab");
  }
}

TEST(ParseTest, RejectsDERThatIsNotExactlyOneCertificate) {
  const std::string der = DERof(LeafWith({"cobble://device/d1", "cobble://org/o1"}));
  // Proves that unwrapping and rewrapping alone leaves an acceptable certificate, so the failures
  // below come from the changed bytes.
  ASSERT_TRUE(Parse(PEMof(der)).ok());
  struct Case {
    const char* name;
    std::string der;
    const char* error;
  };
  // With an extra byte the outer SEQUENCE still reads completely and one byte is left over, hence
  // "trailing data". With the last byte cut off, its length claims one more byte than remains, so
  // Next returns nothing and the certificate is malformed.
  const Case cases[] = {
      {"trailing byte", der + std::string(1, '\0'), "relaycert: parse leaf: x509: trailing data"},
      {"truncated", der.substr(0, der.size() - 1),
       "relaycert: parse leaf: x509: malformed certificate"},
      {"long form of a short length", "\x30\x81\x03\x02\x01\x00",
       "relaycert: parse leaf: x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Cert> cert = Parse(PEMof(c.der));
    ASSERT_FALSE(cert.ok());
    EXPECT_EQ(cert.err().Text(), c.error);
  }
}

TEST(CertTest, RenewAtIsTheTruncatedMiddleOfTheValidity) {
  Cert cert;
  cert.PEM = "x";
  cert.NotBefore = Time::Unix(100, 0);
  // Three nanoseconds of validity halve to 1.5, which is cut to 1.
  cert.NotAfter = Time::Unix(100, 3);
  EXPECT_EQ(cert.RenewAt(), Time::Unix(100, 1));
  cert.NotAfter = kTwelve;
  cert.NotBefore = kTen;
  EXPECT_EQ(cert.RenewAt(), kTen.Add(kHour));
}

TEST(CertTest, UsableAndFreshBoundaries) {
  // Any non-empty PEM counts as present; Usable and Fresh never parse the text, so "x" is enough.
  const Cert cert{.PEM = "x",
                  .NotBefore = kTen,
                  .NotAfter = kTwelve,
                  .DeviceID = "d1",
                  .OrgID = "o1",
                  .NodeKey = "nodekey:ab"};
  // Asked about with an empty key below: the two empty strings are equal, and only the explicit
  // check for an empty NodeKey keeps the certificate from being usable.
  Cert keyless = cert;
  keyless.NodeKey = "";
  struct Case {
    const char* name;
    Cert cert;
    Time now;
    std::string key;
    bool usable;
    bool fresh;
  };
  // Both limits are exclusive. At 11:00 sharp the certificate stops being fresh but remains
  // usable, and at kTwelve it is neither; one nanosecond earlier the old answer still holds.
  const Case cases[] = {
      {"at the start", cert, kTen, "nodekey:ab", true, true},
      {"just before the middle", cert, kTen.Add(kHour - kNanosecond), "nodekey:ab", true, true},
      {"at the middle", cert, kTen.Add(kHour), "nodekey:ab", true, false},
      {"just before the end", cert, kTwelve.Add(-kNanosecond), "nodekey:ab", true, false},
      {"at the end", cert, kTwelve, "nodekey:ab", false, false},
      {"another key", cert, kTen, "nodekey:cd", false, false},
      {"key compared byte for byte", cert, kTen, "NODEKEY:AB", false, false},
      {"no key in the certificate", keyless, kTen, "", false, false},
      {"no certificate", Cert{}, kTen, "nodekey:ab", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cert.Usable(c.now, c.key), c.usable);
    EXPECT_EQ(c.cert.Fresh(c.now, c.key), c.fresh);
  }
}

}  // namespace
}  // namespace cobble::relaycert
