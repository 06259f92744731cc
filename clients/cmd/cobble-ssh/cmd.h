// The cobble-ssh program: the proxy command `cobble-ssh [--server <base URL>] [--fdpass] <there>
// [port]`, which connects to a port of a there and copies standard input and output to and from
// it (or, with --fdpass, hands the connection to ssh: fdpass.h), and the hand-off to the
// tunnel-broker and known-hosts subcommands. main.cc only calls run; the steps are exposed
// so tests can drive them one at a time.
//
// Environment: COBBLE_SERVER (default of --server), COBBLE_STATE_DIR (the state directory,
// when non-empty), COBBLE_DEBUG (non-empty: debug logs to standard error).
//
// Thread-safety: run is called once, from the main flow; the other functions are safe to call
// from any thread unless they say otherwise.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_CMD_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_CMD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace cobble::cobblessh {

// The service's internal domain suffix for theres: an SSH configuration may name a there as
// "box.there.cobbleward.internal", and the there is then "box". Lower case, begins with a dot.
inline constexpr std::string_view kThereDomainSuffix = ".there.cobbleward.internal";

inline constexpr uint16_t kDefaultPort = 22;

inline constexpr std::string_view kUsage = "usage: cobble-ssh <there> [port]";
inline constexpr std::string_view kNothingListening =
    "the there closed the connection before sending anything: nothing is listening on that port";

// The proxy command's arguments after flag parsing and normalisation.
struct Invocation {
  std::string server;  // value of --server, or its default
  std::string there;   // normalised there name
  uint16_t port = kDefaultPort;
  bool fdpass = false;  // --fdpass: hand the connection to ssh (fdpass.h)
};

// Parses the proxy command's flags and positional arguments; `server_default` is the default
// of --server. Fails with the flag parser's error (having written its complaint and usage
// listing to standard error), kUsage for zero or more than two positional arguments, or
// `bad port "<arg>"`.
Result<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                    const std::string& server_default);

// Lower-cases `arg` (Unicode-aware), drops one trailing ".", then drops kThereDomainSuffix
// once if the name ends with it. The result is not validated; that is the SDK's job.
std::string NormalizeThereName(std::string_view arg);

// A decimal port in 1..65535 with at most one leading sign; else `bad port "<arg>"`.
Result<uint16_t> ParsePort(std::string_view arg);

// The inputs of the state directory rule, read from the environment by stateDir.
struct StateDirEnv {
  std::string state_dir{};        // COBBLE_STATE_DIR
  std::string xdg_config_home{};  // XDG_CONFIG_HOME (used on Linux when absolute)
  std::string home{};             // HOME
};
// COBBLE_STATE_DIR when non-empty; otherwise the user's configuration directory joined with
// "CobbleWard". Fails when the configuration directory is unknown (no home directory).
Result<std::string> stateDirFrom(const StateDirEnv& env);
// `dir` made absolute against `start_cwd`, the working directory at program start (cleaned
// like platform::JoinPath); an absolute `dir` is returned unchanged. Every later use (the
// broker socket path handed to a child that runs in another directory, above all) then means
// the same place. Fails with "state directory %q: <start_cwd's error>" when `dir` is relative
// and the start directory is unknown.
Result<std::string> absoluteStateDir(const std::string& dir, const Result<std::string>& start_cwd);
// stateDirFrom on the process environment, made absolute by absoluteStateDir.
Result<std::string> stateDir();

// The base URL of the desktop app's account to use, from "desktop.json" in `state_dir`: the
// one matching `server` (letter case and one trailing "/" of `server` ignored) when `server`
// is non-empty, else the app's active account, else its first. Returned as stored. Fails
// with "the CobbleWard app has no accounts yet (%w)" when the file cannot be read, the JSON
// decoder's error, "the CobbleWard app is not signed in to <server>" or "the CobbleWard app
// is not signed in". Creates nothing.
Result<std::string> pickAccount(const std::string& state_dir, const std::string& server);

// The absolute path of this program's executable, from the path the system reports and the
// working directory captured at program start. Fails with "cannot find executable path", or
// with the start-up working directory's error when the reported path is relative and that
// directory was unknown.
Result<std::string> ExecutablePath();
// The rule behind ExecutablePath, for tests: `reported` made absolute against `start_cwd`.
Result<std::string> ResolveExecutable(const std::string& reported,
                                      const Result<std::string>& start_cwd);

// Development mode: the base URL begins with "http://" exactly (lower case).
bool IsDevBaseURL(std::string_view base_url);

// The proxy command, or a subcommand when args[0] is exactly "tunnel-broker" (broker_cmd.h)
// or "known-hosts" (known_hosts.h). args exclude the program name. The proxy command and the
// broker install SIGINT/SIGTERM handling for their duration (see signals.h), so run must not
// run on two threads at once; with --fdpass the proxy command first forks (fdpass.h), so it must
// also be called before the process starts any thread. Returns the error main prints.
Error run(const std::vector<std::string>& args);

// Copies standard input to `conn` and `conn` to standard output until the there ends its side
// (see proxyStreams).
Error proxyStdio(const Context& ctx, const ConnPtr& conn,
                 const std::function<void()>& first_out = nullptr);

// Starts two copies and returns when the conn-to-out copy ends or `ctx` ends:
//  - in -> conn, then conn->CloseWrite() where supported, so the end of `in` half-closes the
//    connection without ending the proxy. Its outcome is ignored and nobody waits for it.
//  - conn -> out. Its end decides the result: success after a clean end with at least one
//    byte, kNothingListening after a clean end with none, success when `conn` was closed
//    under it (ErrClosed), else the copy's error.
// The end of `ctx` returns success at once. Blocks on `ctx`. The copies run on detached
// threads that share ownership of the three streams, so they may outlive the call; the
// caller closes `conn` to end them. `first_out`, when set, runs once on the conn -> out copy's
// thread: after the first bytes reached `out`, or when that copy ends before any did.
Error proxyStreams(const Context& ctx, const ConnPtr& conn, const ConnPtr& in, const ConnPtr& out,
                   const std::function<void()>& first_out = nullptr);

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_CMD_H_
