// The byte stream a relay server sends a client, split into frames by FrameReader. Next must
// never crash or read past what it was given; the frames it hands out, encoded again, must be
// exactly the bytes of the stream in order; how the stream was cut into reads must not change
// them; and what is left at the end must be an incomplete frame, not a lost one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fuzz_conn.h"
#include "platform-components/peertunnel/relay_proto.h"

namespace relay = cobble::peertunnel::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t* bytes = data + 1;

  // The stream in pieces of varying size, as reads from a connection would bring it.
  cobble::fuzz::BytesConn conn(stream, data[0]);
  relay::FrameReader split;
  std::vector<relay::Frame> frames;
  size_t consumed = 0;
  uint8_t buf[256];
  for (;;) {
    cobble::Result<size_t> n = conn.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    split.Append(buf, *n);
    while (std::optional<relay::Frame> f = split.Next()) {
      cobble::Result<std::vector<uint8_t>> again = relay::EncodeFrame(f->type, f->body);
      FUZZ_CHECK(again.ok(), "a frame read cannot be encoded");
      FUZZ_CHECK(consumed + again->size() <= stream.size(), "a frame reaches past the stream");
      FUZZ_CHECK(std::equal(again->begin(), again->end(), bytes + consumed),
                 "a frame is not the bytes of the stream");
      consumed += again->size();
      frames.push_back(std::move(*f));
    }
  }
  const size_t left = stream.size() - consumed;
  if (left >= 3) {
    const size_t len = size_t{bytes[consumed + 1]} << 8 | bytes[consumed + 2];
    FUZZ_CHECK(left < 3 + len, "a complete frame was left in the reader");
  }

  // The same stream in one piece gives the same frames.
  relay::FrameReader whole;
  whole.Append(bytes, stream.size());
  for (const relay::Frame& want : frames) {
    std::optional<relay::Frame> f = whole.Next();
    FUZZ_CHECK(f.has_value(), "fewer frames when read in one piece");
    FUZZ_CHECK(f->type == want.type && f->body == want.body,
               "another frame when read in one piece");
  }
  FUZZ_CHECK(!whole.Next().has_value(), "more frames when read in one piece");
  return 0;
}
