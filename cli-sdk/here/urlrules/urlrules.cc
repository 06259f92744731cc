#include "cli-sdk/here/urlrules/urlrules.h"

#include "base/format.h"

namespace cobble::urlrules {

Error ValidThereName(std::string_view name) {
  if (name.empty() || name.size() > 63) {
    return Errorf("%w %q: must be 1 to 63 characters", ErrInvalidThereName, name);
  }
  if (name.front() == '-' || name.back() == '-') {
    return Errorf("%w %q: must not start or end with '-'", ErrInvalidThereName, name);
  }
  for (char c : name) {
    // Any byte of a multi-byte UTF-8 character is outside these ranges, so non-ASCII fails here.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return Errorf("%w %q: only a-z, 0-9 and '-' are allowed", ErrInvalidThereName, name);
    }
  }
  return Error();
}

}  // namespace cobble::urlrules
