// Rules for names that appear in URLs and commands: the there-name rule, which keeps a there's
// name usable as one DNS label.
//
// Thread-safety: pure functions.
#ifndef COBBLE_CLI_SDK_HERE_URLRULES_URLRULES_H_
#define COBBLE_CLI_SDK_HERE_URLRULES_URLRULES_H_

#include <string_view>

#include "base/error.h"

namespace cobble::urlrules {

inline const Error ErrInvalidThereName = Error::New("urlrules: invalid there name");

// Success when `name` is 1 to 63 bytes of a-z, 0-9 and '-', neither starting nor ending with
// '-'. Otherwise an error matching ErrInvalidThereName whose text is that sentinel's, the quoted
// name and the first rule broken, checked in this order:
//   `urlrules: invalid there name "": must be 1 to 63 characters`
//   `urlrules: invalid there name "-web": must not start or end with '-'`
//   `urlrules: invalid there name "Web": only a-z, 0-9 and '-' are allowed`
Error ValidThereName(std::string_view name);

}  // namespace cobble::urlrules

#endif  // COBBLE_CLI_SDK_HERE_URLRULES_URLRULES_H_
