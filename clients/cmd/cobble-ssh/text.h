// Text helpers of the command line.
//
// Thread-safety: pure functions.
#ifndef COBBLE_CLIENTS_CMD_COBBLE_SSH_TEXT_H_
#define COBBLE_CLIENTS_CMD_COBBLE_SSH_TEXT_H_

#include <string>
#include <string_view>

namespace cobble::cobblessh {

// `s` with every letter mapped to its lower-case form, Unicode letters included ("ÉBOX" ->
// "ébox"). Invalid UTF-8 bytes become U+FFFD, so the result is always valid UTF-8.
std::string LowerCase(std::string_view s);

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_TEXT_H_
