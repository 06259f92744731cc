#include "contracts/lib/secret/secret.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace cobble::secret {

bool Equal(const Value& a, const Value& b) {
  const std::string& x = a.Reveal();
  const std::string& y = b.Reveal();
  if (x.size() != y.size()) return false;
  // Volatile keeps the compiler from turning the loop into a memcmp or stopping once the
  // accumulator can no longer change.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    diff = diff | static_cast<unsigned char>(x[i] ^ y[i]);
  }
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const Value&) {
  // Unformatted, so a width set on the stream does not pad the text; the width is then used
  // up, as any formatted insertion would.
  os.write(kRedacted, sizeof(kRedacted) - 1);
  os.width(0);
  return os;
}

void to_json(nlohmann::json& j, const Value&) { j = kRedacted; }

}  // namespace cobble::secret
