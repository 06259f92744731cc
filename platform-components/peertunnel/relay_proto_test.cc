/*
 * Checks the relay's framing in both directions: a type byte, a two-byte length with the high byte
 * first, then the body. The reader's table feeds hand-built streams through ReadAll, with Header
 * and Body standing in for the encoder, so a mistake shared by EncodeFrame and FrameReader cannot
 * cancel itself out there. A long run then passes encoded frames through one reader in odd-sized
 * reads. The encoder's tests compare its output with the same hand-built bytes, read it back, and
 * check that oversized bodies are refused.
 */
#include "platform-components/peertunnel/relay_proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cobble::peertunnel::relay {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes count up from `seed` and wrap at 256, so Body(4, 254) is 254, 255, 0, 1. Neighbouring
// bytes differ, so a body that is shifted by one or misses a byte fails to compare equal.
Bytes Body(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// High byte first: a length of 0x1234 gives 0x12, 0x34. The casts drop anything above 16 bits, so
// `len` must not exceed 65535.
Bytes Header(uint8_t type, size_t len) {
  return {type, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

// Feeds `stream` to a reader in reads of the given sizes (the rest in one last read), taking
// out every frame that completes after each read.
std::vector<Frame> ReadAll(const Bytes& stream, const std::vector<size_t>& cuts,
                           FrameReader& reader) {
  std::vector<Frame> out;
  size_t off = 0;
  // Next is called until it has nothing more, because one read can complete several frames or
  // none.
  auto feed = [&](size_t n) {
    reader.Append(stream.data() + off, n);
    off += n;
    while (std::optional<Frame> f = reader.Next()) out.push_back(std::move(*f));
  };
  // A cut is clamped to the bytes left, so cuts that add up to more than the stream cannot read
  // past its end.
  for (size_t cut : cuts) feed(std::min(cut, stream.size() - off));
  // Runs even when nothing is left, so an empty stream still makes one Append of zero bytes. In
  // "byte by byte" the stream has 8 bytes: seven go in by the cuts and the eighth here.
  feed(stream.size() - off);
  return out;
}

struct Want {
  uint8_t type;
  Bytes body;
};

TEST(FrameReaderTest, SplitsStreamsIntoFramesHoweverTheyAreCut) {
  // 5 + 32 bytes, the 37 that the "hello" row puts in its header.
  const Bytes hello = Concat({Bytes{'C', 'R', 'L', 'Y', kVersion}, Body(32, 1)});
  const Bytes send = Concat({Body(32, 2), Body(148, 3)});
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<size_t> cuts;  // read sizes before the last read
    std::vector<Want> want;
    // For a stream that ends inside a frame: the bytes that complete it, and that frame.
    Bytes rest = {};
    // When this is set, `rest` needs at least one byte: the loop below takes its size minus one
    // and its last element.
    std::optional<Want> completed = std::nullopt;
  };
  // Each `rest` carries on the count of the body it completes: Body(39) followed by 39 is
  // Body(40). In "a read ending inside the next header" the first frame takes 3 + 2 bytes, so a
  // read of 6 also delivers the second frame's type byte and nothing else of it.
  const Case cases[] = {
      {"hello", Concat({Header(kHello, 37), hello}), {}, {{kHello, hello}}},
      {"challenge", Concat({Header(kChallenge, 64), Body(64)}), {}, {{kChallenge, Body(64)}}},
      {"proof", Concat({Header(kProof, 32), Body(32, 9)}), {}, {{kProof, Body(32, 9)}}},
      {"welcome is empty", Header(kWelcome, 0), {}, {{kWelcome, {}}}},
      {"refuse",
       Concat({Header(kRefuse, 3), Bytes{'n', 'o', '!'}}),
       {},
       {{kRefuse, {'n', 'o', '!'}}}},
      {"send", Concat({Header(kSend, send.size()), send}), {}, {{kSend, send}}},
      {"recv", Concat({Header(kRecv, send.size()), send}), {}, {{kRecv, send}}},
      {"undelivered",
       Concat({Header(kUndelivered, 33), Body(32), Bytes{kDroppedByRelay}}),
       {},
       {{kUndelivered, Concat({Body(32), Bytes{kDroppedByRelay}})}}},
      {"unknown type passes through", Concat({Header(0xee, 2), Bytes{7, 8}}), {}, {{0xee, {7, 8}}}},
      {"type zero, empty body", Header(0, 0), {}, {{0, {}}}},
      {"largest body",
       Concat({Header(kSend, kMaxBody), Body(kMaxBody)}),
       {},
       {{kSend, Body(kMaxBody)}}},
      {"largest body in small reads",
       Concat({Header(kRecv, kMaxBody), Body(kMaxBody, 5)}),
       {1, 1, 1, 1000, 30000, 30000},
       {{kRecv, Body(kMaxBody, 5)}}},
      {"header cut after the type",
       Concat({Header(kProof, 32), Body(32)}),
       {1},
       {{kProof, Body(32)}}},
      {"header cut inside the length",
       Concat({Header(kProof, 32), Body(32)}),
       {2},
       {{kProof, Body(32)}}},
      {"body cut",
       Concat({Header(kChallenge, 64), Body(64)}),
       {3, 10, 50},
       {{kChallenge, Body(64)}}},
      {"byte by byte",
       Concat({Header(kRefuse, 2), Bytes{'x', 'y'}, Header(kWelcome, 0)}),
       {1, 1, 1, 1, 1, 1, 1},
       {{kRefuse, {'x', 'y'}}, {kWelcome, {}}}},
      {"several frames in one read",
       Concat({Header(kWelcome, 0), Header(kSend, 3), Body(3), Header(kRecv, 1), Bytes{4}}),
       {},
       {{kWelcome, {}}, {kSend, Body(3)}, {kRecv, {4}}}},
      {"a read ending inside the next header",
       Concat({Header(kSend, 2), Body(2), Header(kRecv, 2), Body(2)}),
       {6},
       {{kSend, Body(2)}, {kRecv, Body(2)}}},
      {"empty stream", {}, {}, {}},
      {"only a type byte", Bytes{kSend}, {}, {}, Bytes{0, 1, 9}, Want{kSend, {9}}},
      {"header without body", Header(kSend, 10), {}, {}, Body(10), Want{kSend, Body(10)}},
      {"largest length, body short by one",
       Concat({Header(kSend, kMaxBody), Body(kMaxBody - 1)}),
       {},
       {},
       Bytes{static_cast<uint8_t>(kMaxBody - 1)},
       Want{kSend, Body(kMaxBody)}},
      {"complete frame, then part of one",
       Concat({Header(kProof, 1), Bytes{1}, Header(kSend, 40), Body(39)}),
       {},
       {{kProof, {1}}},
       Bytes{39},
       Want{kSend, Body(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::vector<Frame> got = ReadAll(c.stream, c.cuts, reader);
    // Must stop the test on a mismatch, since the loop below indexes `want` by the number of
    // frames received.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].type) << "frame " << i;
      EXPECT_EQ(got[i].body, c.want[i].body) << "frame " << i;
    }
    // An incomplete frame is held, not lost or handed out early: it comes out once its last
    // byte arrives.
    if (c.completed) {
      // With a one-byte `rest` this appends nothing, and the frame must still be held back.
      reader.Append(c.rest.data(), c.rest.size() - 1);
      EXPECT_FALSE(reader.Next().has_value());
      reader.Append(&c.rest.back(), 1);
      std::optional<Frame> last = reader.Next();
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->type, c.completed->type);
      EXPECT_EQ(last->body, c.completed->body);
    }
    EXPECT_FALSE(reader.Next().has_value());
  }
}

// A long run of frames: the reader compacts its buffer as it goes and never loses the place.
TEST(FrameReaderTest, KeepsItsPlaceAcrossManyFrames) {
  FrameReader reader;
  Bytes pending;
  // Counts frames that came out. It trails `i`, since a frame may complete only in a later round.
  size_t next_want = 0;
  for (size_t i = 0; i < 3000; ++i) {
    // Length and seed together repeat only after 6400 frames, so within 3000 no two non-empty
    // bodies are equal, and a lost, repeated or swapped one shows up.
    Result<Bytes> frame = EncodeFrame(kSend, Body(i % 200, static_cast<uint8_t>(i)));
    ASSERT_TRUE(frame.ok());
    pending.insert(pending.end(), frame->begin(), frame->end());
    // Reads of an odd size, so that they end anywhere in a frame.
    while (pending.size() >= 97 || (i == 2999 && !pending.empty())) {
      // Frames here are 3 to 202 bytes long, so a read may hold several short ones or just a piece
      // of a long one. Only the final round sends fewer than 97 bytes; earlier rounds leave the
      // remainder in `pending`.
      const size_t n = std::min<size_t>(97, pending.size());
      reader.Append(pending.data(), n);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      while (std::optional<Frame> f = reader.Next()) {
        ASSERT_EQ(f->body, Body(next_want % 200, static_cast<uint8_t>(next_want)))
            << "frame " << next_want;
        ++next_want;
      }
    }
  }
  // Frames missing from the end would pass the comparisons above; only the total reveals them.
  EXPECT_EQ(next_want, 3000u);
}

TEST(EncodeFrameTest, WritesTypeLengthAndBody) {
  struct Case {
    const char* name;
    uint8_t type;
    size_t len;
  };
  // 0x1234 has two different bytes, so a swapped length would not match.
  const Case cases[] = {
      {"empty", kWelcome, 0},
      {"short", kRefuse, 5},
      {"length uses both bytes", kSend, 0x1234},
      {"largest", kRecv, kMaxBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = Body(c.len, 7);
    Result<Bytes> got = EncodeFrame(c.type, body);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, Concat({Header(c.type, c.len), body}));
    FrameReader reader;
    reader.Append(got->data(), got->size());
    std::optional<Frame> f = reader.Next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->body, body);
  }
}

// A body the 16-bit length cannot describe is refused, not written with a wrapped length that
// would make the peer read the rest of the stream out of step.
TEST(EncodeFrameTest, RefusesBodiesOverTheLengthLimit) {
  // The first length is just past the largest accepted one. The second would wrap to 5 in 16 bits
  // and look like a valid short frame.
  for (size_t len : {kMaxBody + 1, size_t{65536 + 5}, size_t{200000}}) {
    SCOPED_TRACE(len);
    Result<Bytes> got = EncodeFrame(kSend, Body(len));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.err(), ErrFrameTooLarge)) << got.err().Text();
  }
}

}  // namespace
}  // namespace cobble::peertunnel::relay
