// The there's admission rule for a relay certificate presented over the tunnel: the
// certificate must chain to the registry's CA, be valid now, and name the node key of the
// device that is asking (the WireGuard peer the request arrived from).
//
// Thread-safety: a pure function.
#ifndef COBBLE_DEVSTACK_THERE_ADMISSION_H_
#define COBBLE_DEVSTACK_THERE_ADMISSION_H_

#include <string>
#include <string_view>

#include "base/time.h"

namespace cobble::devstack {

inline constexpr uint16_t kAdmissionPort = 7446;

struct AdmitDecision {
  bool admitted = false;
  std::string reason{};  // why not, when refused
  Time until{};          // the certificate's end of validity, when admitted
};

// Decides on `cert_pem` (a leaf, maybe followed by intermediates) against the trusted
// certificates in `ca_pem` at `now`, for the device whose node key text is `peer_node_key`
// (empty when the asking peer is unknown, which refuses). Refusal reasons name what failed:
// "not a relay certificate: ...", "certificate expired at <time>", "certificate is not valid
// before <time>", "certificate does not chain to the registry CA: ...", "certificate names
// node key ..., the tunnel peer is ...".
AdmitDecision CheckRelayCert(std::string_view ca_pem, std::string_view cert_pem,
                             std::string_view peer_node_key, Time now);

}  // namespace cobble::devstack

#endif  // COBBLE_DEVSTACK_THERE_ADMISSION_H_
