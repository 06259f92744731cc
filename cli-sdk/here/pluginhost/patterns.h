// The regular expression of the plugin host, compiled once for the whole process.
//
// Thread-safety: Patterns() may be called from any thread; the first call compiles the pattern
// and every later call returns the same object, which is safe to match concurrently. A program
// calls it once at start so that the compilation happens there.
#ifndef COBBLE_CLI_SDK_HERE_PLUGINHOST_PATTERNS_H_
#define COBBLE_CLI_SDK_HERE_PLUGINHOST_PATTERNS_H_

#include <re2/re2.h>

namespace cobble::pluginhost {

struct HostPatterns {
  // A DNS label: 1 to 63 of a-z, 0-9 and -, neither starting nor ending with -.
  RE2 dns_label{R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)"};
};

// The compiled pattern. A pattern that fails to compile is a broken invariant and aborts the
// process at the first call.
const HostPatterns& Patterns();

}  // namespace cobble::pluginhost

#endif  // COBBLE_CLI_SDK_HERE_PLUGINHOST_PATTERNS_H_
