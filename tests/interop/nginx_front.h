// nginx as the HTTPS front of a plain HTTP/1.1 server on loopback, the way a registry is
// deployed: TLS 1.3 only, HTTP/2 offered through ALPN, every request proxied to the upstream
// over HTTP/1.1. It runs as one process (no master, no daemon) in a directory of its own for
// configuration, pid file, logs and temporary files, so it needs neither root nor any system
// path, and works as root too.
//
// The access log has one line per request, "<protocol> <method> <uri> <status>", for example
// "HTTP/2.0 POST /pkg.Service/Method 200".
//
// Thread-safety: one thread at a time.
#ifndef COBBLE_TESTS_INTEROP_NGINX_FRONT_H_
#define COBBLE_TESTS_INTEROP_NGINX_FRONT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/interop/child.h"

namespace cobble::interop {

inline constexpr char kNginxBinary[] = "/usr/sbin/nginx";

struct FrontConfig {
  std::string dir{};        // required; an existing, empty directory
  std::string cert_file{};  // required; PEM chain for "localhost"
  std::string key_file{};   // required
  std::string upstream{};   // required; "127.0.0.1:PORT" of the HTTP/1.1 server
};

class NginxFront {
 public:
  // Writes the configuration and starts nginx on a free loopback port; returns once it
  // listens. Another process taking the port first is retried on a new port a few times.
  // Fails with nginx's error log in the text.
  static Result<std::unique_ptr<NginxFront>> Start(const FrontConfig& cfg);

  uint16_t port() const { return port_; }
  // "https://localhost:PORT".
  std::string URL() const;

  // Shuts nginx down gracefully (every finished request is then in the log) and returns the
  // access log's lines. Fails when nginx does not exit cleanly or the log cannot be read.
  Result<std::vector<std::string>> StopAndReadAccessLog();

  // The error log, for failure messages.
  std::string ErrorLog() const;

 private:
  NginxFront(FrontConfig cfg, uint16_t port, std::unique_ptr<Child> child)
      : cfg_(std::move(cfg)), port_(port), child_(std::move(child)) {}

  const FrontConfig cfg_;
  const uint16_t port_;
  std::unique_ptr<Child> child_;
};

}  // namespace cobble::interop

#endif  // COBBLE_TESTS_INTEROP_NGINX_FRONT_H_
