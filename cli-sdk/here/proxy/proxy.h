// A local proxy: accepts local connections for one there and hands each to a handler that
// carries it there. This program never creates one; what is here is Close, which an account's
// shutdown calls, and the little that makes a proxy run on its own (the constructor and Serve).
//
// Thread-safety: Serve and Close may be called from any thread. The proxy mutex guards the set
// of open client connections and is never held while waiting for the proxy's tasks.
#ifndef COBBLE_CLI_SDK_HERE_PROXY_PROXY_H_
#define COBBLE_CLI_SDK_HERE_PROXY_PROXY_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace cobble::proxy {

// Counts running tasks; Wait returns once the count is back to zero.
class waitGroup {
 public:
  void Add() EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar zero_;
  size_t count_ GUARDED_BY(mu_) = 0;
};

class Proxy {
 public:
  // Serves one accepted connection until it is done; the proxy closes the connection after it
  // returns. `ctx` ends when the proxy is closed. It may run on any thread.
  using Handler = std::function<void(const Context& ctx, const ConnPtr& conn)>;

  // Takes ownership of `ln`. An empty `handle` reads and drops what the client sends until the
  // client ends the stream or the proxy is closed. Accepts nothing until Serve.
  Proxy(std::unique_ptr<Listener> ln, Handler handle);
  // Closes the proxy (see Close) if it is still open.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts accepting on a task of its own and returns at once. Each accepted connection is
  // tracked until its handler returns. Accepting stops at the first accept error. Call once.
  void Serve();

  // Ends the lifetime context, closes the listening socket and every open client connection,
  // and returns once every task of the proxy (accepting and handlers) has ended. Returns the
  // listening socket's close error (ErrClosed for a second Close).
  Error Close() EXCLUDES(mu);

  // Client connections currently open.
  size_t OpenConns() EXCLUDES(mu);

 private:
  void acceptLoop() EXCLUDES(mu);
  void serveConn(ConnPtr conn) EXCLUDES(mu);

  const std::unique_ptr<Listener> ln;
  const Handler handle_;
  Context ctx;
  CancelFunc cancel;
  waitGroup wg;
  Mutex mu;
  std::set<ConnPtr> conns GUARDED_BY(mu);
};

}  // namespace cobble::proxy

#endif  // COBBLE_CLI_SDK_HERE_PROXY_PROXY_H_
