#include "cli-sdk/internal/relaycert/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"

namespace cobble::relaycert {
namespace {

struct OpenSSLFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSSLFree>;

struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of `text`; text before it is skipped.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  Owned<char> name_owner(name), header_owner(header);
  Owned<unsigned char> data_owner(data);
  if (ok != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return PEMBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: in "%4" at i = 0, i + 2 is 2, which is not below the
    // size 2, so the escape is rejected. A full "%2F" gives 2 * 16 + 15 = 47, which is "/".
    bool complete = i + 2 < s.size();
    int hi = complete ? HexValue(s[i + 1]) : -1;
    int lo = complete ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct URI {
  std::string scheme;  // lower case
  std::string host;    // as written, without user information
  std::string path;    // percent-decoded
};

// A URI of the form scheme "://" authority path, split the way URL parsers do: the fragment
// and query are cut off, user information and the scheme's letter case are dropped. URIs
// without a scheme or an authority give no host.
Result<URI> ParseURI(std::string_view text) {
  URI uri;
  // The fragment goes first, so a ":" or "?" inside it plays no part in the later steps. Without a
  // "#", find gives npos and the whole text is kept.
  text = text.substr(0, text.find('#'));
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return uri;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return uri;  // no scheme: a relative reference
    }
    uri.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  // "urn:cobble:node" ends here with the scheme "urn" and an empty host, which matches none of the
  // known hosts.
  if (rest.substr(0, 2) != "//") return uri;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  uri.host = std::string(authority);
  if (slash != std::string_view::npos) {
    // Decoding comes after the splitting, so an escaped "/", "?" or "#" becomes part of the value
    // and never acts as a separator.
    Result<std::string> path = PercentDecode(rest.substr(slash));
    if (!path.ok()) return Errorf("cannot parse URI %q: %w", std::string(text), path.err());
    uri.path = std::move(path).value();
  }
  return uri;
}

// The certificate is read with a DER reader of its own, for the few fields it needs. The
// crypto library's decoder looks every object identifier up, and the first lookup of a process
// loads the library's configuration (it may add identifiers): most of a warm run's crypto
// time, for a certificate whose signature and key only relays and theres check.

// One DER element: its identifier octet and its contents.
struct Element {
  uint8_t tag = 0;
  std::string_view content;
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectID = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kUTCTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kVersionTag = 0xa0;     // [0] EXPLICIT
constexpr uint8_t kIssuerUIDTag = 0x81;   // [1] IMPLICIT
constexpr uint8_t kSubjectUIDTag = 0x82;  // [2] IMPLICIT
constexpr uint8_t kExtensionsTag = 0xa3;  // [3] EXPLICIT
constexpr uint8_t kURITag = 0x86;         // GeneralName uniformResourceIdentifier, [6] IMPLICIT
// 2.5.29.17, id-ce-subjectAltName, as its contents octets.
constexpr std::string_view kSubjectAltNameOID = "\x55\x1d\x11";

const Error kMalformed = Error::New("x509: malformed certificate");

// Takes the next element off the front of `in`, whose definite length must be in its shortest
// form (DER) and fit; nullopt otherwise, and for the multi-octet tags no certificate uses.
std::optional<Element> Next(std::string_view& in) {
  if (in.size() < 2 || (static_cast<uint8_t>(in[0]) & 0x1f) == 0x1f) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(in[0]);
  size_t length = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  if (length & 0x80) {
    const size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || in.size() < 2 + octets || in[2] == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<uint8_t>(in[2 + i]);
    if (length < 0x80) return std::nullopt;
    header += octets;
  }
  if (in.size() - header < length) return std::nullopt;
  Element e{tag, in.substr(header, length)};
  in.remove_prefix(header + length);
  return e;
}

// The next element of `in` when it has tag `tag`; nullopt otherwise, `in` then unchanged.
std::optional<Element> NextWith(std::string_view& in, uint8_t tag) {
  std::string_view rest = in;
  std::optional<Element> e = Next(rest);
  if (!e || e->tag != tag) return std::nullopt;
  in = rest;
  return e;
}

// `n` decimal digits of `text` from `pos`; -1 when any is no digit.
int Digits(std::string_view text, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// A validity time as RFC 5280 has it written: UTCTime YYMMDDHHMMSSZ (years 50 to 99 in the
// 1900s) or GeneralizedTime YYYYMMDDHHMMSSZ.
Result<Time> TimeOf(const Element& e) {
  const Error bad = Error::New("x509: malformed validity time");
  const size_t year_digits = e.tag == kUTCTime ? 2 : e.tag == kGeneralizedTime ? 4 : 0;
  const std::string_view t = e.content;
  if (year_digits == 0 || t.size() != year_digits + 11 || t.back() != 'Z') return bad;
  int year = Digits(t, 0, year_digits);
  if (year < 0) return bad;
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  int fields[5];  // month, day, hour, minute, second
  for (size_t i = 0; i < 5; ++i) {
    fields[i] = Digits(t, year_digits + 2 * i, 2);
    if (fields[i] < 0) return bad;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month = fields[0], day = fields[1];
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || fields[2] > 23 || fields[3] > 59 || fields[4] > 59) {
    return bad;
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = fields[2];
  tm.tm_min = fields[3];
  tm.tm_sec = fields[4];
  return Time::Unix(static_cast<int64_t>(timegm(&tm)), 0);
}

// The parts of the leaf this package reads.
struct Leaf {
  Element not_before, not_after;
  std::optional<Element> extensions;  // the [3] element's contents: SEQUENCE OF Extension
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }, with the
// TBSCertificate's fields in order (RFC 5280 4.1), and nothing after it.
Result<Leaf> ReadLeaf(std::string_view der) {
  std::optional<Element> cert = NextWith(der, kSequence);
  if (!cert) return kMalformed;
  if (!der.empty()) return Error::New("x509: trailing data");
  std::string_view body = cert->content;
  std::optional<Element> tbs = NextWith(body, kSequence);
  if (!tbs || !NextWith(body, kSequence) || !NextWith(body, kBitString) || !body.empty()) {
    return kMalformed;
  }
  std::string_view t = tbs->content;
  NextWith(t, kVersionTag);
  std::optional<Element> validity;
  if (!NextWith(t, kInteger) || !NextWith(t, kSequence) || !NextWith(t, kSequence) ||
      !(validity = NextWith(t, kSequence)) || !NextWith(t, kSequence) || !NextWith(t, kSequence)) {
    return kMalformed;
  }
  NextWith(t, kIssuerUIDTag);
  NextWith(t, kSubjectUIDTag);
  Leaf leaf;
  leaf.extensions = NextWith(t, kExtensionsTag);
  if (!t.empty()) return kMalformed;
  std::string_view v = validity->content;
  std::optional<Element> from = Next(v), to = Next(v);
  if (!from || !to || !v.empty()) return kMalformed;
  leaf.not_before = *from;
  leaf.not_after = *to;
  return leaf;
}

// The value of the one subject alternative name extension; "" when there is none, and
// nullopt for a malformed extension list or several such extensions.
std::optional<std::string_view> SubjectAltNameValue(const Leaf& leaf) {
  if (!leaf.extensions) return std::string_view();
  std::string_view outer = leaf.extensions->content;
  std::optional<Element> list = NextWith(outer, kSequence);
  if (!list || !outer.empty()) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view rest = list->content; !rest.empty();) {
    std::optional<Element> ext = NextWith(rest, kSequence);
    if (!ext) return std::nullopt;
    std::string_view fields = ext->content;
    std::optional<Element> id = NextWith(fields, kObjectID);
    NextWith(fields, kBoolean);
    std::optional<Element> value = NextWith(fields, kOctetString);
    if (!id || !value || !fields.empty()) return std::nullopt;
    if (id->content != kSubjectAltNameOID) continue;
    if (found) return std::nullopt;
    found = value->content;
  }
  return found.value_or(std::string_view());
}

// Fills the names of `cert` from the leaf's URI subject alternative names, in order. A leaf
// whose names cannot be read names nothing.
Error ApplyURINames(const Leaf& leaf, Cert& cert) {
  std::optional<std::string_view> value = SubjectAltNameValue(leaf);
  if (!value || value->empty()) return Error();
  std::string_view outer = *value;
  std::optional<Element> names = NextWith(outer, kSequence);
  if (!names || !outer.empty()) return Error();
  std::vector<std::string_view> uris;
  for (std::string_view rest = names->content; !rest.empty();) {
    std::optional<Element> name = Next(rest);
    if (!name) return Error();
    if (name->tag == kURITag) uris.push_back(name->content);
  }
  for (std::string_view text : uris) {
    ASSIGN_OR_RETURN(URI uri, ParseURI(text));
    if (uri.scheme != "cobble") continue;
    std::string value_text = uri.path.substr(uri.path.empty() || uri.path[0] != '/' ? 0 : 1);
    if (uri.host == "device") {
      cert.DeviceID = std::move(value_text);
    } else if (uri.host == "org") {
      cert.OrgID = std::move(value_text);
    } else if (uri.host == "node") {
      cert.NodeKey = std::move(value_text);
    }
  }
  return Error();
}

}  // namespace

Time Cert::RenewAt() const { return NotBefore.Add(NotAfter.Sub(NotBefore) / 2); }

bool Cert::Usable(Time now, std::string_view node_key) const {
  // The empty check stops a certificate without a node key from matching an empty node_key. At
  // exactly NotAfter the answer is already false.
  return Present() && !NodeKey.empty() && NodeKey == node_key && now.Before(NotAfter);
}

bool Cert::Fresh(Time now, std::string_view node_key) const {
  return Usable(now, node_key) && now.Before(RenewAt());
}

Result<Cert> Parse(std::string_view text) {
  std::optional<PEMBlock> block = FirstPEMBlock(text);
  if (!block || block->type != "CERTIFICATE") {
    return Error::New("relaycert: not a PEM certificate");
  }
  Result<Leaf> leaf = ReadLeaf(block->der);
  if (!leaf.ok()) return Errorf("relaycert: parse leaf: %w", leaf.err());
  Cert cert;
  cert.PEM = std::string(text);
  Result<Time> not_before = TimeOf(leaf->not_before);
  if (!not_before.ok()) return Errorf("relaycert: parse leaf: %w", not_before.err());
  Result<Time> not_after = TimeOf(leaf->not_after);
  if (!not_after.ok()) return Errorf("relaycert: parse leaf: %w", not_after.err());
  cert.NotBefore = *not_before;
  cert.NotAfter = *not_after;
  if (Error err = ApplyURINames(*leaf, cert)) {
    return Errorf("relaycert: parse leaf: %w", err);
  }
  if (cert.DeviceID.empty() || cert.OrgID.empty()) {
    return Error::New("relaycert: leaf names no device and org");
  }
  return cert;
}

}  // namespace cobble::relaycert
