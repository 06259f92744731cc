// Certificates for tests and the devstack: a throw-away certificate authority (ECDSA P-256)
// that issues server certificates for loopback names, written as PEM files.
//
// Thread-safety: an Authority is immutable after New; Issue may be called from any thread.
#ifndef COBBLE_DEVSTACK_CONNECTSERVER_TESTCERTS_H_
#define COBBLE_DEVSTACK_CONNECTSERVER_TESTCERTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace cobble::testcerts {

struct Issued {
  std::string cert_pem;  // the leaf certificate
  std::string key_pem;   // its private key, PKCS#8
};

class Authority {
 public:
  // A self-signed CA certificate with `common_name`, valid from an hour ago for ten days.
  // Errors read "testcerts: ..." with OpenSSL's reason.
  static Result<Authority> New(const std::string& common_name = "cobble test CA");

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate (serverAuth) whose subject alternative names are `dns_names` and
  // `ip_addresses` (IPv4 or IPv6 literals), signed by this CA, valid from an hour ago for ten
  // days. The common name is the first DNS name (or the first address).
  Result<Issued> IssueServer(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) const;

  // The CA's own key and certificate, for callers that sign other things with it.
  const std::string& key_pem() const { return key_pem_; }

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

// Writes `text` to dir + "/" + name with mode 0600; returns the path.
Result<std::string> WriteFile(const std::string& dir, const std::string& name,
                              const std::string& text);

// A fresh CA and a server certificate for "localhost", 127.0.0.1 and ::1, written to `dir`
// as "ca.pem", "server.pem" and "server-key.pem".
struct LocalhostFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
Result<LocalhostFiles> WriteLocalhostPKI(const std::string& dir);

// A new directory under $TMPDIR (or /tmp) named prefix + random suffix, mode 0700.
Result<std::string> MakeTempDir(const std::string& prefix = "cobble-test-");
// Removes `path` and everything below it; errors are ignored.
void RemoveAll(const std::string& path);

}  // namespace cobble::testcerts

#endif  // COBBLE_DEVSTACK_CONNECTSERVER_TESTCERTS_H_
