// Relay certificates: the short-lived X.509 certificate, issued by the registry, that names the
// device, its organisation and the device's tunnel node key, and that relays and theres require
// before they admit the device.
//
// Thread-safety: Cert is a plain value; Parse is a pure function.
#ifndef COBBLE_CLI_SDK_INTERNAL_RELAYCERT_CERT_H_
#define COBBLE_CLI_SDK_INTERNAL_RELAYCERT_CERT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace cobble::relaycert {

// Returned by Manager::Cert when nothing usable is held and there is no way to renew.
inline const Error ErrNoCert = Error::New("relaycert: no relay certificate");

// A parsed relay certificate. A default-constructed Cert (empty PEM) means "no certificate".
struct Cert {
  // The certificate text exactly as received or stored; presented unchanged to relays and
  // theres, every PEM block included.
  std::string PEM{};
  Time NotBefore{};  // start of the leaf's validity
  Time NotAfter{};   // end of the leaf's validity
  std::string DeviceID{};
  std::string OrgID{};
  // The device's public node key text; may be empty, and then the certificate is never usable.
  std::string NodeKey{};

  // True for a parsed certificate, false for the empty one.
  bool Present() const { return !PEM.empty(); }
  // The middle of the validity: NotBefore + (NotAfter - NotBefore) / 2, truncated to whole
  // nanoseconds. From then on the certificate is due for renewal.
  Time RenewAt() const;
  // The certificate is present, names exactly `node_key` (byte for byte, non-empty) and `now`
  // is before NotAfter.
  bool Usable(Time now, std::string_view node_key) const;
  // Usable, and `now` is before RenewAt().
  bool Fresh(Time now, std::string_view node_key) const;
};

// Parses relay certificate text. The first PEM block must be a "CERTIFICATE" holding the leaf;
// later blocks are kept in PEM but not parsed. The leaf's URI names "cobble://device/<id>",
// "cobble://org/<id>" and "cobble://node/<key>" fill DeviceID, OrgID and NodeKey: the scheme is
// matched in any letter case, the host only in lower case, the value is the percent-decoded path
// without its leading "/", other URIs are ignored, and of two URIs with the same host the later
// wins. Validity is not checked here (an expired certificate parses).
//
// Errors: "relaycert: not a PEM certificate" (no PEM block, or another type first);
// "relaycert: parse leaf: <cause>" (DER that is not an X.509 certificate, or a URI name that
// does not parse); "relaycert: leaf names no device and org" (either name missing).
Result<Cert> Parse(std::string_view text);

}  // namespace cobble::relaycert

#endif  // COBBLE_CLI_SDK_INTERNAL_RELAYCERT_CERT_H_
