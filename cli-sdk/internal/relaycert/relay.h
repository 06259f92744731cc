// One relay server named in a tunnel address: where the device must be admitted before a
// tunnel may use that relay.
//
// Thread-safety: a plain value.
#ifndef COBBLE_CLI_SDK_INTERNAL_RELAYCERT_RELAY_H_
#define COBBLE_CLI_SDK_INTERNAL_RELAYCERT_RELAY_H_

#include <string>

namespace cobble::relaycert {

struct Relay {
  // The relay server's host name (or address), never empty in a list made from an address.
  std::string Host;
  // Its HTTPS port; 0 means the default, 443.
  int Port = 0;
  // The test-relay flag of the relay's entry in the tunnel address. Carried with the record;
  // it does not change how the relay is reached.
  bool InsecureForTests = false;

  bool operator==(const Relay&) const = default;
};

}  // namespace cobble::relaycert

#endif  // COBBLE_CLI_SDK_INTERNAL_RELAYCERT_RELAY_H_
