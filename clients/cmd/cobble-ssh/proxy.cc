#include <unistd.h>

#include <memory>
#include <thread>

#include "base/chan.h"
#include "clients/cmd/cobble-ssh/cmd.h"

namespace cobble::cobblessh {

namespace {

// CopyCounted, running `first_out` (when set) once the first bytes were written to `dst`, or
// when the copy ends before any were.
Error copyOut(Conn& dst, Conn& src, int64_t* copied, const std::function<void()>& first_out) {
  *copied = 0;
  if (!first_out) return CopyCounted(dst, src, copied);
  constexpr size_t kBufSize = 64 * 1024;
  auto buf = std::make_unique<char[]>(kBufSize);
  Result<size_t> n = src.Read(buf.get(), kBufSize);
  Error err = n.ok() ? Error() : n.err();
  if (n.ok() && *n > 0) {
    err = dst.Write(buf.get(), *n);
    if (!err) *copied = static_cast<int64_t>(*n);
  }
  first_out();
  if (err || *n == 0) return err;
  int64_t rest = 0;
  err = CopyCounted(dst, src, &rest);
  *copied += rest;
  return err;
}

}  // namespace

Error proxyStreams(const Context& ctx, const ConnPtr& conn, const ConnPtr& in, const ConnPtr& out,
                   const std::function<void()>& first_out) {
  // Task A. Its end is not ours to wait for: standard input may never end (a terminal), and the
  // proxy's life is the there's side of the connection.
  std::thread([conn, in] {
    Copy(*conn, *in).err().Ignore();
    conn->CloseWrite().Ignore();  // ErrUnsupported where the stream cannot half-close
  }).detach();

  // Task B. One slot, so its result never blocks it even when nobody is left to take it.
  auto result = std::make_shared<Chan<Error>>(1);
  std::thread([conn, out, result, first_out] {
    int64_t copied = 0;
    Error err = copyOut(*out, *conn, &copied, first_out);
    if (!err && copied == 0) err = Error::New(std::string(kNothingListening));
    result->TrySend(std::move(err));
  }).detach();

  std::optional<Error> err = result->Recv(ctx);
  if (!err) return Error();  // the context ended: a signal ends the proxy cleanly
  if (!*err || Is(*err, ErrClosed)) return Error();
  return *err;
}

Error proxyStdio(const Context& ctx, const ConnPtr& conn, const std::function<void()>& first_out) {
  return proxyStreams(ctx, conn, NewFdConn(STDIN_FILENO, /*own=*/false),
                      NewFdConn(STDOUT_FILENO, /*own=*/false), first_out);
}

}  // namespace cobble::cobblessh
