#include "platform-components/peertunnel/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobble::peertunnel {
namespace {

// Larger than the other windows here: as send_window it leaves cwnd the limit, and as ssthresh it
// keeps a stream in slow start.
constexpr uint64_t kBig = uint64_t{1} << 30;

TEST(PacingRateTest, Cases) {
  struct Case {
    std::string name;
    std::vector<FlowState> flows;
    uint64_t want;  // bytes per second
  };
  // srtt_x8_ms 160 is 20 ms: a window of 100000 bytes per round trip is 5,000,000 B/s.
  const std::vector<Case> cases = {
      {"no streams", {}, 0},
      {"unmeasured round trip", {{100000, kBig, kBig, 0}}, 0},
      {"local round trip", {{100000, kBig, kBig, 8}}, 0},
      {"just above the local threshold", {{100000, kBig, kBig, 16}}, 100000 * 1000 / 2 * 2},
      {"slow start doubles", {{100000, kBig, kBig, 160}}, 10'000'000},
      {"congestion avoidance adds a quarter", {{100000, kBig, 100000, 160}}, 6'250'000},
      {"receiver window limits", {{100000, 50000, kBig, 160}}, 5'000'000},
      {"streams add up", {{100000, kBig, kBig, 160}, {100000, kBig, 50000, 160}}, 16'250'000},
      {"an unmeasured stream adds nothing", {{100000, kBig, kBig, 160}, {5000, kBig, kBig, 0}},
       10'000'000},
      {"one local stream turns pacing off", {{100000, kBig, kBig, 160}, {5000, kBig, kBig, 4}},
       0},
      {"a large window on a long path", {{4u << 20, 4u << 20, kBig, 400}}, 167'772'160},
      // A stream whose congestion control sets a rate is paced at it, with 10 % headroom,
      // whatever its window; the others as before.
      {"the stream's own rate", {{100000, kBig, kBig, 160, 3'000'000}}, 3'300'000},
      {"own rate beside a window", {{100000, kBig, kBig, 160, 3'000'000}, {100000, kBig, 100000, 160}},
       9'550'000},
      {"own rate, unmeasured round trip", {{100000, kBig, kBig, 0, 3'000'000}}, 0},
      {"own rate on a local path", {{100000, kBig, kBig, 8, 3'000'000}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PacingRate(c.flows, RttFloor{}), c.want) << c.name;

  // A path that has shown a local round trip is not paced, whatever its streams' queues make
  // their smoothed round trips now.
  RttFloor local;
  local.Add(4, MonoTime{} + kSecond);
  EXPECT_EQ(PacingRate(std::vector<FlowState>{{100000, kBig, kBig, 160}}, local), 0u);
}

TEST(RttFloorTest, Cases) {
  struct Sample {
    int64_t at_s;
    uint64_t srtt_x8_ms;
    bool local;  // after the sample
  };
  struct Case {
    std::string name;
    std::vector<Sample> samples;
  };
  // Lets a case land on the window's edge: a sample exactly 60 s after the floor was set leaves
  // it, as the age must exceed the window, while one at 61 s replaces it even with a higher value.
  const int64_t window = std::chrono::duration_cast<std::chrono::seconds>(RttFloor::kWindow).count();
  const std::vector<Case> cases = {
      {"a distant path", {{0, 160, false}, {1, 200, false}}},
      {"zero is no measurement", {{0, 0, false}, {1, 160, false}, {2, 0, false}}},
      {"just below the threshold", {{0, 15, true}}},
      {"at the threshold", {{0, 16, false}}},
      {"queues do not hide a local path", {{0, 4, true}, {1, 40, true}, {window, 80, true}}},
      {"a local round trip ages out for the lowest one after it",
       {{0, 4, true}, {1, 40, true}, {window + 1, 80, false}, {window + 2, 30, false}}},
      {"a later local sample counts at once", {{0, 160, false}, {5, 8, true}}},
  };
  for (const Case& c : cases) {
    RttFloor f;
    EXPECT_FALSE(f.local()) << c.name << ": no samples yet";
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      f.Add(s.srtt_x8_ms, MonoTime{} + kSecond * (100 + s.at_s));
      EXPECT_EQ(f.local(), s.local) << c.name << ", sample " << i;
    }
  }
}

// Steps on a fake clock: at `at_us` microseconds after the start, try to send `bytes`.
struct Step {
  int64_t at_us;
  size_t bytes;
  // What TryRelease must answer. A refusal spends no tokens, so they stay for the later steps.
  bool released;
};

struct BucketCase {
  std::string name;
  uint64_t rate;  // bytes per second; 1,500,000 refills one full packet per millisecond
  std::vector<Step> steps;
};

constexpr size_t kFull = kPaceFullPacket;

// `n` sends at one instant, all expected to leave: right only while the bucket can pay for them,
// so at most 16 full packets when paced. `n` must not be negative, since the cast would make it a
// huge count.
std::vector<Step> Burst(int64_t at_us, int n, size_t bytes) {
  return std::vector<Step>(static_cast<size_t>(n), Step{at_us, bytes, true});
}

// Joins the parts as given; list them in time order, because a Pacer adds no tokens for a clock
// that steps back.
std::vector<Step> Cat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// At 1,500,000 B/s the bucket gains 1.5 bytes per microsecond: after 999 us it holds 1498.5 and
// refuses 1500, at 1000 us it pays. The 65536-byte packet is charged the bucket's whole 24000
// bytes, which take 16 ms to come back.
TEST(PacerTest, TokenBucket) {
  const int burst = static_cast<int>(kPaceBurstPackets);
  const std::vector<BucketCase> cases = {
      {"unpaced releases everything", 0, Burst(0, 5 * burst, kFull)},
      {"a full bucket, then one packet per refill",
       1'500'000,
       Cat({Burst(0, burst, kFull),
            {{0, kFull, false}, {999, kFull, false}, {1000, kFull, true}, {1000, kFull, false},
             {2000, kFull, true}}})},
      {"idle time fills the bucket no deeper than the burst",
       1'500'000,
       Cat({Burst(0, burst, kFull), Burst(1'000'000, burst, kFull), {{1'000'000, kFull, false}}})},
      {"small packets need fewer tokens",
       1'500'000,
       Cat({Burst(0, burst, kFull),
            {{499, 750, false}, {500, 750, true}, {500, 750, false}, {1000, 750, true}}})},
      {"a packet larger than the bucket waits for a full one, not forever",
       1'500'000,
       Cat({{{0, 65536, true}, {0, 1, false}}, {{16 * 1000, 65536, true}}})},
      {"a fast rate refills within microseconds",
       150'000'000,
       Cat({Burst(0, burst, kFull), {{0, kFull, false}, {10, kFull, true}, {10, kFull, false}}})},
  };
  for (const BucketCase& c : cases) {
    const MonoTime start = MonoTime{} + 100 * kSecond;
    Pacer p;
    p.SetRate(c.rate, start);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const MonoTime now = start + std::chrono::microseconds(s.at_us);
      const bool released = p.TryRelease(s.bytes, now);
      EXPECT_EQ(released, s.released) << c.name << ", step " << i;
      // The release time promised after a refusal is the time the packet does go.
      if (!released) {
        // NextRelease counts from the last refill, which the refused TryRelease has just moved to
        // `now`.
        const MonoTime next = p.NextRelease(s.bytes);
        EXPECT_GT(next, now) << c.name << ", step " << i;
        // Probes are copies because TryRelease refills and spends; trying on `p` would change what
        // the next steps find.
        Pacer probe = p;
        // Holds because the wait is rounded up to whole nanoseconds: one byte from an empty bucket
        // at 1,500,000 B/s needs 666.7 ns, so 666 is refused and 667 passes.
        EXPECT_FALSE(probe.TryRelease(s.bytes, next - std::chrono::nanoseconds(1)))
            << c.name << ", step " << i;
        probe = p;
        EXPECT_TRUE(probe.TryRelease(s.bytes, next)) << c.name << ", step " << i;
      }
    }
  }
}

TEST(PacerTest, RateChangesKeepTheBucket) {
  const MonoTime start = MonoTime{} + 100 * kSecond;
  Pacer p;
  p.SetRate(1'500'000, start);
  // Empties the bucket. ASSERT ends the test on failure, as the checks below assume no tokens are
  // left.
  for (size_t i = 0; i < kPaceBurstPackets; ++i) ASSERT_TRUE(p.TryRelease(kFull, start));
  // A new rate from the streams does not hand out a fresh burst; it changes the refill.
  p.SetRate(3'000'000, start);
  EXPECT_FALSE(p.TryRelease(kFull, start));
  // 1500 bytes at the new 3,000,000 B/s take 500 us; the old rate would give 1000.
  EXPECT_EQ(p.NextRelease(kFull), start + std::chrono::microseconds(500));
  // Pacing that stops and starts again begins with a full bucket.
  p.SetRate(0, start);
  // Passes although the bucket is empty: rate 0 skips the tokens. The fill comes with the next
  // SetRate, which finds the old rate at 0.
  EXPECT_TRUE(p.TryRelease(kFull, start));
  p.SetRate(1'500'000, start);
  for (size_t i = 0; i < kPaceBurstPackets; ++i) EXPECT_TRUE(p.TryRelease(kFull, start));
  EXPECT_FALSE(p.TryRelease(kFull, start));
}

}  // namespace
}  // namespace cobble::peertunnel
