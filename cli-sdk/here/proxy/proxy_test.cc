/*
 * Runs a Proxy on a real Unix socket in a temporary directory and checks how it shuts down. The
 * fixture supplies the listener and the client side, while promises hold a handler at a known
 * point, so that the order of events is observed and not guessed from sleeps. Between them the
 * tests close a proxy with a busy handler, with a waiting one, by destruction, and without Serve.
 */
#include "cli-sdk/here/proxy/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace cobble::proxy {
namespace {

// Long enough for a slow machine; it is spent in full only when a test is about to fail.
constexpr auto kGenerous = std::chrono::seconds(30);

class ProxyTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros need a function returning void; a failure yields
  // nullptr.
  std::unique_ptr<Listener> Listen() {
    Result<std::unique_ptr<Listener>> ln = ListenUnix(socket_);
    EXPECT_TRUE(ln.ok()) << ln.err().Text();
    return ln.ok() ? std::move(*ln) : nullptr;
  }
  ConnPtr Dial() {
    Result<ConnPtr> conn = DialUnix(Context::Background(), socket_);
    EXPECT_TRUE(conn.ok()) << conn.err().Text();
    return conn.ok() ? *conn : nullptr;
  }
  // Reads until the end of the stream or an error; the bytes read.
  static std::string ReadToEnd(Conn& conn) {
    std::string out;
    char buf[256];
    for (;;) {
      Result<size_t> n = conn.Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  testsupport::TempDir tmp_{"proxy-test-"};
  const std::string dir_ = tmp_.path();
  const std::string socket_ = dir_ + "/p.sock";
};

TEST_F(ProxyTest, CloseEndsClientConnectionsAndReturnsAfterTheirTasks) {
  std::promise<void> handler_ending;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handler_finished{false};
  // The handler captures the locals above by reference, so they are declared before the proxy and
  // outlive it.
  Proxy p(Listen(), [&](const Context&, const ConnPtr& conn) {
    Copy(*conn, *conn).value_or(0);  // echo until the proxy closes the connection
    handler_ending.set_value();
    released.wait();
    handler_finished = true;
  });
  p.Serve();

  ConnPtr client = Dial();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Write("hi", 2).ok());
  char buf[2];
  Result<size_t> n = client->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok() && *n == 2) << n.err().Text();
  // The echoed bytes prove that the handler is running, and acceptLoop adds a connection to the
  // set before it starts the handler's thread, so the count is already 1.
  EXPECT_EQ(p.OpenConns(), 1u);

  std::atomic<bool> close_returned{false};
  Error close_err = Error::New("not returned");
  std::thread closer([&] {
    close_err = p.Close();
    close_returned = true;
  });
  ASSERT_EQ(handler_ending.get_future().wait_for(kGenerous), std::future_status::ready)
      << "Close did not close the client connection";
  EXPECT_EQ(ReadToEnd(*client), "");
  // The handler is still blocked on released, so its task is counted and Close must be waiting.
  EXPECT_FALSE(close_returned) << "Close returned while a connection task was still running";
  release.set_value();
  // close_err is a plain variable written by the closer thread; the join makes it safe to read.
  closer.join();
  EXPECT_TRUE(handler_finished);
  EXPECT_TRUE(close_err.ok()) << close_err.Text();
  EXPECT_EQ(p.OpenConns(), 0u);

  EXPECT_TRUE(Is(p.Close(), ErrClosed));
  EXPECT_FALSE(DialUnix(Context::Background(), socket_).ok());
}

TEST_F(ProxyTest, HandlerSeesTheLifetimeEndBeforeCloseReturns) {
  std::promise<void> started;
  std::promise<bool> saw_done;
  Proxy p(Listen(), [&](const Context& ctx, const ConnPtr&) {
    started.set_value();
    ctx.Wait();
    saw_done.set_value(ctx.Done());
  });
  p.Serve();
  ConnPtr client = Dial();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);
  // Close cancels the context first, which lets ctx.Wait() in the handler return; without that,
  // waiting for the handler would not end.
  EXPECT_TRUE(p.Close().ok());
  auto done = saw_done.get_future();
  // Close waited for the handler, so its answer is already there.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(ProxyTest, DestroyingAnOpenProxyClosesItsConnections) {
  ConnPtr client;
  {
    Proxy p(Listen(), nullptr);  // the default handler reads and drops
    p.Serve();
    client = Dial();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Write("dropped", 7).ok());
  }
  // ReadToEnd takes an error as the end too, so it does not matter how the closed connection shows
  // itself to the client.
  EXPECT_EQ(ReadToEnd(*client), "");
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(ProxyTest, CloseWithoutServeClosesTheListener) {
  Proxy p(Listen(), nullptr);
  // Without Serve no task was counted, so the wait inside Close returns at once.
  EXPECT_TRUE(p.Close().ok());
  EXPECT_FALSE(DialUnix(Context::Background(), socket_).ok());
}

}  // namespace
}  // namespace cobble::proxy
