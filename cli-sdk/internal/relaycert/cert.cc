#include "cli-sdk/internal/relaycert/cert.h"

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "base/format.h"

// An X.509 certificate as the relay certificate is read: every field of RFC 5280's
// Certificate and TBSCertificate in order, with the subject public key info kept as its DER
// SEQUENCE. The library's own certificate type decodes that key on parsing, through its
// provider machinery, whose first use in a process costs more than the rest of a warm run's
// crypto together; the key is only the relays' and theres' to check.
extern "C" {
typedef struct {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serial;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  ASN1_STRING* key;  // the SubjectPublicKeyInfo SEQUENCE, undecoded
  ASN1_BIT_STRING* issuer_uid;
  ASN1_BIT_STRING* subject_uid;
  STACK_OF(X509_EXTENSION) * extensions;
} COBBLE_RELAYCERT_TBS;

typedef struct {
  COBBLE_RELAYCERT_TBS* tbs;
  X509_ALGOR* signature_algorithm;
  ASN1_BIT_STRING* signature;
} COBBLE_RELAYCERT;

ASN1_SEQUENCE(COBBLE_RELAYCERT_TBS) = {
    ASN1_EXP_OPT(COBBLE_RELAYCERT_TBS, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, serial, ASN1_INTEGER),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, signature, X509_ALGOR),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, issuer, X509_NAME),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, validity, X509_VAL),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, subject, X509_NAME),
    ASN1_SIMPLE(COBBLE_RELAYCERT_TBS, key, ASN1_SEQUENCE),
    ASN1_IMP_OPT(COBBLE_RELAYCERT_TBS, issuer_uid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(COBBLE_RELAYCERT_TBS, subject_uid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(COBBLE_RELAYCERT_TBS, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(COBBLE_RELAYCERT_TBS)

ASN1_SEQUENCE(COBBLE_RELAYCERT) = {
    ASN1_SIMPLE(COBBLE_RELAYCERT, tbs, COBBLE_RELAYCERT_TBS),
    ASN1_SIMPLE(COBBLE_RELAYCERT, signature_algorithm, X509_ALGOR),
    ASN1_SIMPLE(COBBLE_RELAYCERT, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(COBBLE_RELAYCERT)

DECLARE_ASN1_FUNCTIONS(COBBLE_RELAYCERT)
IMPLEMENT_ASN1_FUNCTIONS(COBBLE_RELAYCERT)
}  // extern "C"

namespace cobble::relaycert {
namespace {

struct OpenSSLFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(COBBLE_RELAYCERT* p) const { COBBLE_RELAYCERT_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSSLFree>;

// The reason of the oldest queued OpenSSL error, and an empty queue afterwards so that a later
// failure never reports a stale reason.
std::string TakeOpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "malformed certificate";
}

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

Result<Time> ASN1ToTime(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Error::New("x509: malformed validity time");
  }
  return Time::Unix(static_cast<int64_t>(timegm(&tm)), 0);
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
  if (rest.substr(0, 2) != "//") return uri;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  uri.host = std::string(authority);
  if (slash != std::string_view::npos) {
    Result<std::string> path = PercentDecode(rest.substr(slash));
    if (!path.ok()) return Errorf("cannot parse URI %q: %w", std::string(text), path.err());
    uri.path = std::move(path).value();
  }
  return uri;
}

// The value of the leaf's subject alternative name extension; null when it has none, several,
// or one that does not decode. The extension is found by comparing identifiers byte for byte:
// a lookup by number would first load the library's configuration, which may add identifiers.
// (Nothing is queued on the error stack on success: its first use in a thread loads every
// error text of the library.)
Owned<GENERAL_NAMES> SubjectAltNames(const COBBLE_RELAYCERT* leaf) {
  const ASN1_OBJECT* san = OBJ_nid2obj(NID_subject_alt_name);
  STACK_OF(X509_EXTENSION)* extensions = leaf->tbs->extensions;
  X509_EXTENSION* found = nullptr;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), san) != 0) continue;
    if (found != nullptr) return nullptr;
    found = ext;
  }
  if (found == nullptr) return nullptr;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(found);
  const unsigned char* p = ASN1_STRING_get0_data(value);
  Owned<GENERAL_NAMES> names(d2i_GENERAL_NAMES(nullptr, &p, ASN1_STRING_length(value)));
  if (!names) ERR_clear_error();
  return names;
}

// Fills the names of `cert` from the leaf's URI subject alternative names, in order.
Error ApplyURINames(const COBBLE_RELAYCERT* leaf, Cert& cert) {
  Owned<GENERAL_NAMES> names = SubjectAltNames(leaf);
  if (!names) return Error();
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* ia5 = name->d.uniformResourceIdentifier;
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ia5)),
                          static_cast<size_t>(ASN1_STRING_length(ia5)));
    ASSIGN_OR_RETURN(URI uri, ParseURI(text));
    if (uri.scheme != "cobble") continue;
    std::string value = uri.path.substr(uri.path.empty() || uri.path[0] != '/' ? 0 : 1);
    if (uri.host == "device") {
      cert.DeviceID = std::move(value);
    } else if (uri.host == "org") {
      cert.OrgID = std::move(value);
    } else if (uri.host == "node") {
      cert.NodeKey = std::move(value);
    }
  }
  return Error();
}

Result<Owned<COBBLE_RELAYCERT>> ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<COBBLE_RELAYCERT> leaf(d2i_COBBLE_RELAYCERT(nullptr, &p, static_cast<long>(der.size())));
  if (!leaf) return Error::New("x509: " + TakeOpenSSLReason());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("x509: trailing data");
  }
  return leaf;
}

}  // namespace

Time Cert::RenewAt() const { return NotBefore.Add(NotAfter.Sub(NotBefore) / 2); }

bool Cert::Usable(Time now, std::string_view node_key) const {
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
  Result<Owned<COBBLE_RELAYCERT>> leaf = ParseDER(block->der);
  if (!leaf.ok()) return Errorf("relaycert: parse leaf: %w", leaf.err());
  Cert cert;
  cert.PEM = std::string(text);
  const X509_VAL* validity = (*leaf)->tbs->validity;
  Result<Time> not_before = ASN1ToTime(validity->notBefore);
  if (!not_before.ok()) return Errorf("relaycert: parse leaf: %w", not_before.err());
  Result<Time> not_after = ASN1ToTime(validity->notAfter);
  if (!not_after.ok()) return Errorf("relaycert: parse leaf: %w", not_after.err());
  cert.NotBefore = *not_before;
  cert.NotAfter = *not_after;
  if (Error err = ApplyURINames(leaf->get(), cert)) {
    return Errorf("relaycert: parse leaf: %w", err);
  }
  if (cert.DeviceID.empty() || cert.OrgID.empty()) {
    return Error::New("relaycert: leaf names no device and org");
  }
  return cert;
}

}  // namespace cobble::relaycert
