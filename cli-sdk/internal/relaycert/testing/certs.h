// Certificates for tests and the local stand-in services: a small certificate authority on an
// ECDSA P-256 key that issues leaf certificates with URI, DNS and IP subject alternative names,
// such as relay certificates naming a device, organisation and node key, or TLS server
// certificates for loopback HTTPS servers.
//
// Thread-safety: a CA is immutable after New or Load and may issue from many threads at once.
#ifndef COBBLE_CLI_SDK_INTERNAL_RELAYCERT_TESTING_CERTS_H_
#define COBBLE_CLI_SDK_INTERNAL_RELAYCERT_TESTING_CERTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace cobble::relaycert::certs {

// What a leaf certificate says. Validity is in whole seconds (the fraction is dropped).
struct Leaf {
  std::string common_name = "cobble test leaf";
  std::vector<std::string> uris{};          // written as given, in order
  std::vector<std::string> dns_names{};     // "localhost"
  std::vector<std::string> ip_addresses{};  // "127.0.0.1", "::1"
  Time not_before{};
  Time not_after{};
  // Marks the certificate for TLS server use (extended key usage serverAuth).
  bool server = false;
};

class CA {
 public:
  // A fresh self-signed CA valid from `not_before` to `not_after`. Fails only when OpenSSL
  // cannot make a key or sign.
  static Result<CA> New(const std::string& common_name, Time not_before, Time not_after);
  // A CA from its certificate and PKCS#8 private key in PEM form, as CertPEM and KeyPEM gave.
  static Result<CA> Load(const std::string& cert_pem, const std::string& key_pem);

  const std::string& CertPEM() const { return cert_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }  // PKCS#8, unencrypted

  // The leaf certificate in PEM form, signed by this CA with a new P-256 key of its own.
  // Errors: a malformed IP address, or OpenSSL failing to build or sign.
  Result<std::string> Issue(const Leaf& leaf) const;
  // As Issue, with the leaf's private key (PKCS#8 PEM) as well, for TLS servers.
  struct KeyPair {
    std::string cert_pem;
    std::string key_pem;
  };
  Result<KeyPair> IssueWithKey(const Leaf& leaf) const;

 private:
  struct State;
  explicit CA(std::shared_ptr<const State> state, std::string cert_pem, std::string key_pem)
      : state_(std::move(state)), cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

  std::shared_ptr<const State> state_;
  std::string cert_pem_;
  std::string key_pem_;
};

// The URI names of a relay certificate: "cobble://device/<device_id>", "cobble://org/<org_id>"
// and, when `node_key` is not empty, "cobble://node/<node_key>". Values are written unescaped.
std::vector<std::string> RelayURIs(const std::string& device_id, const std::string& org_id,
                                   const std::string& node_key);

// A relay certificate issued by `ca`: the leaf followed by the CA certificate, as a registry
// hands it out.
Result<std::string> IssueRelayCert(const CA& ca, const std::string& device_id,
                                   const std::string& org_id, const std::string& node_key,
                                   Time not_before, Time not_after);

}  // namespace cobble::relaycert::certs

#endif  // COBBLE_CLI_SDK_INTERNAL_RELAYCERT_TESTING_CERTS_H_
