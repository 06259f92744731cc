// The devstack registry's certificate authority: one ECDSA P-256 key and a self-signed CA
// certificate, kept as PEM files in a state directory, that issues relay certificates and the
// registry's own TLS server certificate.
//
// A relay certificate is a leaf whose subject alternative names carry the device, its
// organisation and its node key as URIs: "cobble://device/<id>", "cobble://org/<id>" and
// "cobble://node/<node key text>", the values percent-encoded where a URI path requires it.
//
// Thread-safety: a CA is immutable after LoadOrCreate; Issue may be called from any thread.
#ifndef COBBLE_DEVSTACK_REGISTRY_CA_H_
#define COBBLE_DEVSTACK_REGISTRY_CA_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace cobble::devstack {

// File names inside the state directory.
inline constexpr std::string_view kCACertFile = "ca.pem";
inline constexpr std::string_view kCAKeyFile = "ca.key";

struct IssuedCert {
  std::string pem;  // the leaf alone, one "CERTIFICATE" block
  Time not_before;
  Time not_after;
};

class CA {
 public:
  ~CA();
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;

  // Loads "ca.pem" and "ca.key" from `dir` when both exist; otherwise makes a new key and a
  // self-signed certificate valid for ten years from `now` and writes them (the key with mode
  // 0600, the directory made 0700 if missing). Fails with "devstack: ca: ..." on unreadable
  // or unwritable files and on a stored key that does not match the stored certificate.
  static Result<std::unique_ptr<CA>> LoadOrCreate(const std::string& dir, Time now);
  // An in-memory CA, for tests that need no files.
  static Result<std::unique_ptr<CA>> Generate(Time now);

  // A relay certificate for the named device, organisation and node key, valid from `now`
  // (truncated to whole seconds) for `validity`. `subject_key_der` is the DER
  // SubjectPublicKeyInfo of the key the certificate certifies; empty means a fresh key whose
  // private half is discarded (the certificate is a credential naming the node key, presented
  // as text). Fails with "devstack: issue relay certificate: ..." when OpenSSL refuses.
  Result<IssuedCert> IssueRelayCert(std::string_view device_id, std::string_view org_id,
                                    std::string_view node_key, std::string_view subject_key_der,
                                    Time now, Duration validity) const;

  // A TLS server certificate for `hosts` (DNS names, or IP literals which become IP
  // addresses) with its new private key as PKCS#8 PEM.
  struct ServerCert {
    std::string cert_pem;
    std::string key_pem;
  };
  Result<ServerCert> IssueServerCert(const std::vector<std::string>& hosts, Time now,
                                     Duration validity) const;

  const std::string& CertPEM() const { return cert_pem_; }

 private:
  CA(EVP_PKEY* key, X509* cert, std::string cert_pem);

  EVP_PKEY* key_;
  X509* cert_;
  std::string cert_pem_;
};

// "cobble://<host>/<value>", with `value` percent-encoded outside the characters a URI path
// allows unescaped.
std::string CobbleURI(std::string_view host, std::string_view value);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_REGISTRY_CA_H_
