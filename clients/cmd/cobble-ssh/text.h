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

// The most bytes of an error text shown on the terminal.
inline constexpr size_t kMaxShownError = 512;

// `s` made safe to print on a terminal: control characters (C0, DEL and C1, line breaks
// included) and invalid UTF-8 bytes are written as escapes ("\n", "\r", "\t", "\x1b",
// "\u0085"), so that text from outside (a registry's message) can neither move the cursor nor
// send terminal commands nor fake further lines; and the result is cut at a character boundary
// to at most `max_bytes` plus the marker " [... cut]".
std::string TerminalSafe(std::string_view s, size_t max_bytes = kMaxShownError);

}  // namespace cobble::cobblessh

#endif  // COBBLE_CLIENTS_CMD_COBBLE_SSH_TEXT_H_
