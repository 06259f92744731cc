// An HTTP/1.1 answer as a there's admission service (or anything on the other end of the
// tunnel) may send it, read in pieces of varying size. The first input byte seeds the piece
// sizes and chooses whether a body without a length runs to the end of the stream. The reader
// must never crash, and never return a head or body beyond its limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/fuzz_conn.h"
#include "platform-components/connect/http1.h"

namespace http1 = cobble::connect::http1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  cobble::fuzz::BytesConn conn(stream, data[0]);
  // Small limits, so that the fuzzer reaches them.
  const http1::Limits limits{.max_head = 512, .max_body = 2048};
  http1::Reader reader(conn, limits);
  const bool until_eof = (data[0] & 0x80) != 0;
  // A second message on the same stream exercises what the first one left in the buffer.
  for (int message = 0; message < 2; ++message) {
    cobble::Result<http1::Head> head = reader.ReadHead();
    if (!head.ok()) return 0;
    FUZZ_CHECK(head->start_line.size() <= limits.max_head, "start line beyond the head limit");
    http1::ParseStatus(head->start_line);
    cobble::Result<std::string> body = reader.ReadBody(*head, until_eof);
    if (!body.ok()) return 0;
    FUZZ_CHECK(body->size() <= limits.max_body, "body beyond the limit");
    FUZZ_CHECK(body->size() <= stream.size(), "body larger than the stream");
  }
  return 0;
}
