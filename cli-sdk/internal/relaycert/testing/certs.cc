/*
 * Builds throwaway certificate authorities and leaf certificates with OpenSSL, so that tests can
 * mint relay certificates with any dates, names and node key. New or Load yields a CA holding its
 * certificate and key; IssueWithKey makes a key, fills a certificate through NewCert, adds the
 * extensions and signs it last. Issue and IssueRelayCert are thinner layers over that. OpenSSL
 * objects are held in Owned pointers, so an early return on error frees them.
 */
#include "cli-sdk/internal/relaycert/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace cobble::relaycert::certs {
namespace {

// One overload per OpenSSL type, so that Owned picks the matching free function at compile time; a
// new type needs its overload here.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Error OpenSSLError(const char* what) {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // leftover reason. With an empty queue the text ends in "failed".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error::New(std::string("certs: ") + what + ": " + (reason ? reason : "failed"));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO is still alive.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<Owned<EVP_PKEY>> NewKey() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generate key");
  return key;
}

Result<std::string> WriteKeyPEM(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("write key");
  }
  return BioText(bio.get());
}

Result<std::string> WriteCertPEM(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSSLError("write certificate");
  return BioText(bio.get());
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key
// and "keyid:always" is read from the issuer. The public key must therefore be set before this is
// called.
Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The certificate takes a copy, so ext is still freed here; -1 appends it after the others.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("add extension");
  return Error();
}

Error AddName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
    if (ip == nullptr) {
      // The name is not in the list yet, so nothing else would free it.
      GENERAL_NAME_free(name);
      ERR_clear_error();
      return Error::New("certs: bad IP address \"" + value + "\"");
    }
    // A set0 call hands the value over to the name, so it must not be freed separately.
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(name, type, ia5);
  }
  // From here the list owns the name and frees it along with itself.
  sk_GENERAL_NAME_push(names, name);
  return Error();
}

// Subject alternative names built one by one, so that URIs are written exactly as given
// (a configuration string would split them at commas).
Error AddAltNames(X509* cert, const Leaf& leaf) {
  // A leaf without names gets no extension at all, not an empty one.
  if (leaf.uris.empty() && leaf.dns_names.empty() && leaf.ip_addresses.empty()) return Error();
  Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  for (const std::string& uri : leaf.uris) RETURN_IF_ERROR(AddName(names.get(), GEN_URI, uri));
  for (const std::string& dns : leaf.dns_names) {
    RETURN_IF_ERROR(AddName(names.get(), GEN_DNS, dns));
  }
  for (const std::string& ip : leaf.ip_addresses) {
    RETURN_IF_ERROR(AddName(names.get(), GEN_IPADD, ip));
  }
  // Encodes the list into the certificate; the list itself stays owned by names.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("add subject alternative names");
  }
  return Error();
}

// A certificate with the common fields filled: version 3, a random serial, subject, validity
// and public key. The issuer name is the subject's for a self-signed one.
Result<Owned<X509>> NewCert(const std::string& common_name, X509* issuer, EVP_PKEY* key,
                            Time not_before, Time not_after) {
  Owned<X509> cert(X509_new());
  // Versions are counted from zero in the encoding, so 2 means version 3, which extensions
  // require.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // At most 120 bits, or 15 bytes, which stays within the 20 bytes that X.509 allows for a serial
  // number.
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  // Writes into the certificate's own serial field, so the big number can be freed straight after.
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The first -1 takes the length from the terminating zero, the second appends the entry, and the
  // final 0 starts a new name component.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  // Certificate times hold whole seconds, so any finer part of the given times is lost.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before.UnixSec()));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after.UnixSec()));
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSSLError("set public key");
  return cert;
}

}  // namespace

// The parsed form that IssueWithKey works with: the issuer's name and key identifier come from
// cert, the signature from key.
struct CA::State {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
};

// The certificate is its own issuer, so it is passed as both subject and issuer throughout.
// Extensions go in before signing because the signature covers them.
Result<CA> CA::New(const std::string& common_name, Time not_before, Time not_after) {
  ASSIGN_OR_RETURN(Owned<EVP_PKEY> key, NewKey());
  ASSIGN_OR_RETURN(Owned<X509> cert,
                   NewCert(common_name, nullptr, key.get(), not_before, not_after));
  RETURN_IF_ERROR(AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  RETURN_IF_ERROR(
      AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // Leaves copy this identifier through "keyid:always"; without it on the CA, IssueWithKey would
  // fail.
  RETURN_IF_ERROR(AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  // Returns the signature's size on success, so failure is tested as 0 and not as "not 1".
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSSLError("sign CA");
  ASSIGN_OR_RETURN(std::string cert_pem, WriteCertPEM(cert.get()));
  ASSIGN_OR_RETURN(std::string key_pem, WriteKeyPEM(key.get()));
  auto state = std::make_shared<State>(State{std::move(cert), std::move(key)});
  return CA(std::move(state), std::move(cert_pem), std::move(key_pem));
}

Result<CA> CA::Load(const std::string& cert_pem, const std::string& key_pem) {
  Owned<BIO> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSSLError("read CA certificate");
  Owned<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSSLError("read CA key");
  // Caught here, since a mismatched pair would still sign leaves, but none of them would verify
  // against the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSSLError("CA key does not match its certificate");
  }
  auto state = std::make_shared<State>(State{std::move(cert), std::move(key)});
  return CA(std::move(state), cert_pem, key_pem);
}

// Makes a new key pair for each leaf, so two leaves with the same contents still differ.
Result<CA::KeyPair> CA::IssueWithKey(const Leaf& leaf) const {
  ASSIGN_OR_RETURN(Owned<EVP_PKEY> key, NewKey());
  X509* issuer = state_->cert.get();
  ASSIGN_OR_RETURN(Owned<X509> cert,
                   NewCert(leaf.common_name, issuer, key.get(), leaf.not_before, leaf.not_after));
  RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE"));
  RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always"));
  // A leaf serves one role only, server or client, never both.
  if (leaf.server) {
    RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth"));
  } else {
    RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_ext_key_usage, "clientAuth"));
  }
  RETURN_IF_ERROR(AddAltNames(cert.get(), leaf));
  if (X509_sign(cert.get(), state_->key.get(), EVP_sha256()) == 0) {
    return OpenSSLError("sign leaf");
  }
  ASSIGN_OR_RETURN(std::string cert_pem, WriteCertPEM(cert.get()));
  ASSIGN_OR_RETURN(std::string key_pem, WriteKeyPEM(key.get()));
  return KeyPair{std::move(cert_pem), std::move(key_pem)};
}

Result<std::string> CA::Issue(const Leaf& leaf) const {
  // The private key is dropped here; a caller that must use the certificate in a handshake needs
  // IssueWithKey.
  ASSIGN_OR_RETURN(KeyPair pair, IssueWithKey(leaf));
  return pair.cert_pem;
}

std::vector<std::string> RelayURIs(const std::string& device_id, const std::string& org_id,
                                   const std::string& node_key) {
  std::vector<std::string> uris = {"cobble://device/" + device_id, "cobble://org/" + org_id};
  if (!node_key.empty()) uris.push_back("cobble://node/" + node_key);
  return uris;
}

Result<std::string> IssueRelayCert(const CA& ca, const std::string& device_id,
                                   const std::string& org_id, const std::string& node_key,
                                   Time not_before, Time not_after) {
  Leaf leaf;
  leaf.common_name = device_id;
  leaf.uris = RelayURIs(device_id, org_id, node_key);
  leaf.not_before = not_before;
  leaf.not_after = not_after;
  ASSIGN_OR_RETURN(std::string leaf_pem, ca.Issue(leaf));
  // The leaf comes first and the CA's text after it, the order in which a TLS chain is presented.
  return leaf_pem + ca.CertPEM();
}

}  // namespace cobble::relaycert::certs
