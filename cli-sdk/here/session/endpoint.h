// Endpoints, node keys and services: the stateless pieces shared by sessions, the account's
// endpoint cache and the tunnel broker. An Endpoint is what the registry returns for one there;
// a NodeKey is the device's key pair of one account; service strings say which TCP ports of a
// there this device may reach.
//
//   "ssh", "sftp"     port 22
//   "openurl"         port 7444, the only form that covers it
//   "tcp:N"           port N
//   "tcp:L-H"         every port from L to H
//
// N, L and H are decimal digits only (leading zeros allowed) with a value up to 65535; any other
// entry covers nothing, and a "tcp:" entry never covers 7444.
//
// Thread-safety: pure functions of their arguments; any thread may call them.
#ifndef COBBLE_CLI_SDK_HERE_SESSION_ENDPOINT_H_
#define COBBLE_CLI_SDK_HERE_SESSION_ENDPOINT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli-sdk/internal/relaycert/relay.h"
#include "contracts/lib/secret/secret.h"

namespace cobble::session {

inline const Error ErrAddressMismatch =
    Error::New("session: tunnel address does not match the there's node key");
// What CheckEndpoint returns for an address that does not parse. The parser's own error is
// dropped so that nothing of the address reaches a message.
inline const Error ErrMalformedAddress = Error::New("session: malformed tunnel address");

// Which ports of `services` cover `port`; see the table above.
bool Covers(const std::vector<std::string>& services, uint16_t port);

struct Endpoint {
  // The there's tunnel address. A credential: never printed, logged or put into an error.
  secret::Value Address;
  // The there's public node key, "nodekey:" and 64 lower-case hex digits.
  std::string ThereNodeKey;
  // The registry's identifier of this connection; only logged.
  std::string ConnectionID;
  // The there's SSH host key as the registry gives it; carried, not interpreted.
  std::string SSHHostKey;
  // The services of this device's allowlist entry on the there.
  std::vector<std::string> Services;
  // The registry's relay region number; carried, not interpreted.
  int RelayRegion = 0;

  bool Covers(uint16_t port) const { return session::Covers(Services, port); }
};

// The device's node key pair of one account. Both halves are empty when the account holds none.
struct NodeKey {
  // "privkey:" and 64 hex digits, exactly as it was parsed.
  secret::Value Private;
  // "nodekey:" and 64 lower-case hex digits.
  std::string Public;
};

// Builds the pair from the private key text. Fails with "session: parse node key: " and the
// parser's reason (never the text itself) for any other shape and for the all-zero key.
// The last pair built or given to UseNodeKey is kept: parsing the same text again computes
// nothing (the first key agreement of a process starts the crypto library, milliseconds of a
// short run). Safe to call from any thread.
Result<NodeKey> ParseNodeKey(const secret::Value& private_text);

// ParseNodeKey's pair for `private_text` when `public_text` is its public half as a caller
// derived it earlier (a cache of its own): the private text is checked as ParseNodeKey checks
// it, and a well-formed public text is taken as given, without computing it. For a malformed
// or empty public text the pair is computed afresh, never taken from what was kept. Later
// ParseNodeKey calls of the same text return the pair.
Result<NodeKey> UseNodeKey(const secret::Value& private_text, const std::string& public_text);

// Success when the endpoint's address parses and names ThereNodeKey as the server key, compared
// as text (so a key differing only in letter case does not match). Otherwise
// ErrMalformedAddress or ErrAddressMismatch.
Error CheckEndpoint(const Endpoint& endpoint);

// The relays named in the address, region by region and node by node in their order, nodes
// without a host name left out. An address that does not parse gives an empty list and no
// error (CheckEndpoint rejects it later); one naming another server key gives
// ErrAddressMismatch.
Result<std::vector<relaycert::Relay>> RelaysOf(const Endpoint& endpoint);

// The service to ask the registry for: "ssh" for 22, "openurl" for 7444, else "tcp:" + port.
std::string ServiceFor(uint16_t port);

}  // namespace cobble::session

#endif  // COBBLE_CLI_SDK_HERE_SESSION_ENDPOINT_H_
