// Relay certificate text as the registry sends it or as it was stored in "account.json".
// Parse must never crash; a certificate it accepts keeps the text exactly as given (it is
// presented unchanged to relays and theres) and names a device and an organisation.
//
// An input that starts with 'D' is the leaf's DER and is wrapped in a PEM block here, so that
// mutations reach the X.509 and URI parsing instead of breaking the base64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli-sdk/internal/relaycert/cert.h"
#include "fuzz/check.h"

namespace {

std::string Base64(std::string_view der) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v =
        uint32_t{uint8_t(der[i])} << 16 | uint32_t{uint8_t(der[i + 1])} << 8 | uint8_t(der[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    if (out.size() % 65 == 64) out += '\n';
  }
  if (i < der.size()) {
    uint32_t v = uint32_t{uint8_t(der[i])} << 16;
    if (i + 1 < der.size()) v |= uint32_t{uint8_t(der[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text;
  if (!raw.empty() && raw[0] == 'D') {
    text =
        "-----BEGIN CERTIFICATE-----\n" + Base64(raw.substr(1)) + "\n-----END CERTIFICATE-----\n";
  } else {
    text = std::string(raw);
  }
  cobble::Result<cobble::relaycert::Cert> cert = cobble::relaycert::Parse(text);
  if (!cert.ok()) return 0;
  FUZZ_CHECK(cert->PEM == text, "the certificate text was not kept as given");
  FUZZ_CHECK(!cert->DeviceID.empty() && !cert->OrgID.empty(),
             "a certificate without device or organisation parsed");
  FUZZ_CHECK(cert->Present(), "a parsed certificate is not present");
  return 0;
}
