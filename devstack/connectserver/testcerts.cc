/*
 * Makes short-lived certificate authorities and server certificates with OpenSSL and stores them
 * as PEM files for local TLS. An Authority keeps its certificate and key as PEM text, which
 * IssueServer parses again for each certificate it signs. Building follows a fixed order: NewCert
 * fills in the fields, AddExt adds extensions, and signing comes last because the signature covers
 * all of it. WriteLocalhostPKI runs the whole chain into a directory that must already exist.
 */
#include "devstack/connectserver/testcerts.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"

namespace cobble::testcerts {
namespace {

// Overloads on the pointer type let one deleter serve all three smart pointers below.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer>;
using CertPtr = std::unique_ptr<X509, Freer>;
using BioPtr = std::unique_ptr<BIO, Freer>;

// Reports the oldest queued error and drops the rest, so that a later failure is not described by
// leftovers from this one.
Error SSLError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("testcerts: %s: %s", what, std::string(buf));
}

// Copies the text out because the buffer belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so the PEM text can be loaded without a
  // passphrase.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return SSLError("write key");
  }
  return BioText(bio.get());
}

Result<std::string> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return SSLError("write certificate");
  return BioText(bio.get());
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's subject key identifier. The public key must
// therefore be set before this is called.
Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return SSLError("extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok ? Error() : SSLError("add extension");
}

// A certificate for `key` named `cn`, not yet signed; `issuer` null for a self-signed one.
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  CertPtr cert(X509_new());
  // A random serial keeps certificates of one issuer apart without a counter; 127 random bits
  // remain after the top bit is cleared.
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof(serial)) != 1) return SSLError("new certificate");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Valid from an hour ago, so a peer whose clock runs slightly behind accepts it, until ten days
  // (864000 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate repeats its own subject as issuer, so the name entry has to be added
  // before this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

Result<KeyPtr> LoadKey(const std::string& pem) {
  // The BIO reads directly from the string's memory without copying, so `pem` must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return SSLError("read key");
  return key;
}

Result<CertPtr> LoadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SSLError("read certificate");
  return cert;
}

}  // namespace

Result<Authority> Authority::New(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLError("generate key");
  ASSIGN_OR_RETURN(CertPtr cert, NewCert(key.get(), common_name, nullptr));
  RETURN_IF_ERROR(AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  RETURN_IF_ERROR(AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // IssueServer depends on this identifier: the "keyid" extension of each issued certificate is
  // taken from it.
  RETURN_IF_ERROR(AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return SSLError("sign");
  // Only the PEM text is kept; the OpenSSL objects are freed on return.
  Authority ca;
  ASSIGN_OR_RETURN(ca.cert_pem_, CertPEM(cert.get()));
  ASSIGN_OR_RETURN(ca.key_pem_, KeyPEM(key.get()));
  return ca;
}

Result<Issued> Authority::IssueServer(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) const {
  ASSIGN_OR_RETURN(KeyPtr ca_key, LoadKey(key_pem_));
  ASSIGN_OR_RETURN(CertPtr ca_cert, LoadCert(cert_pem_));
  // Each server certificate gets its own new key; the authority's key is used only for signing.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SSLError("generate key");
  std::string san;
  for (const std::string& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string cn = !dns_names.empty()      ? dns_names[0]
                   : !ip_addresses.empty() ? ip_addresses[0]
                                           : "server";
  ASSIGN_OR_RETURN(CertPtr cert, NewCert(key.get(), cn, ca_cert.get()));
  RETURN_IF_ERROR(AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  RETURN_IF_ERROR(AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth"));
  RETURN_IF_ERROR(AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid"));
  // With both lists empty the extension is left out, and "server" in the CN is the only name.
  if (!san.empty()) RETURN_IF_ERROR(AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san));
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) return SSLError("sign");
  Issued out;
  ASSIGN_OR_RETURN(out.cert_pem, CertPEM(cert.get()));
  ASSIGN_OR_RETURN(out.key_pem, KeyPEM(key.get()));
  return out;
}

Result<std::string> WriteFile(const std::string& dir, const std::string& name,
                              const std::string& text) {
  std::string path = dir + "/" + name;
  // Mode 0600 keeps a new key file private to its owner. It applies only on creation: an existing
  // file is truncated but keeps its mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError::From("open", path, errno);
  size_t done = 0;
  // write may accept only part of the text, so the loop continues from the bytes already done; an
  // interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return PathError::From("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) return PathError::From("close", path, errno);
  return path;
}

Result<LocalhostFiles> WriteLocalhostPKI(const std::string& dir) {
  ASSIGN_OR_RETURN(Authority ca, Authority::New());
  ASSIGN_OR_RETURN(Issued leaf, ca.IssueServer({"localhost"}, {"127.0.0.1", "::1"}));
  LocalhostFiles files;
  ASSIGN_OR_RETURN(files.ca_file, WriteFile(dir, "ca.pem", ca.cert_pem()));
  ASSIGN_OR_RETURN(files.cert_file, WriteFile(dir, "server.pem", leaf.cert_pem));
  ASSIGN_OR_RETURN(files.key_file, WriteFile(dir, "server-key.pem", leaf.key_pem));
  return files;
}

Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
  // so after success `templ` holds the real path.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return PathError::From("mkdtemp", templ, errno);
  return templ;
}

// The error_code overload keeps file system failures from throwing, and the code is dropped:
// removal is best effort, and a path that does not exist is no error.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace cobble::testcerts
