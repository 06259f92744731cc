// The known-hosts subcommand: `cobble-ssh known-hosts [--server <base URL>] <host>`, meant as
// OpenSSH's `KnownHostsCommand cobble-ssh known-hosts %H`. It prints the there's SSH host key,
// as the account's registry reported it, as one known_hosts line, so that ssh checks the host
// key strictly without a first-use prompt. The key comes from the endpoint the proxy run
// cached in "account.json": ssh runs the command only after its ProxyCommand connected, and
// that run has fetched (or found) the endpoint by then. No network call is made.
//
// Thread-safety: pure functions, except runKnownHosts, which writes to standard output.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_KNOWN_HOSTS_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_KNOWN_HOSTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cobble::cobblessh {

inline constexpr std::string_view kKnownHostsUsage =
    "usage: cobble-ssh known-hosts [--server <base URL>] <host>";

// `key` as "<type> <base64>" when it is an OpenSSH public key line: a known key type, blanks,
// canonical standard base64 whose decoded key blob begins with the type as an
// SSH string (a 32-bit big-endian length, then the bytes) followed by key material; an
// optional comment after further blanks is dropped. Fails with
// "the there's SSH host key is not a public key line" for anything else, the empty text too.
Result<std::string> CanonicalHostKey(std::string_view key);

// The there a known_hosts host name of ssh's names: "box", "box.there.cobbleward.internal"
// or, for a port other than 22, "[box]:2222". The name inside is normalised as the proxy
// command's there argument (NormalizeThereName) and must be a valid there name. Fails with
// `bad host "<host>"` for anything else, in particular any blank, control or non-ASCII byte,
// so that the host can be printed as the first field of a known_hosts line unchanged.
Result<std::string> ThereOfKnownHost(std::string_view host);

// The known_hosts line ("<host> <type> <base64>\n") for `host` from the cached endpoint of
// the account pickAccount(state_dir, server) chooses, or "" when the account has no endpoint
// or no host key cached for the there. Reads only "desktop.json" and "account.json"; writes
// nothing. Errors: ThereOfKnownHost's, pickAccount's, "the CobbleWard app is not signed in to
// %s" (the chosen base URL does not validate), the state file's read or decode error, and
// CanonicalHostKey's error wrapped as "%s: %w" with the there name.
Result<std::string> KnownHostsLine(const std::string& state_dir, const std::string& server,
                                   std::string_view host);

// The subcommand, with the arguments after "known-hosts": one flag, --server (default
// COBBLE_SERVER), and exactly one host. Writes the line, if any, to standard output. Returns
// the flag parser's error (after its usage listing on standard error), kKnownHostsUsage, or
// KnownHostsLine's error.
Error runKnownHosts(const std::vector<std::string>& args);

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_KNOWN_HOSTS_H_
