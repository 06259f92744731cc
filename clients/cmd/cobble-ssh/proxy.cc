#include <unistd.h>

#include <memory>
#include <thread>

#include "base/chan.h"
#include "clients/cmd/cobble-ssh/cmd.h"

namespace cobble::cobblessh {

Error proxyStreams(const Context& ctx, const ConnPtr& conn, const ConnPtr& in, const ConnPtr& out) {
  // Task A. Its end is not ours to wait for: standard input may never end (a terminal), and the
  // proxy's life is the there's side of the connection.
  std::thread([conn, in] {
    Copy(*conn, *in).err().Ignore();
    conn->CloseWrite().Ignore();  // ErrUnsupported where the stream cannot half-close
  }).detach();

  // Task B. One slot, so its result never blocks it even when nobody is left to take it.
  auto result = std::make_shared<Chan<Error>>(1);
  std::thread([conn, out, result] {
    int64_t copied = 0;
    Error err = CopyCounted(*out, *conn, &copied);
    if (!err && copied == 0) err = Error::New(std::string(kNothingListening));
    result->TrySend(std::move(err));
  }).detach();

  std::optional<Error> err = result->Recv(ctx);
  if (!err) return Error();  // the context ended: a signal ends the proxy cleanly
  if (!*err || Is(*err, ErrClosed)) return Error();
  return *err;
}

Error proxyStdio(const Context& ctx, const ConnPtr& conn) {
  return proxyStreams(ctx, conn, NewFdConn(STDIN_FILENO, /*own=*/false),
                      NewFdConn(STDOUT_FILENO, /*own=*/false));
}

}  // namespace cobble::cobblessh
