/*
 * Runs one nginx process in a directory the caller provides and hands back an object that owns it.
 * Start takes a port, writes a configuration for it, launches the program and waits for the pid
 * file, going round again with another port when the bind failed. The port that worked is kept,
 * and URL is built from it. StopAndReadAccessLog ends the process before it reads the log, so
 * requests have to be sent before that call.
 */
#include "tests/interop/nginx_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"
#include "devstack/connectserver/testcerts.h"

namespace cobble::interop {
namespace {

using platform::JoinPath;

constexpr int kPortAttempts = 5;
constexpr Duration kStartLimit = 20 * kSecond;
constexpr Duration kStopLimit = 20 * kSecond;

// A loopback port that was free a moment ago. nginx must bind it itself: it cannot be handed
// a listening socket in single-process mode, so another process may take the port in
// between, and Start tries again on a new one.
Result<uint16_t> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("free port: socket: %w", SysError::From(errno));
  // sin_port stays 0, which makes the kernel pick an unused port; getsockname then overwrites addr
  // with the one picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return Errorf("free port: %w", SysError::From(e));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Paths go in unquoted, so they must hold no space or semicolon. With "daemon off" the process
// Child started is the one that serves, so its signals and exit status are nginx's own. The empty
// Connection header replaces the "close" nginx would send upstream by default.
std::string Config(const FrontConfig& cfg, uint16_t port) {
  const std::string& d = cfg.dir;
  std::ostringstream c;
  c << "daemon off;\n"
    << "master_process off;\n"
    << "pid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log notice;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  log_format front '$server_protocol $request_method $request_uri $status';\n"
    << "  access_log " << d << "/access.log front;\n"
    << "  client_body_temp_path " << d << "/body;\n"
    << "  proxy_temp_path " << d << "/proxy;\n"
    << "  fastcgi_temp_path " << d << "/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/uwsgi;\n"
    << "  scgi_temp_path " << d << "/scgi;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << " ssl http2;\n"
    << "    ssl_certificate " << cfg.cert_file << ";\n"
    << "    ssl_certificate_key " << cfg.key_file << ";\n"
    << "    ssl_protocols TLSv1.3;\n"
    << "    location / {\n"
    << "      proxy_pass http://" << cfg.upstream << ";\n"
    << "      proxy_http_version 1.1;\n"
    << "      proxy_set_header Connection \"\";\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

Result<std::unique_ptr<NginxFront>> NginxFront::Start(const FrontConfig& cfg) {
  const std::string conf = JoinPath({cfg.dir, "nginx.conf"});
  const std::string error_log = JoinPath({cfg.dir, "error.log"});
  Error last;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    ASSIGN_OR_RETURN(uint16_t port, FreePort());
    RETURN_IF_ERROR(testcerts::WriteFile(cfg.dir, "nginx.conf", Config(cfg, port)).err());
    ASSIGN_OR_RETURN(std::unique_ptr<Child> child,
                     Child::Start({kNginxBinary, "-p", cfg.dir, "-c", conf, "-e", error_log},
                                  JoinPath({cfg.dir, "nginx.out"})));
    // The pid file is written once the configuration is loaded and the port is listening.
    Error err = WaitForFile(cfg.dir, "nginx.pid", *child, kStartLimit);
    if (!err) return std::unique_ptr<NginxFront>(new NginxFront(cfg, port, std::move(child)));
    // Ends a process that hung as well as one that already exited, so none is left before the next
    // attempt, and gives the status for the message.
    int status = child->Stop(SIGKILL, kStopLimit);
    std::string log = platform::ReadFile(error_log).value_or("");
    last = Errorf("nginx: %w (%s); error log:\n%s", err, StatusText(status), log);
    // Only a taken port is worth another try; a bad certificate path, say, would fail the same way
    // on each port.
    if (log.find("Address already in use") == std::string::npos) break;
  }
  return last;
}

std::string NginxFront::URL() const { return Sprintf("https://localhost:%d", int{port_}); }

Result<std::vector<std::string>> NginxFront::StopAndReadAccessLog() {
  // SIGQUIT lets nginx finish open requests before it exits with 0. If it is still running after
  // kStopLimit it is killed, and the signal status takes the error branch below.
  int status = child_->Stop(SIGQUIT, kStopLimit);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Errorf("nginx stopped with %s; error log:\n%s", StatusText(status), ErrorLog());
  ASSIGN_OR_RETURN(std::string text, platform::ReadFile(JoinPath({cfg_.dir, "access.log"})));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An unreadable log gives "", so a failure message can still be built.
std::string NginxFront::ErrorLog() const {
  return platform::ReadFile(JoinPath({cfg_.dir, "error.log"})).value_or("");
}

}  // namespace cobble::interop
