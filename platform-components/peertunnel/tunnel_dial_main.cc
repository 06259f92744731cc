// cobble-tunnel-dial: dials one TCP port on a there through a peer tunnel and copies standard
// input to the stream and the stream to standard output, so that it can serve as an SSH proxy
// command:
//
//   ssh -o ProxyCommand='cobble-tunnel-dial --address-file A --key-file K 22' x
//
// The tunnel address and the node private key are credentials, so they are read from files
// (one value each, surrounding white space ignored) rather than taken on the command line, where
// every local user could read them. Without --key-file a fresh node key is used. Exits 0 when the there ends the stream, 1 on a
// failure (one line on standard error), 2 for a bad command line. Setting COBBLE_DEBUG logs the
// tunnel's events to standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "platform-components/peertunnel/client.h"
#include "platform-components/tunneladdr/nodekey.h"

namespace {

using namespace cobble;

constexpr Duration kConnectLimit = 45 * kSecond;

void Fail(const std::string& line) {
  std::string text = "cobble-tunnel-dial: " + line + "\n";
  (void)!write(2, text.data(), text.size());
}

Result<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("invalid port %q", text);
  }
  unsigned long v = std::stoul(text);
  if (v == 0 || v > 65535) return Errorf("invalid port %q", text);
  return static_cast<uint16_t>(v);
}

// The whole file without surrounding white space; the error names the file, never its content.
Result<std::string> ReadValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("read %s: cannot open", path);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  const char* ws = " \t\r\n";
  size_t begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return Errorf("read %s: empty", path);
  return text.substr(begin, text.find_last_not_of(ws) - begin + 1);
}

int Run(const std::vector<std::string>& args) {
  FlagSet flags("cobble-tunnel-dial");
  flags.SetOutput([](std::string_view s) { (void)!write(2, s.data(), s.size()); });
  std::string* address_file =
      flags.String("address-file", "", "`file` holding the there's tunnel address (tc...)");
  std::string* key_file =
      flags.String("key-file", "", "`file` holding the device's node private key (privkey:...)");
  if (Error err = flags.Parse(args); !err.ok()) return Is(err, ErrHelp) ? 0 : 2;
  if (address_file->empty() || flags.Args().size() != 1) {
    Fail("usage: cobble-tunnel-dial --address-file <file> [--key-file <file>] <port>");
    return 2;
  }
  Result<std::string> address = ReadValue(*address_file);
  if (!address.ok()) {
    Fail(address.err().Text());
    return 2;
  }
  Result<std::string> key = key_file->empty() ? Result<std::string>(std::string())
                                              : ReadValue(*key_file);
  if (!key.ok()) {
    Fail(key.err().Text());
    return 2;
  }
  Result<uint16_t> port = ParsePort(flags.Args()[0]);
  if (!port.ok()) {
    Fail(port.err().Text());
    return 2;
  }
  peertunnel::Config cfg;
  cfg.address = *address;
  if (!key->empty()) {
    Result<tunneladdr::Key> k = tunneladdr::ParsePrivateKey(*key);
    if (!k.ok()) {
      Fail(k.err().Text());
      return 2;
    }
    cfg.node_key = *k;
  }
  if (std::getenv("COBBLE_DEBUG") && *std::getenv("COBBLE_DEBUG")) {
    cfg.log = [](std::string_view line) {
      std::string l(line);
      l += "\n";
      (void)!write(2, l.data(), l.size());
    };
  }
  Result<std::shared_ptr<peertunnel::Client>> client = peertunnel::Client::Make(std::move(cfg));
  if (!client.ok()) {
    Fail(client.err().Text());
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kConnectLimit);
  Result<ConnPtr> conn = (*client)->Dial(ctx, *port);
  cancel();
  if (!conn.ok()) {
    Fail(conn.err().Text());
    return 1;
  }
  ConnPtr stream = *conn;
  ConnPtr in = NewFdConn(0, false);
  ConnPtr out = NewFdConn(1, false);
  // Nothing waits for the stdin copy: the run ends when the there ends the stream.
  std::thread([stream, in] {
    if (Copy(*stream, *in).ok()) stream->CloseWrite().Ignore();
  }).detach();
  Result<int64_t> copied = Copy(*out, *stream);
  stream->Close().Ignore();
  (*client)->Close().Ignore();
  if (!copied.ok()) {
    Fail(copied.err().Text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = Run(args);
  std::fflush(nullptr);
  _exit(rc);  // the detached stdin copy may still be blocked in a read
}
