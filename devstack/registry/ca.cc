/*
 * Builds X.509 certificates with OpenSSL for a small P-256 authority and stores that authority's
 * key pair on disk. Each certificate takes the same path: a subject key, an empty certificate, the
 * common name, the basic fields, the extensions, then the signature and PEM encoding. A single
 * `err` carries the first failure past the remaining steps. Signing has to come after every change
 * to the certificate, because the signature covers all of those fields. The CA object owns its key
 * and certificate, and the issuing methods only read them.
 */
#include "devstack/registry/ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/registry/files.h"

namespace cobble::devstack {
namespace {

// One deleter type with an overload per OpenSSL type, so the unique_ptr aliases below release
// their objects on every early return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// The text of the oldest queued OpenSSL error, for messages; the queue is cleared.
std::string SslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A call can fail without queueing an error; this keeps the message from being empty.
  if (code == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error SslError(std::string_view what) { return Errorf("%s: %s", std::string(what), SslText()); }

// Copies the text, since `data` points into memory that the BIO frees.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

Result<std::string> CertToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("encode certificate");
  return BioText(bio.get());
}

Result<std::string> KeyToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key as unencrypted PKCS#8, so a stored copy is protected only by
  // its file mode.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return SslError("encode key");
  return BioText(bio.get());
}

Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate key");
  return key;
}

// Fills version, a random 128-bit serial, validity, issuer and public key of `cert`.
Error SetBasics(X509* cert, X509_NAME* issuer, EVP_PKEY* subject_key, Time from, Time to) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslError("serial");
  // For example, 0x9c becomes 0x1c. That leaves 127 random bits, and the DER integer needs no
  // leading zero byte, so it stays within 16 bytes.
  serial[0] &= 0x7f;  // a positive INTEGER
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // The getters return the certificate's own serial and time fields, which are filled in place.
  // The issuer name is copied as it stands at this moment.
  if (!bn || X509_set_version(cert, X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(from.UnixSec())) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(to.UnixSec())) ||
      X509_set_issuer_name(cert, issuer) != 1 || X509_set_pubkey(cert, subject_key) != 1) {
    return SslError("certificate fields");
  }
  return Error();
}

// Adds to the certificate's own subject name, in place. OpenSSL limits a common name to 1 to 64
// characters, so an empty or longer device id or first host makes issuing fail here.
Error SetCommonName(X509* cert, std::string_view cn) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return SslError("subject");
  }
  return Error();
}

// `value` uses OpenSSL's configuration syntax, where a "critical," prefix sets the critical flag.
// Some values are computed from the context: "hash" reads the subject's public key, so SetBasics
// must have run, and "keyid" reads the issuer's key identifier.
Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SslError(OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so `ext` is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : SslError(OBJ_nid2sn(nid));
}

// `value` is raw address bytes for GEN_IPADD and ASCII text for URI and DNS names. It is copied,
// so passing a temporary string is fine.
Error AddGeneralName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* str = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (gn == nullptr || str == nullptr ||
      ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(str);
    return SslError("subject alternative name");
  }
  // From here `gn` owns `str` and the list owns `gn`, so neither is freed separately.
  GENERAL_NAME_set0_value(gn, type, str);
  sk_GENERAL_NAME_push(names, gn);
  return Error();
}

Error AddSANs(X509* cert, GENERAL_NAMES* names) {
  // The list is encoded into the certificate and stays owned by the caller. X509V3_ADD_DEFAULT
  // refuses a second extension of this kind, so all names must be collected before the one call.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1)
    return SslError("subject alternative name");
  return Error();
}

Result<KeyPtr> SubjectKey(std::string_view spki_der) {
  if (spki_der.empty()) return NewP256Key();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  // The result holds just the public half, which is all a certificate needs.
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  if (!key) return SslError("subject public key");
  return key;
}

// X.509 times have no fractions here, so truncating first keeps the reported validity equal to the
// encoded one.
Time WholeSeconds(Time t) { return Time::Unix(t.UnixSec(), 0); }

// strchr also matches the terminating zero, so callers must rule out c == 0 first, as CobbleURI
// does.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

}  // namespace

std::string CobbleURI(std::string_view host, std::string_view value) {
  std::string out = "cobble://" + std::string(host) + "/";
  // '/' and '%' are escaped, so a value cannot add a path segment or imitate an escape: "a/b c"
  // becomes "a%2Fb%20c". Bytes are read as unsigned, which keeps values from 0x80 up valid for
  // isalnum and two digits wide in the output.
  for (unsigned char c : value) {
    if (c != 0 && Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Takes ownership of `key` and `cert`, which the destructor frees; `cert_pem` must be the text of
// that same certificate.
CA::CA(EVP_PKEY* key, X509* cert, std::string cert_pem)
    : key_(key), cert_(cert), cert_pem_(std::move(cert_pem)) {}

CA::~CA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Result<std::unique_ptr<CA>> CA::Generate(Time now) {
  ASSIGN_OR_RETURN(KeyPtr key, NewP256Key());
  CertPtr cert(X509_new());
  if (!cert) return Errorf("devstack: ca: %s", SslText());
  Time from = WholeSeconds(now);
  // The subject must be set before SetBasics, which copies it as the issuer; in the other order
  // the self-signed certificate would have an empty issuer.
  Error err = SetCommonName(cert.get(), "cobble devstack CA");
  if (!err) {
    err = SetBasics(cert.get(), X509_get_subject_name(cert.get()), key.get(), from,
                    from.Add(10 * 365 * 24 * kHour));
  }
  if (!err) err = AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  if (!err)
    err = AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // IssueRelayCert's "keyid:always" extension copies this identifier from the CA certificate and
  // fails if there is none.
  if (!err) err = AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length on success, hence the test for <= 0 rather than for
  // 1.
  if (!err && X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) err = SslError("sign");
  if (err) return Errorf("devstack: ca: %w", err);
  ASSIGN_OR_RETURN(std::string pem, CertToPEM(cert.get()));
  // release() hands both objects to the CA, so the smart pointers no longer free them.
  return std::unique_ptr<CA>(new CA(key.release(), cert.release(), std::move(pem)));
}

Result<std::unique_ptr<CA>> CA::LoadOrCreate(const std::string& dir, Time now) {
  std::string cert_path = platform::JoinPath({dir, kCACertFile});
  std::string key_path = platform::JoinPath({dir, kCAKeyFile});
  Result<std::string> cert_pem = platform::ReadFile(cert_path);
  Result<std::string> key_pem = platform::ReadFile(key_path);
  if (!cert_pem.ok() || !key_pem.ok()) {
    ASSIGN_OR_RETURN(std::unique_ptr<CA> ca, Generate(now));
    RETURN_IF_ERROR(platform::MkdirAll(dir, 0700));
    ASSIGN_OR_RETURN(std::string key_text, KeyToPEM(ca->key_));
    // The key is written before the certificate. If the second write fails where no certificate
    // existed, the next call finds one file missing and makes a new pair; if an old certificate
    // remains, the match check below reports it.
    Error err = WriteFileAtomic(key_path, key_text, 0600);
    if (!err) err = WriteFileAtomic(cert_path, ca->cert_pem_, 0644);
    if (err) return Errorf("devstack: ca: %w", err);
    return ca;
  }
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return Errorf("devstack: ca: unreadable files in %s: %s", dir, SslText());
  // With a mismatched pair, signatures would not verify against the certificate handed out by
  // CertPEM.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // This message does not use the queue, so it is emptied; SslText reports the oldest entry and
    // would otherwise show this one for a later failure.
    ERR_clear_error();
    return Errorf("devstack: ca: %s does not match %s", key_path, cert_path);
  }
  return std::unique_ptr<CA>(new CA(key.release(), cert.release(), *cert_pem));
}

Result<IssuedCert> CA::IssueRelayCert(std::string_view device_id, std::string_view org_id,
                                      std::string_view node_key, std::string_view subject_key_der,
                                      Time now, Duration validity) const {
  IssuedCert out;
  // With `now` at 1000.7 s and a validity of one hour, the certificate runs from 1000 to 4600.
  out.not_before = WholeSeconds(now);
  out.not_after = out.not_before.Add(validity);
  Result<KeyPtr> subject = SubjectKey(subject_key_der);
  CertPtr cert(X509_new());
  std::unique_ptr<GENERAL_NAMES, Free> names(GENERAL_NAMES_new());
  // A failed subject key is carried in `err`, so `subject` is dereferenced only when it holds a
  // key.
  Error err = subject.err();
  if (!err && (!cert || !names)) err = SslError("allocate");
  if (!err) err = SetCommonName(cert.get(), device_id);
  if (!err) {
    err = SetBasics(cert.get(), X509_get_subject_name(cert_), subject->get(), out.not_before,
                    out.not_after);
  }
  if (!err) err = AddExtension(cert.get(), cert_, NID_basic_constraints, "critical,CA:FALSE");
  if (!err) err = AddExtension(cert.get(), cert_, NID_key_usage, "critical,digitalSignature");
  if (!err) err = AddExtension(cert.get(), cert_, NID_ext_key_usage, "clientAuth");
  if (!err) err = AddExtension(cert.get(), cert_, NID_authority_key_identifier, "keyid:always");
  if (!err) err = AddGeneralName(names.get(), GEN_URI, CobbleURI("device", device_id));
  if (!err) err = AddGeneralName(names.get(), GEN_URI, CobbleURI("org", org_id));
  if (!err) err = AddGeneralName(names.get(), GEN_URI, CobbleURI("node", node_key));
  if (!err) err = AddSANs(cert.get(), names.get());
  if (!err && X509_sign(cert.get(), key_, EVP_sha256()) <= 0) err = SslError("sign");
  if (err) return Errorf("devstack: issue relay certificate: %w", err);
  ASSIGN_OR_RETURN(out.pem, CertToPEM(cert.get()));
  return out;
}

Result<CA::ServerCert> CA::IssueServerCert(const std::vector<std::string>& hosts, Time now,
                                           Duration validity) const {
  ASSIGN_OR_RETURN(KeyPtr key, NewP256Key());
  CertPtr cert(X509_new());
  std::unique_ptr<GENERAL_NAMES, Free> names(GENERAL_NAMES_new());
  Time from = WholeSeconds(now);
  Error err = !cert || !names ? SslError("allocate") : Error();
  // With no hosts the common name falls back to "localhost".
  if (!err) err = SetCommonName(cert.get(), hosts.empty() ? "localhost" : hosts[0]);
  if (!err)
    err = SetBasics(cert.get(), X509_get_subject_name(cert_), key.get(), from, from.Add(validity));
  if (!err) err = AddExtension(cert.get(), cert_, NID_basic_constraints, "critical,CA:FALSE");
  if (!err) err = AddExtension(cert.get(), cert_, NID_ext_key_usage, "serverAuth");
  for (const std::string& host : hosts) {
    if (err) break;
    unsigned char ip[16];
    if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
      err =
          AddGeneralName(names.get(), GEN_IPADD, std::string_view(reinterpret_cast<char*>(ip), 4));
    } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      err =
          AddGeneralName(names.get(), GEN_IPADD, std::string_view(reinterpret_cast<char*>(ip), 16));
    } else {
      err = AddGeneralName(names.get(), GEN_DNS, host);
    }
  }
  if (!err) err = AddSANs(cert.get(), names.get());
  if (!err && X509_sign(cert.get(), key_, EVP_sha256()) <= 0) err = SslError("sign");
  if (err) return Errorf("devstack: issue server certificate: %w", err);
  ServerCert out;
  ASSIGN_OR_RETURN(out.cert_pem, CertToPEM(cert.get()));
  // The new private key leaves only through this result; the CA keeps no copy.
  ASSIGN_OR_RETURN(out.key_pem, KeyToPEM(key.get()));
  return out;
}

}  // namespace cobble::devstack
