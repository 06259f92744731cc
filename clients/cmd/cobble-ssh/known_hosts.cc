#include "clients/cmd/cobble-ssh/known_hosts.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "base/flags.h"
#include "base/format.h"
#include "cli-sdk/here/client.h"
#include "cli-sdk/here/platform/path.h"
#include "cli-sdk/here/regclient/client.h"
#include "cli-sdk/here/state.h"
#include "cli-sdk/here/urlrules/urlrules.h"
#include "clients/cmd/cobble-ssh/cmd.h"

namespace cobble::cobblessh {
namespace {

// The plain public key types a host offers. Certificate types are left out: a certificate in
// a known_hosts line means nothing without a certificate authority line, which this command
// never writes.
constexpr std::array<std::string_view, 8> kKeyTypes = {"ssh-ed25519",
                                                       "ecdsa-sha2-nistp256",
                                                       "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp521",
                                                       "ssh-rsa",
                                                       "ssh-dss",
                                                       "sk-ssh-ed25519@openssh.com",
                                                       "sk-ecdsa-sha2-nistp256@openssh.com"};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64, canonical only: length a multiple of 4, "=" only as the last one or
// two characters, and the unused low bits of the last character zero, so one blob has exactly
// one text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') pad++;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; i++) {
    int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next run of non-blank bytes after any blanks.
std::string_view NextField(std::string_view* rest) {
  size_t start = 0;
  while (start < rest->size() && IsBlank((*rest)[start])) start++;
  size_t end = start;
  while (end < rest->size() && !IsBlank((*rest)[end])) end++;
  std::string_view field = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return field;
}

// The blob's leading SSH string, when the blob holds one and more after it.
std::optional<std::string_view> LeadingString(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  if (n >= blob.size() - 4) return std::nullopt;  // the type alone is no key
  return blob.substr(4, n);
}

// A host name byte that a known_hosts pattern takes literally: no blank, control, non-ASCII,
// list separator (","), wildcard ("*", "?"), negation ("!"), marker ("@"), hash ("|") or
// comment ("#") byte can reach the line.
bool HostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

}  // namespace

Result<std::string> CanonicalHostKey(std::string_view key) {
  const Error bad = Error::New("the there's SSH host key is not a public key line");
  // A line read from a file may keep its newline; nothing else may follow the comment.
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.remove_suffix(1);
  if (std::any_of(key.begin(), key.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      })) {
    return bad;
  }
  std::string_view rest = key;
  std::string_view type = NextField(&rest);
  std::string_view data = NextField(&rest);
  if (std::find(kKeyTypes.begin(), kKeyTypes.end(), type) == kKeyTypes.end()) return bad;
  std::optional<std::string> blob = DecodeBase64(data);
  if (!blob) return bad;
  std::optional<std::string_view> inner = LeadingString(*blob);
  if (!inner || *inner != type) return bad;
  return std::string(type) + " " + std::string(data);
}

Result<std::string> ThereOfKnownHost(std::string_view host) {
  const Error bad = Errorf("bad host %q", host);
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    // "[name]:port", which ssh looks up for a port other than 22.
    size_t close = host.find("]:");
    if (close == std::string_view::npos) return bad;
    std::string_view port = host.substr(close + 2);
    if (port.empty() || port.front() == '+' || port.front() == '-' || !ParsePort(port).ok()) {
      return bad;
    }
    name = host.substr(1, close - 1);
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), HostByte)) return bad;
  std::string there = NormalizeThereName(name);
  if (urlrules::ValidThereName(there)) return bad;
  return there;
}

Result<std::string> KnownHostsLine(const std::string& state_dir, const std::string& server,
                                   std::string_view host) {
  ASSIGN_OR_RETURN(std::string there, ThereOfKnownHost(host));
  ASSIGN_OR_RETURN(std::string base_url, pickAccount(state_dir, server));
  Result<std::string> base = regclient::ValidateBaseURL(base_url, IsDevBaseURL(base_url));
  if (!base.ok()) return Errorf("the CobbleWard app is not signed in to %s", base_url);
  here::stateFile file({.Dir = platform::JoinPath({state_dir, here::accountDirName(*base)})});
  ASSIGN_OR_RETURN(here::accountState state, file.load());
  // Not enrolled: no proxy run could have connected, so nothing is vouched for.
  if (state.DeviceID.empty()) return std::string();
  auto it = state.Theres.find(there);
  // The entry's expiry is not looked at: it follows the relay certificate, not the host key,
  // and the proxy run that ssh started a moment ago has refreshed an expired entry from the
  // registry before it connected. A there the registry refused has no entry.
  if (it == state.Theres.end() || it->second.SSHHostKey.empty()) return std::string();
  Result<std::string> key = CanonicalHostKey(it->second.SSHHostKey);
  if (!key.ok()) return Errorf("%s: %w", there, key.err());
  return std::string(host) + " " + *key + "\n";
}

Error runKnownHosts(const std::vector<std::string>& args) {
  FlagSet flags("known-hosts");
  const char* env = std::getenv("COBBLE_SERVER");
  std::string* server =
      flags.String("server", env != nullptr ? env : "",
                   "the control plane of the account to use (default: the app's active account)");
  RETURN_IF_ERROR(flags.Parse(args));
  if (flags.Args().size() != 1) return Error::New(std::string(kKnownHostsUsage));
  ASSIGN_OR_RETURN(std::string state_dir, stateDir());
  ASSIGN_OR_RETURN(std::string line, KnownHostsLine(state_dir, *server, flags.Args()[0]));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("write standard output: %w", SysError::From(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace cobble::cobblessh
