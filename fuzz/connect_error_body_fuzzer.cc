// A Connect error body as any server, or anything between us and it, may answer a call with.
// DecodeErrorBody must never crash; what it decodes, EncodeErrorBody (what the devstack
// servers answer with) must write so that it decodes to the same code, message and details.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform-components/connect/connect.h"

namespace connect = cobble::connect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<connect::CallError> err = connect::DecodeErrorBody(body);
  if (!err.has_value()) return 0;
  err->Message();
  std::string written = connect::EncodeErrorBody(err->code(), err->message(), err->details());
  std::optional<connect::CallError> again = connect::DecodeErrorBody(written);
  FUZZ_CHECK(again.has_value(), "EncodeErrorBody wrote a body DecodeErrorBody refuses");
  FUZZ_CHECK(again->code() == err->code(), "the code changed across a rewrite");
  FUZZ_CHECK(again->message() == err->message(), "the message changed across a rewrite");
  FUZZ_CHECK(again->details().size() == err->details().size(), "details lost across a rewrite");
  for (size_t i = 0; i < err->details().size(); ++i) {
    FUZZ_CHECK(again->details()[i].type == err->details()[i].type, "a detail type changed");
    FUZZ_CHECK(again->details()[i].value == err->details()[i].value, "a detail value changed");
  }
  return 0;
}
