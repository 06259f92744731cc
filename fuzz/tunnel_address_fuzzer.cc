// Tunnel address text as the registry sends it. Parse must never crash, and its errors must
// never carry any part of the text (it is a credential). A parsed address, written again with
// Encode, must parse to the same address: the devstack and the tests hand out what Encode
// writes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform-components/tunneladdr/address.h"

namespace tunneladdr = cobble::tunneladdr;

namespace {

constexpr size_t kWindow = 8;

std::string FlipCase(std::string s) {
  for (char& c : s) {
    if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
  }
  return s;
}

// Whether the error for `input` quotes it. A run of the input found in the error may be
// chance, or the fuzzer copying a fixed message into its input; so the run's letters are
// flipped in the input, and only an error that follows the flip is taken as a quote. Each
// longest run found is tried once.
bool Quotes(const std::string& input, const std::string& err,
            const std::function<std::string(const std::string&)>& error_of) {
  size_t i = 0;
  while (i + kWindow <= input.size()) {
    if (err.find(input.substr(i, kWindow)) == std::string::npos) {
      ++i;
      continue;
    }
    size_t end = i + kWindow;
    while (end < input.size() && err.find(input.substr(i, end + 1 - i)) != std::string::npos) ++end;
    std::string run = input.substr(i, end - i);
    std::string flipped = FlipCase(run);
    if (flipped != run) {
      std::string changed = input;
      changed.replace(i, run.size(), flipped);
      if (error_of(changed).find(flipped) != std::string::npos) return true;
    }
    i = end;
  }
  return false;
}

std::string ErrorOf(const std::string& text) { return tunneladdr::Parse(text).err().Text(); }

std::string TextOf(const std::string& cbor) {
  return std::string(tunneladdr::kAddressPrefix) + tunneladdr::Base64URLEncode(cbor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Inputs starting with 'c' are CBOR bytes and are given the text form here, so that the map
  // parser is reached without the fuzzer having to learn base64url first.
  const bool cbor_input = !raw.empty() && raw[0] == 'c';
  const std::string cbor = cbor_input ? std::string(raw.substr(1)) : "";
  const std::string text = cbor_input ? TextOf(cbor) : std::string(raw);
  cobble::Result<tunneladdr::Address> addr = tunneladdr::Parse(text);
  if (!addr.ok()) {
    const std::string err = addr.err().Text();
    FUZZ_CHECK(!Quotes(text, err, ErrorOf), "a parse error quotes the address text");
    if (cbor_input) {
      FUZZ_CHECK(!Quotes(cbor, err, [](const std::string& c) { return ErrorOf(TextOf(c)); }),
                 "a parse error quotes the decoded address");
    }
    return 0;
  }
  std::string again = tunneladdr::Encode(*addr);
  cobble::Result<tunneladdr::Address> reparsed = tunneladdr::Parse(again);
  FUZZ_CHECK(reparsed.ok(), "Encode wrote an address that Parse refuses");
  FUZZ_CHECK(*reparsed == *addr, "Parse(Encode(a)) differs from a");
  return 0;
}
