/*
 * Decides whether a there admits a device on the strength of its relay certificate. The PEM text
 * is parsed twice, once for the named fields and once into OpenSSL objects for the chain check,
 * and the node key is compared with the asking peer last. The first check that fails ends the
 * decision with its reason.
 */
#include "devstack/there/admission.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "base/format.h"
#include "cli-sdk/internal/relaycert/cert.h"

namespace cobble::devstack {
namespace {

// One deleter with an overload for each OpenSSL type, so Owned<T> picks the matching free function
// at compile time.
struct Freer {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// Every CERTIFICATE block of `pem`, in order.
std::vector<Owned<X509>> ReadCerts(std::string_view pem) {
  std::vector<Owned<X509>> out;
  // The BIO reads `pem` in place without copying it, so the text must outlive `bio`.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  return out;
}

AdmitDecision Refuse(std::string reason) {
  AdmitDecision d;
  d.reason = std::move(reason);
  return d;
}

// Empty when the leaf chains to one of `roots` at `now`; else the refusal reason.
std::string VerifyChain(const std::vector<Owned<X509>>& roots,
                        const std::vector<Owned<X509>>& presented, const relaycert::Cert& cert,
                        Time now) {
  Owned<X509_STORE> store(X509_STORE_new());
  // The store takes its own reference, so `roots` keeps its certificates too.
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Index 0 is the leaf. The rest may help to build a chain but are never trusted as its end.
  for (size_t i = 1; i < presented.size(); ++i) sk_X509_push(untrusted, presented[i].get());
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  std::string reason;
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), presented[0].get(), untrusted)) {
    reason = "certificate check failed inside OpenSSL";
  } else {
    // Checks validity at the caller's `now` instead of the system clock.
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(now.UnixSec()));
    if (X509_verify_cert(ctx.get()) != 1) {
      int code = X509_STORE_CTX_get_error(ctx.get());
      if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
        reason = "certificate expired at " + cert.NotAfter.RFC3339Nano();
      } else if (code == X509_V_ERR_CERT_NOT_YET_VALID) {
        reason = "certificate is not valid before " + cert.NotBefore.RFC3339Nano();
      } else {
        reason = std::string("certificate does not chain to the registry CA: ") +
                 X509_verify_cert_error_string(code);
      }
    }
  }
  sk_X509_free(untrusted);  // the certificates stay owned by `presented`
  ERR_clear_error();
  return reason;
}

}  // namespace

AdmitDecision CheckRelayCert(std::string_view ca_pem, std::string_view cert_pem,
                             std::string_view peer_node_key, Time now) {
  Result<relaycert::Cert> cert = relaycert::Parse(cert_pem);
  if (!cert.ok()) return Refuse("not a relay certificate: " + cert.err().Text());
  std::vector<Owned<X509>> roots = ReadCerts(ca_pem);
  if (roots.empty()) return Refuse("the there holds no registry CA certificate to check with");
  std::vector<Owned<X509>> presented = ReadCerts(cert_pem);
  if (presented.empty()) return Refuse("not a relay certificate: no certificate block");
  if (std::string why = VerifyChain(roots, presented, *cert, now); !why.empty()) {
    return Refuse(why);
  }
  // Comes after the chain check, so a bad certificate is reported as such even for an unknown
  // peer. Without this test an empty peer key would equal an empty NodeKey in the comparison
  // below.
  if (peer_node_key.empty()) return Refuse("the tunnel peer asking is not known to this there");
  if (cert->NodeKey != peer_node_key) {
    return Refuse(Sprintf("certificate names node key %q, the tunnel peer is %q", cert->NodeKey,
                          peer_node_key));
  }
  AdmitDecision d;
  d.admitted = true;
  // No shorter cap applies here: the admission lasts as long as the certificate.
  d.until = cert->NotAfter;
  return d;
}

}  // namespace cobble::devstack
