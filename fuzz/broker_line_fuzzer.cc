// What a broker client or server reads from the broker socket: newline-ended lines, each
// decoded as a request or an answer. readLine must never crash, never hand out a line with a
// newline in it or longer than the limit, and never read past a line's newline (the same
// connection then carries the dialled stream).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli-sdk/here/session/broker.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_conn.h"

namespace session = cobble::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  cobble::fuzz::BytesConn conn(stream, data[0]);
  size_t expected_end = 0;  // where the stream stands after the lines read so far
  for (;;) {
    cobble::Result<std::string> line = session::readLine(conn);
    if (!line.ok()) break;
    FUZZ_CHECK(line->find('\n') == std::string::npos, "a line holds a newline");
    FUZZ_CHECK(line->size() <= session::kMaxBrokerLine, "a line is longer than the limit");
    expected_end += line->size() + 1;
    FUZZ_CHECK(conn.consumed() == expected_end, "readLine read past the newline");
    FUZZ_CHECK(stream.substr(expected_end - line->size() - 1, line->size()) == *line,
               "the line is not the bytes before the newline");
    session::brokerRequest request;
    cobble::json::Unmarshal(*line, request).Ignore();
    session::brokerResponse response;
    cobble::json::Unmarshal(*line, response).Ignore();
  }
  return 0;
}
