// The account's node key pair, and the digests the client names its files by, without the crypto
// library's provider machinery: a warm run needs neither a key agreement nor a fetched digest
// implementation, whose first use loads the library's configuration and algorithm tables.

// The one-call and EVP digest interfaces fetch their implementation from a provider; the
// low-level SHA-256 functions, deprecated but kept through OpenSSL 3, compute it directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "cli-sdk/here/client.h"
#include "cli-sdk/here/platform/path.h"

namespace cobble::here {
namespace {

constexpr char kNodeKeyCacheFile[] = "node_key.pub";
// Ties a cache line to the private key text it was derived from.
constexpr std::string_view kNodeKeyCacheLabel = "cobble-ssh node public key\n";

// "<64 hex digits: SHA-256 of the label and the private text> <public text>\n".
std::string CacheLine(const secret::Value& private_text, const std::string& public_text) {
  return sha256Hex(std::string(kNodeKeyCacheLabel) + private_text.Reveal(), 32) + " " +
         public_text + "\n";
}

// The public text of the cache at `path` when it was written for `private_text`; "" otherwise.
std::string CachedPublic(const std::string& path, const secret::Value& private_text) {
  Result<std::string> data = platform::ReadSmallFile(path, 4096);
  if (!data.ok()) return "";
  const size_t space = data->find(' ');
  if (space == std::string::npos || data->empty() || data->back() != '\n') return "";
  std::string public_text = data->substr(space + 1, data->size() - space - 2);
  if (*data != CacheLine(private_text, public_text)) return "";
  return public_text;
}

Error WriteCache(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathError::From("open", path, errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_errno = errno;
  ::close(fd);
  if (n < 0) return PathError::From("write", path, write_errno);
  if (static_cast<size_t>(n) != line.size()) return PathError::From("write", path, EIO);
  return Error();
}

}  // namespace

std::string sha256Hex(std::string_view text, size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes && i < sizeof digest; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<session::NodeKey> accountNodeKey(const std::string& dir, const secret::Value& private_text,
                                        const log::Logger& logger) {
  const std::string path = platform::JoinPath({dir, kNodeKeyCacheFile});
  const std::string cached = CachedPublic(path, private_text);
  // Without a usable cache the pair is computed, whatever this process kept before.
  ASSIGN_OR_RETURN(session::NodeKey key, session::UseNodeKey(private_text, cached));
  if (key.Public == cached) return key;
  if (Error err = WriteCache(path, CacheLine(private_text, key.Public))) {
    logger.Debug("node public key not cached", {{"err", err}});
  }
  return key;
}

void forgetNodeKey(const std::string& dir) {
  ::unlink(platform::JoinPath({dir, kNodeKeyCacheFile}).c_str());
}

}  // namespace cobble::here
