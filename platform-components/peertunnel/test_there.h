// Test helper: runs peertunnel_test_there as a child process and builds tunnel addresses for it.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_TEST_THERE_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_TEST_THERE_H_

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"

extern char** environ;

namespace cobble::peertunnel::testing {

inline std::string Hex(const tunneladdr::Key& k) {
  return tunneladdr::FormatPrivateKey(k).substr(tunneladdr::kPrivateKeyPrefix.size());
}

inline tunneladdr::Key MustNewKey() {
  Result<tunneladdr::Key> k = tunneladdr::NewPrivateKey();
  if (!k.ok()) abort();
  return *k;
}

inline tunneladdr::Key MustPublic(const tunneladdr::Key& priv) {
  Result<tunneladdr::Key> k = tunneladdr::PublicKeyOf(priv);
  if (!k.ok()) abort();
  return *k;
}

// The address of a there with key `server_public` reachable at the given UDP endpoints.
inline std::string AddressText(const tunneladdr::Key& server_public,
                               const std::vector<std::string>& endpoints,
                               const std::optional<tunneladdr::Key>& psk = std::nullopt) {
  tunneladdr::Address a;
  a.server_key = server_public;
  a.preshared_key = psk;
  for (const std::string& e : endpoints) a.endpoints.push_back(*tunneladdr::UDPEndpoint::Parse(e));
  return tunneladdr::Encode(a);
}

// Writes a pattern seeded by `seed` to an echoing stream, in pieces of at most 48 KiB and at
// most `more(sent)` bytes (asked before each piece; 0 ends the writing), then half-closes it,
// while checking the echo byte for byte until the end of the stream. Empty when every byte came
// back in order and the stream then ended; else what went wrong, with how far each direction
// had got. The bytes written go to `*moved` when it is non-null. A non-zero `limit` is a
// deadline for the whole exchange, set on the stream's reads and writes: a stream that stalls
// fails once it has passed ("i/o timeout") instead of holding the test until its own timeout.
inline std::string EchoPattern(Conn& c, uint32_t seed, const std::function<size_t(size_t)>& more,
                               size_t* moved = nullptr, Duration limit = Duration::zero()) {
  auto pattern = [seed](size_t i) { return static_cast<uint8_t>((i * 2654435761u + seed) >> 13); };
  if (limit != Duration::zero()) {
    if (Error err = c.SetDeadline(MonoTime::clock::now() + limit); !err.ok()) {
      return "set deadline: " + err.Text();
    }
  }
  std::string write_err;
  std::atomic<size_t> written{0};  // what the reader reports of the writer's progress
  size_t sent = 0;
  std::thread writer([&] {
    std::vector<uint8_t> buf(48 * 1024);
    for (size_t n; (n = std::min(buf.size(), more(sent))) > 0; sent += n) {
      for (size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i);
      if (Error err = c.Write(buf.data(), n); !err.ok()) {
        write_err = "write after " + std::to_string(sent) + " bytes: " + err.Text();
        return;
      }
      written.store(sent + n);
    }
    if (Error err = c.CloseWrite(); !err.ok()) write_err = "close write: " + err.Text();
  });
  std::string read_err;
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    Result<size_t> n = c.Read(buf.data(), buf.size());
    if (!n.ok()) {
      read_err = "read after " + std::to_string(got) + " of " + std::to_string(written.load()) +
                 " bytes written: " + n.err().Text();
      break;
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n && read_err.empty(); ++i) {
      if (buf[i] != pattern(got + i)) read_err = "byte " + std::to_string(got + i) + " differs";
    }
    got += *n;
    if (!read_err.empty()) break;
  }
  writer.join();
  if (limit != Duration::zero()) c.SetDeadline(MonoTime{}).Ignore();
  if (moved != nullptr) *moved = sent;
  if (!write_err.empty() && !read_err.empty()) return read_err + "; " + write_err;
  if (!write_err.empty()) return write_err;
  if (!read_err.empty()) return read_err;
  if (got != sent) return "read " + std::to_string(got) + " of " + std::to_string(sent);
  return "";
}

// EchoPattern with exactly `bytes` written, within `limit` when it is not zero.
inline std::string EchoRoundTrip(Conn& c, size_t bytes, uint32_t seed,
                                 Duration limit = Duration::zero()) {
  return EchoPattern(
      c, seed, [bytes](size_t sent) { return bytes - sent; }, nullptr, limit);
}

// The child there; killed and reaped on destruction.
class ThereProcess {
 public:
  ~ThereProcess() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Empty on success, else what failed.
  std::string Start(const std::string& binary, const tunneladdr::Key& there_private,
                    const tunneladdr::Key& device_public, const tunneladdr::Key& psk,
                    const std::vector<std::string>& extra_args = {}) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args_s = {binary,
                                       "--key",
                                       tunneladdr::FormatPrivateKey(there_private),
                                       "--peer",
                                       tunneladdr::FormatPublicKey(device_public),
                                       "--psk",
                                       Hex(psk)};
    args_s.insert(args_s.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> args;
    for (auto& a : args_s) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return "spawn " + binary;
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      struct pollfd pfd = {stdout_fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) return "there did not start";
      char buf[64];
      ssize_t n = read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) return "there exited";
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("ready ", 0) != 0) return "unexpected: " + line;
    port_ = std::stoi(line.substr(6));
    return "";
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace cobble::peertunnel::testing

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_TEST_THERE_H_
