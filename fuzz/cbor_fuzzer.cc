// CBOR items as they arrive inside tunnel addresses. Decode must never crash or recurse past
// its depth limit; what it accepts, Encode must write in a form Decode reads back to the same
// encoding (byte comparison, so that NaN payloads compare equal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform-components/tunneladdr/cbor.h"

namespace cbor = cobble::tunneladdr::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  cobble::Result<cbor::Value> value = cbor::Decode(bytes);
  if (!value.ok()) return 0;
  std::string encoded = cbor::Encode(*value);
  cobble::Result<cbor::Value> again = cbor::Decode(encoded);
  FUZZ_CHECK(again.ok(), "Encode wrote bytes that Decode refuses");
  FUZZ_CHECK(cbor::Encode(*again) == encoded, "the encoding is not stable");
  return 0;
}
