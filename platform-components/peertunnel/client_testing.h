// Test helpers for tests that drive a Client: making one, a dial and a ping with a time limit,
// and the wait for echo round trips run at once. Failures are reported to the running test.
// Not part of the library.
#ifndef COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_TESTING_H_
#define COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "platform-components/peertunnel/client.h"

namespace cobble::peertunnel::testing {

// The client `cfg` makes; null, with a test failure, when Make refuses it.
inline std::shared_ptr<Client> MustMakeClient(Config cfg) {
  Result<std::shared_ptr<Client>> c = Client::Make(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.err().Text();
  return c.ok() ? *c : nullptr;
}

// A stream to `port` of the there, dialled within a generous 20 s; null, with a test failure,
// when the dial fails.
inline ConnPtr MustDial(Client& c, uint16_t port) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
  Result<ConnPtr> conn = c.Dial(ctx, port);
  cancel();
  EXPECT_TRUE(conn.ok()) << conn.err().Text();
  return conn.ok() ? *conn : nullptr;
}

// A ping of the there given `limit`.
inline Result<PingResult> PingWithin(Client& c, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  Result<PingResult> r = c.Ping(ctx);
  cancel();
  return r;
}

// Waits for each of `results` (what EchoRoundTrip found wrong, one a stream) and expects it to
// be empty, naming the stream's index when it is not.
inline void ExpectEchoesIntact(std::vector<std::future<std::string>>& results) {
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_EQ(results[i].get(), "");
  }
}

}  // namespace cobble::peertunnel::testing

#endif  // COBBLE_PLATFORM_COMPONENTS_PEERTUNNEL_CLIENT_TESTING_H_
