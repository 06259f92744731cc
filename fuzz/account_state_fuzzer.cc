// "account.json" as the desktop app (or a damaged disk) leaves it, read with the lenient JSON
// mapping. Decoding must never crash; and what decodes must survive a rewrite: the program
// replaces the file with what Marshal writes, so Marshal's text must decode to the same state,
// or an endpoint or certificate would be lost or changed by a mere save.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli-sdk/here/state.h"
#include "fuzz/check.h"

namespace here = cobble::here;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  here::accountState state;
  if (cobble::json::Unmarshal(text, state)) return 0;
  const std::string written = cobble::json::Marshal(state);
  here::accountState again;
  cobble::Error err = cobble::json::Unmarshal(written, again);
  FUZZ_CHECK(!err, "Marshal wrote an account state that Unmarshal refuses");
  FUZZ_CHECK(again == state, "the account state changed across a rewrite");
  FUZZ_CHECK(cobble::json::Marshal(again) == written, "the written form is not stable");
  return 0;
}
