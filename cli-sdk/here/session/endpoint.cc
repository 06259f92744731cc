#include "cli-sdk/here/session/endpoint.h"

#include <openssl/crypto.h>

#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"
#include "platform-components/tunneladdr/address.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace cobble::session {
namespace {

constexpr uint16_t kSSHPort = 22;
constexpr uint16_t kOpenURLPort = 7444;

// A port number of digits only, at most 65535; leading zeros are fine, so the length is not
// bounded, only the value.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps n at 65535 or less before the next multiply, so 32 bits
    // cannot overflow however long the text is. "70000" passes at 7000 and fails at 70000.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

bool TCPEntryCovers(std::string_view range, uint16_t port) {
  const size_t dash = range.find('-');
  // Without a dash, find gives npos and substr takes the whole text, so "443" becomes the range
  // 443 to 443.
  const std::optional<uint16_t> lo = ParsePort(range.substr(0, dash));
  if (!lo) return false;
  std::optional<uint16_t> hi = lo;
  if (dash != std::string_view::npos) {
    // Only the first dash splits: "1-2-3" leaves "2-3" and "80-" leaves nothing, and ParsePort
    // rejects both.
    hi = ParsePort(range.substr(dash + 1));
    if (!hi) return false;
  }
  // A reversed range such as "8010-8000" needs no check of its own, since no port satisfies both
  // comparisons.
  return *lo <= port && port <= *hi;
}

// The parsed address when it names the endpoint's there node key; otherwise
// ErrMalformedAddress or ErrAddressMismatch.
Result<tunneladdr::Address> AddressFor(const Endpoint& endpoint) {
  Result<tunneladdr::Address> addr = tunneladdr::Parse(endpoint.Address.Reveal());
  if (!addr.ok()) return ErrMalformedAddress;
  if (tunneladdr::FormatPublicKey(addr->server_key) != endpoint.ThereNodeKey) {
    return ErrAddressMismatch;
  }
  return addr;
}

}  // namespace

bool Covers(const std::vector<std::string>& services, uint16_t port) {
  constexpr std::string_view kTCP = "tcp:";
  for (const std::string& entry : services) {
    if (port == kOpenURLPort) {
      if (entry == "openurl") return true;
      // Skips the tcp: test below, so even "tcp:1-65535" does not open this port, while a later
      // "openurl" entry still can.
      continue;
    }
    if ((entry == "ssh" || entry == "sftp") && port == kSSHPort) return true;
    if (std::string_view(entry).substr(0, kTCP.size()) == kTCP &&
        TCPEntryCovers(std::string_view(entry).substr(kTCP.size()), port)) {
      return true;
    }
  }
  return false;
}

namespace {

// The pair ParseNodeKey or UseNodeKey made last. A proxy run parses its one key several times
// (the account, each tunnel handle), a broker once per request.
struct lastNodeKey {
  Mutex mu;
  NodeKey key GUARDED_BY(mu);
};

lastNodeKey& LastNodeKey() {
  static lastNodeKey* last = new lastNodeKey;  // never destroyed: threads may outlive main
  return *last;
}

std::optional<NodeKey> RememberedNodeKey(const secret::Value& private_text) {
  lastNodeKey& last = LastNodeKey();
  MutexLock l(last.mu);
  if (last.key.Public.empty() || !secret::Equal(last.key.Private, private_text)) {
    return std::nullopt;
  }
  return last.key;
}

void RememberNodeKey(const NodeKey& key) {
  lastNodeKey& last = LastNodeKey();
  MutexLock l(last.mu);
  last.key = key;
}

// The private text's shape and value, as ParseNodeKey checks them.
Result<tunneladdr::Key> CheckedPrivateKey(const secret::Value& private_text) {
  Result<tunneladdr::Key> priv = tunneladdr::ParsePrivateKey(private_text.Reveal());
  if (!priv.ok()) return Errorf("session: parse node key: %w", priv.err());
  return priv;
}

// The pair computed afresh, and remembered.
Result<NodeKey> DerivedNodeKey(const secret::Value& private_text) {
  ASSIGN_OR_RETURN(tunneladdr::Key priv, CheckedPrivateKey(private_text));
  Result<tunneladdr::Key> pub = tunneladdr::PublicKeyOf(priv);
  OPENSSL_cleanse(priv.data(), priv.size());  // the raw key is not needed past this point
  if (!pub.ok()) return Errorf("session: parse node key: %w", pub.err());
  NodeKey key{.Private = private_text, .Public = tunneladdr::FormatPublicKey(*pub)};
  RememberNodeKey(key);
  return key;
}

}  // namespace

Result<NodeKey> ParseNodeKey(const secret::Value& private_text) {
  if (std::optional<NodeKey> known = RememberedNodeKey(private_text)) return *known;
  return DerivedNodeKey(private_text);
}

Result<NodeKey> UseNodeKey(const secret::Value& private_text, const std::string& public_text) {
  if (!tunneladdr::ParsePublicKey(public_text).ok()) return DerivedNodeKey(private_text);
  ASSIGN_OR_RETURN(tunneladdr::Key priv, CheckedPrivateKey(private_text));
  OPENSSL_cleanse(priv.data(), priv.size());
  NodeKey key{.Private = private_text, .Public = public_text};
  RememberNodeKey(key);
  return key;
}

Error CheckEndpoint(const Endpoint& endpoint) { return AddressFor(endpoint).err(); }

Result<std::vector<relaycert::Relay>> RelaysOf(const Endpoint& endpoint) {
  Result<tunneladdr::Address> addr = AddressFor(endpoint);
  // Has to precede the general check, which would otherwise return the malformed address as an
  // error.
  if (Is(addr.err(), ErrMalformedAddress)) return std::vector<relaycert::Relay>{};
  if (!addr.ok()) return addr.err();
  std::vector<relaycert::Relay> relays;
  for (const tunneladdr::RelayRegion& region : addr->regions) {
    for (const tunneladdr::RelayNode& node : region.nodes) {
      if (node.host.empty()) continue;
      relays.push_back(relaycert::Relay{
          .Host = node.host, .Port = node.relay_port, .InsecureForTests = node.insecure_for_tests});
    }
  }
  return relays;
}

std::string ServiceFor(uint16_t port) {
  if (port == kSSHPort) return "ssh";
  // Must not fall through to the tcp: form: Covers ignores "tcp:7444", so that request could never
  // match its own port.
  if (port == kOpenURLPort) return "openurl";
  return "tcp:" + std::to_string(port);
}

}  // namespace cobble::session
