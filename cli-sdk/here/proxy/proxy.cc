#include "cli-sdk/here/proxy/proxy.h"

#include <thread>
#include <tuple>
#include <utility>

namespace cobble::proxy {
namespace {

void drain(const Context&, const ConnPtr& conn) {
  char buf[4096];
  for (;;) {
    Result<size_t> n = conn->Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) return;
  }
}

}  // namespace

void waitGroup::Add() {
  MutexLock lock(mu_);
  ++count_;
}

void waitGroup::Done() {
  // Signalled under the lock, so a waiter cannot return (and the group go away) before this
  // call is finished with it.
  MutexLock lock(mu_);
  if (--count_ == 0) zero_.SignalAll();
}

void waitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ > 0) zero_.Wait(mu_);
}

Proxy::Proxy(std::unique_ptr<Listener> listener, Handler handle)
    : ln(std::move(listener)), handle_(handle ? std::move(handle) : Handler(drain)) {
  std::tie(ctx, cancel) = WithCancel(Context::Background());
}

Proxy::~Proxy() {
  if (!ctx.Done()) Close().Ignore();
}

void Proxy::Serve() {
  wg.Add();
  std::thread([this] {
    acceptLoop();
    wg.Done();
  }).detach();
}

void Proxy::acceptLoop() {
  for (;;) {
    Result<ConnPtr> conn = ln->Accept();
    if (!conn.ok()) return;
    MutexLock lock(mu);
    // Close cancels before it sweeps conns under this mutex, so a connection accepted during
    // Close is either swept or refused here, never left open.
    if (ctx.Done()) {
      (*conn)->Close().Ignore();
      return;
    }
    conns.insert(*conn);
    wg.Add();
    std::thread([this, c = *conn] {
      serveConn(c);
      wg.Done();
    }).detach();
  }
}

void Proxy::serveConn(ConnPtr conn) {
  handle_(ctx, conn);
  {
    MutexLock lock(mu);
    conns.erase(conn);
  }
  conn->Close().Ignore();  // ErrClosed when Close got to it first
}

Error Proxy::Close() {
  cancel();
  Error err = ln->Close();
  {
    MutexLock lock(mu);
    for (const ConnPtr& conn : conns) conn->Close().Ignore();
  }
  wg.Wait();
  return err;
}

size_t Proxy::OpenConns() {
  MutexLock lock(mu);
  return conns.size();
}

}  // namespace cobble::proxy
